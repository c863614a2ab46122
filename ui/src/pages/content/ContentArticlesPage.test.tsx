import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { vi } from "vitest";
import { mockBridge, type Article } from "../../bridge";
import { toast } from "../../components/ui";
import { useArticleStore } from "../../stores/articles";
import ContentArticlesPage from "./ContentArticlesPage";
import { DELETE_ASK_MS, DELETE_FAILED_MS } from "./DeleteAction";
import { cardTitle, coverSrc, dateParts, kindBadge, publishBadge, publishContentType, rowTitle } from "./labels";

const flush = () => act(() => new Promise((r) => setTimeout(r, 0)));
const article = (id: number, extra: Partial<Article> = {}): Article => ({
  id,
  title: `标题 ${id}`,
  desc: "",
  cover: "",
  status: 1,
  publish_status: 0,
  publish_type: 1,
  created_at: "2024-06-01T10:00:00Z",
  updated_at: "2024-06-01T10:00:00Z",
  ...extra,
});

// A daemon holding `items`, answering pages of the requested size.
function library(items: Article[]) {
  const state = { items, failDelete: false };
  mockBridge.handle("get_article_list", (a) => {
    const p = (a.params as { page: { current: number; size: number } }).page;
    const start = (p.current - 1) * p.size;
    return { list: state.items.slice(start, start + p.size), total: state.items.length, page: p.current };
  });
  mockBridge.handle("delete_article", (a) => {
    if (state.failDelete) throw "daemon refused";
    state.items = state.items.filter((x) => x.id !== a.id);
    return null;
  });
  for (const c of ["open_article_editor", "open_edit_graph_text", "open_edit_video", "open_publish_window"]) {
    mockBridge.handle(c, () => null);
  }
  return state;
}

beforeEach(() => {
  useArticleStore.setState({ list: [], total: 0, page: 1, isLoading: false, error: null, filters: { status: 0 } });
  localStorage.clear();
});

describe("labels", () => {
  it.each([
    [{ id: 3, title: " T " }, "#3  T ", "T"],
    [{ id: 3, title: "  " }, "#3", "（无标题）"],
    [{ title: "" }, "（无标题）", "（无标题）"],
    [{ title: "x" }, "x", "x"],
  ])("titles of %j", (a, card, row) => {
    expect(cardTitle(a)).toBe(card);
    expect(rowTitle(a)).toBe(row);
  });

  it("maps kinds, publish states, covers and publish types", () => {
    expect([0, 1, 2, 3, 9, undefined].map(kindBadge)).toEqual(["普通", "文章", "图文", "视频", "9", null]);
    expect([0, 1, 4, 2, undefined].map(publishBadge)).toEqual(["草稿", "已发布", "已发布", "2", null]);
    expect([1, 2, 3, 7].map(publishContentType)).toEqual(["article", "graphText", "video", "article"]);
    expect(coverSrc("https://x/a.png")).toBe("https://x/a.png");
    expect(coverSrc("data:image/png;base64,AA")).toBe("data:image/png;base64,AA");
    expect(coverSrc("/home/u/a b.png")).toBe("asset://localhost/%2Fhome%2Fu%2Fa%20b.png");
    expect(coverSrc("")).toBeNull();
  });

  it("writes dates with the year only for other years", () => {
    const now = new Date(2024, 5, 10);
    expect(dateParts(new Date(2024, 0, 2, 3, 4).toISOString(), now)).toEqual({ day: "01-02", time: "03:04" });
    expect(dateParts(new Date(2023, 11, 31, 23, 5).toISOString(), now)).toEqual({ day: "23-12-31", time: "23:05" });
    expect(dateParts("", now)).toBeNull();
    expect(dateParts("soon", now)).toBeNull();
    // The daemon's time texts vary: local time with a space, and whole seconds since the epoch.
    expect(dateParts("2024-01-02 03:04:05", now)).toEqual({ day: "01-02", time: "03:04" });
    const epoch = new Date(2023, 6, 8, 9, 10);
    expect(dateParts(String(epoch.getTime() / 1000), now)).toEqual({ day: "23-07-08", time: "09:10" });
  });
});

