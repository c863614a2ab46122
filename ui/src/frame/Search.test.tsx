import { act, fireEvent, render, screen } from "@testing-library/react";
import { vi } from "vitest";
import { mockBridge, type Article } from "../bridge";
import { Search } from "./Search";

const article = (id: number, title: string, publish_type = 1): Article => ({
  id,
  title,
  desc: "",
  cover: "",
  status: 0,
  publish_status: 0,
  publish_type,
  created_at: "2024-03-05T10:00:00",
  updated_at: "",
});

function serve(list: Article[]) {
  mockBridge.handle("get_article_list", (a) => {
    const size = (a.params as { page: { size: number } }).page.size;
    return { list: list.slice(0, size), total: list.length, page: 1 };
  });
}

async function openAndType(text: string) {
  fireEvent.keyDown(document, { key: "k", ctrlKey: true });
  const input = screen.getByPlaceholderText("搜索文章、图文、视频...");
  for (let i = 1; i <= text.length; i++) fireEvent.change(input, { target: { value: text.slice(0, i) } });
  return input;
}

describe("search", () => {
  beforeEach(() => vi.useFakeTimers());

  test("a quickly typed query runs one search 300 ms after the last keystroke", async () => {
    serve([article(1, "Hello")]);
    render(<Search />);
    await openAndType("hel");
    await act(() => vi.advanceTimersByTimeAsync(299));
    expect(mockBridge.callsOf("get_article_list")).toHaveLength(0);
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(mockBridge.callsOf("get_article_list")).toEqual([{ params: { page: { current: 1, size: 50 } } }]);
    expect(screen.getByRole("option").textContent).toContain("Hello");
  });

  test("matches without regard to case, searches the first 50 items and shows at most 20", async () => {
    const list = Array.from({ length: 60 }, (_, i) => article(i + 1, i < 45 ? `abc ${i + 1}` : `ABC late ${i + 1}`));
    serve(list);
    render(<Search />);
    await openAndType("ABC");
    await act(() => vi.advanceTimersByTimeAsync(300));
    const options = screen.getAllByRole("option");
    expect(options).toHaveLength(20);
    expect(options[0].textContent).toContain("abc 1");
    expect(options[0].textContent).toContain("文章 · 2024-03-05");
  });

  test("the empty states", async () => {
    serve([article(1, "x")]);
    render(<Search />);
    fireEvent.click(screen.getByText("搜索内容..."));
    expect(screen.getByText("输入关键词搜索内容")).toBeTruthy();
    fireEvent.change(screen.getByRole("textbox"), { target: { value: "zzz" } });
    await act(() => vi.advanceTimersByTimeAsync(300));
    expect(screen.getByText("未找到匹配的内容")).toBeTruthy();
  });

  test("a failed list call gives no results", async () => {
    mockBridge.handle("get_article_list", () => {
      throw "boom";
    });
    render(<Search />);
    await openAndType("a");
    await act(() => vi.advanceTimersByTimeAsync(300));
    expect(screen.getByText("未找到匹配的内容")).toBeTruthy();
  });

  test("arrows stop at the ends and Enter opens the selected result with its own window", async () => {
    serve([article(1, "v one", 3), article(2, "v two", 2)]);
    mockBridge.handle("open_edit_graph_text", () => null);
    render(<Search />);
    const input = await openAndType("v");
    await act(() => vi.advanceTimersByTimeAsync(300));
    for (let i = 0; i < 3; i++) fireEvent.keyDown(input, { key: "ArrowDown" });
    expect(screen.getAllByRole("option")[1].getAttribute("aria-selected")).toBe("true");
    fireEvent.keyDown(input, { key: "Enter" });
    expect(mockBridge.callsOf("open_edit_graph_text")).toEqual([{ id: 2 }]);
    expect(screen.queryByRole("textbox")).toBeNull();
  });

  test("Ctrl+K opens the search while another input has the focus", () => {
    render(
      <>
        <input aria-label="other" />
        <Search />
      </>,
    );
    const other = screen.getByLabelText("other");
    other.focus();
    const event = new KeyboardEvent("keydown", { key: "k", ctrlKey: true, bubbles: true, cancelable: true });
    act(() => {
      other.dispatchEvent(event);
    });
    expect(event.defaultPrevented).toBe(true);
    expect(document.activeElement).toBe(screen.getByPlaceholderText("搜索文章、图文、视频..."));
  });

  test("Escape closes from anywhere and clears the query", async () => {
    render(<Search />);
    await openAndType("abc");
    fireEvent.keyDown(document.body, { key: "Escape" });
    expect(screen.queryByRole("textbox")).toBeNull();
    fireEvent.keyDown(document, { key: "K", metaKey: true });
    expect((screen.getByRole("textbox") as HTMLInputElement).value).toBe("");
  });
});