describe("content library page", () => {
  it("sends status 0 for all, pages by 15 and shows the page control only past 15", async () => {
    library(Array.from({ length: 16 }, (_, i) => article(i + 1)));
    render(<ContentArticlesPage />);
    await flush();
    expect(mockBridge.callsOf("get_article_list")[0]).toEqual({ params: { page: { current: 1, size: 15 }, status: 0 } });
    expect(screen.getAllByTestId("article-row")).toHaveLength(15);
    expect(screen.getByText("共 16 篇")).toBeTruthy();
    expect(screen.getByText("1 / 2")).toBeTruthy();
    expect((screen.getByLabelText("上一页") as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByLabelText("下一页"));
    await flush();
    expect(screen.getAllByTestId("article-row")).toHaveLength(1);
    expect((screen.getByLabelText("下一页") as HTMLButtonElement).disabled).toBe(true);

    fireEvent.click(screen.getByRole("button", { name: "草稿" }));
    await flush();
    expect(mockBridge.callsOf("get_article_list").at(-1)).toEqual({ params: { page: { current: 1, size: 15 }, status: 1 } });
  });

  it("hides the page control for exactly one page and shows the empty state", async () => {
    const lib = library(Array.from({ length: 15 }, (_, i) => article(i + 1)));
    const { unmount } = render(<ContentArticlesPage />);
    await flush();
    expect(screen.queryByText(/\d+ \/ \d+/)).toBeNull();
    unmount();
    lib.items = [];
    render(<ContentArticlesPage />);
    await flush();
    expect(screen.getByText("暂无内容")).toBeTruthy();
  });

  it("deleting the only item of the last page reloads that page through the event", async () => {
    library([...Array.from({ length: 15 }, (_, i) => article(i + 1)), article(16)]);
    render(<ContentArticlesPage />);
    await flush();
    fireEvent.click(screen.getByLabelText("下一页"));
    await flush();
    const row = screen.getByTestId("article-row");
    fireEvent.click(within(row).getByLabelText("删除"));
    expect(within(row).getByText("确认删除?")).toBeTruthy();
    fireEvent.click(within(row).getByText("确认"));
    await flush();
    await flush();
    expect(mockBridge.callsOf("delete_article")).toEqual([{ id: 16 }]);
    expect(mockBridge.callsOf("get_article_list").at(-1)).toMatchObject({ params: { page: { current: 2 } } });
    expect(screen.getByText("暂无内容")).toBeTruthy();
  });

  it("a delete whose announcement fails is still no failure", async () => {
    library([article(1), article(2)]);
    render(<ContentArticlesPage />);
    await flush();
    vi.spyOn(mockBridge, "emit").mockImplementation(() => {
      throw new Error("no event bus");
    });
    const row = screen.getAllByTestId("article-row")[0];
    fireEvent.click(within(row).getByLabelText("删除"));
    fireEvent.click(within(row).getByText("确认"));
    await flush();
    await flush();
    expect(mockBridge.callsOf("delete_article")).toEqual([{ id: 1 }]);
    expect(screen.queryByText("删除失败")).toBeNull();
  });

  it("a failed delete says so for 2 s; an unanswered question lapses after 3 s", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const lib = library([article(1)]);
    lib.failDelete = true;
    localStorage.setItem("article-view", "grid");
    render(<ContentArticlesPage />);
    await flush();
    const card = screen.getByTestId("article-card");
    fireEvent.click(within(card).getByLabelText("删除"));
    expect(within(card).getByText("删除?")).toBeTruthy();
    act(() => vi.advanceTimersByTime(DELETE_ASK_MS));
    expect(within(card).queryByText("删除?")).toBeNull();

    fireEvent.click(within(card).getByLabelText("删除"));
    fireEvent.click(within(card).getByText("确认"));
    await flush();
    expect(within(card).getByText("失败")).toBeTruthy();
    expect(within(card).queryByText("确认")).toBeNull();
    act(() => vi.advanceTimersByTime(DELETE_FAILED_MS));
    expect(within(card).getByLabelText("删除")).toBeTruthy();
    expect(screen.getAllByTestId("article-card")).toHaveLength(1);
  });

  it("opens the editor of each kind and publishes unknown kinds as articles", async () => {
    library([article(1), article(2, { publish_type: 2 }), article(3, { publish_type: 3 }), article(4, { publish_type: 9 })]);
    render(<ContentArticlesPage />);
    await flush();
    const rows = screen.getAllByTestId("article-row");
    rows.forEach((r) => fireEvent.click(within(r).getByLabelText("编辑")));
    fireEvent.click(within(rows[3]).getByLabelText("发布"));
    await flush();
    expect(mockBridge.callsOf("open_article_editor")).toEqual([{ id: 1 }]);
    expect(mockBridge.callsOf("open_edit_graph_text")).toEqual([{ id: 2 }]);
    expect(mockBridge.callsOf("open_edit_video")).toEqual([{ id: 3 }]);
    expect(mockBridge.callsOf("open_publish_window")).toEqual([{ contentId: 4, contentType: "article" }]);
  });

  it("shows an item's new state after a publish finishes", async () => {
    const daemon = library([article(1)]);
    render(<ContentArticlesPage />);
    await flush();
    expect(within(screen.getByTestId("article-row")).getByText("草稿")).toBeTruthy();
    daemon.items = [article(1, { status: 2, publish_status: 1 })];
    act(() => mockBridge.emit("publish:finished", { taskId: "t1", data: null }));
    await flush();
    const row = screen.getByTestId("article-row");
    expect(within(row).queryByText("草稿")).toBeNull();
    expect(within(row).getByText("已发布")).toBeTruthy();
  });

  it("keeps the list and shows the error when a reload fails; reloads on content events", async () => {
    library([article(1)]);
    render(<ContentArticlesPage />);
    await flush();
    mockBridge.handle("get_article_list", () => {
      throw "守护进程未响应";
    });
    act(() => mockBridge.emit("content:updated", { id: 1, type: "article" }));
    await flush();
    expect(screen.getByRole("alert").textContent).toBe("守护进程未响应");
    expect(screen.getAllByTestId("article-row")).toHaveLength(1);
    library([article(1), article(2)]);
    act(() => mockBridge.emit("content:created", { type: "article" }));
    await flush();
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.getAllByTestId("article-row")).toHaveLength(2);
  });
});

describe("import into a knowledge base", () => {
  const kb = (id: string, name: string) => ({ id, name, description: "", created_at: "", updated_at: "" });
  function withBases(detail: unknown) {
    mockBridge.handle("kb_list_knowledge_bases", () => ({ total: 2, list: [kb("k1", "甲库"), kb("k2", "乙库")] }));
    mockBridge.handle("get_article", () => detail);
    mockBridge.handle("kb_import_article", (a) => ({
      id: "a1",
      knowledge_base_id: a.kbId,
      title: (a.body as { title: string }).title,
      status: "pending",
      created_at: "2024-06-01T10:00:00Z",
      updated_at: "2024-06-01T10:00:00Z",
    }));
  }

  it("imports the Markdown and names the knowledge base; offers no import for other kinds", async () => {
    library([article(1, { title: "列表标题" }), article(2, { publish_type: 2 })]);
    withBases({ id: 1, publish_type: 1, status: 1, publish_data: { title: "正文标题", desc: "d", files: [], thumb: [], markdown: " # hi " } });
    render(<ContentArticlesPage />);
    await flush();
    const rows = screen.getAllByTestId("article-row");
    expect(within(rows[1]).queryByLabelText("导入知识库")).toBeNull();
    fireEvent.click(within(rows[0]).getByLabelText("导入知识库"));
    fireEvent.click(await screen.findByText("确认导入"));
    await flush();
    await flush();
    expect(mockBridge.callsOf("kb_import_article")).toEqual([
      { kbId: "k1", body: { title: "正文标题", content: "# hi", content_type: "markdown" } },
    ]);
    expect(screen.getByText("已导入「正文标题」到 甲库")).toBeTruthy();
  });

  it("refuses an article without text and names it", async () => {
    const error = vi.spyOn(toast, "error");
    library([article(5, { title: "空文" })]);
    withBases({ id: 5, publish_type: 1, status: 1, publish_data: { title: null, desc: null, files: null, thumb: null, markdown: null } });
    render(<ContentArticlesPage />);
    await flush();
    fireEvent.click(screen.getByLabelText("导入知识库"));
    fireEvent.click(await screen.findByText("确认导入"));
    await flush();
    await flush();
    expect(error).toHaveBeenCalledWith("「空文」没有可导入的正文");
    expect(mockBridge.callsOf("kb_import_article")).toHaveLength(0);
    expect(screen.getByText("确认导入")).toBeTruthy();
  });
});
