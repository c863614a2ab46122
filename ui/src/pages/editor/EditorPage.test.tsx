import { act, fireEvent, render, screen } from "@testing-library/react";
import { vi } from "vitest";
import { mockBridge } from "../../bridge";
import { editorDefaults, useEditorStore } from "../../editor/store";
import { CUSTOM_CSS_TEMPLATE } from "../../editor/theme";
import { PREVIEW_DEBOUNCE_MS } from "../../editor/usePreview";
import { buildArticleHtml, findPreviewElement } from "../../editor/export";
import EditorPage from "./EditorPage";

const flush = () => act(() => new Promise((r) => setTimeout(r, 0)));

beforeEach(() => {
  useEditorStore.setState({ ...editorDefaults(), post: { title: "t", content: "# 你好", updatedAt: 0 } });
  mockBridge.handle("get_editor_style_config", () => ({ id: null, user_id: null, custom_css: "" }));
  mockBridge.handle("save_editor_style_config", (a) => ({ id: 1, user_id: 1, custom_css: a.customCss }));
});

describe("editor page", () => {
  it("says that it saves nothing and opens the new-article window that does", async () => {
    mockBridge.handle("open_article_editor", () => null);
    render(<EditorPage />);
    await flush();
    expect(screen.getByRole("note").textContent).toContain("不会保存为文章");
    fireEvent.click(screen.getByRole("button", { name: "新建文章" }));
    await flush();
    expect(mockBridge.callsOf("open_article_editor")).toEqual([{}]);
  });

  it("renders at once, follows colour choices at once and uploads the template on first sync", async () => {
    render(<EditorPage />);
    await flush();
    const preview = screen.getByTestId("preview");
    expect(preview.querySelector("h1")!.textContent).toBe("你好");
    fireEvent.click(screen.getByRole("button", { name: "翡翠绿" }));
    expect(preview.querySelector("section")!.getAttribute("style")).toContain("--md-primary-color: #009874");
    expect(mockBridge.callsOf("save_editor_style_config")).toEqual([{ customCss: CUSTOM_CSS_TEMPLATE }]);
  });

  it("renders text changes only after the typing pause", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: false });
    render(<EditorPage />);
    act(() => useEditorStore.getState().updatePost("## 第二"));
    act(() => vi.advanceTimersByTime(PREVIEW_DEBOUNCE_MS - 10));
    const preview = screen.getByTestId("preview");
    expect(preview.querySelector("h2")).toBeNull();
    act(() => useEditorStore.getState().updatePost("## 第三"));
    act(() => vi.advanceTimersByTime(PREVIEW_DEBOUNCE_MS - 10));
    expect(preview.querySelector("h2")).toBeNull();
    act(() => vi.advanceTimersByTime(20));
    act(() => vi.runOnlyPendingTimers());
    expect(preview.querySelector("h2")!.textContent).toBe("第三");
  });

  it("hides the mac sign when switched off and loads the code theme into the head", async () => {
    useEditorStore.setState({ post: { title: "t", content: "```js\nx\n```", updatedAt: 0 }, isMacCodeBlock: false });
    render(<EditorPage />);
    await flush();
    expect(useEditorStore.getState().output).toContain(".mac-sign { display: none; }");
    await vi.waitFor(() => expect(document.getElementById("quorvane-editor-hljs-theme")?.textContent).toContain(".hljs"));
  });
});

describe("an article's own <style>", () => {
  it.each([
    "<style>body{display:none}</style>",
    "段落 <style>body { display: none }</style>",
    '<svg><style>body{display:none}</style></svg>',
  ])("%s restyles neither the page nor the exported and saved HTML", async (raw) => {
    mockBridge.handleAll({ "plugin:dialog|save": () => "/out/a.html", write_text_file_utf8: () => null });
    useEditorStore.setState({ post: { title: "t", content: `# 标题\n\n${raw}\n\n正文`, updatedAt: 0 } });
    render(<EditorPage />);
    await flush();
    const preview = screen.getByTestId("preview");
    expect(preview.querySelector("h1")!.textContent).toBe("标题");
    const sheets = Array.from(document.querySelectorAll("style"), (s) => s.textContent ?? "");
    expect(sheets.filter((t) => /body\s*\{\s*display:\s*none/.test(t))).toEqual([]);
    expect(getComputedStyle(document.body).display).not.toBe("none");

    const saved = buildArticleHtml({ preview: findPreviewElement(), output: "", customCss: "", primaryColor: "#000" });
    expect(saved).toContain("正文");
    expect(saved).not.toMatch(/display:\s*none/);
    fireEvent.click(screen.getByRole("button", { name: "文件", hidden: true }));
    fireEvent.click(screen.getByRole("menuitem", { name: "导出 HTML", hidden: true }));
    await vi.waitFor(() => expect(mockBridge.callsOf("write_text_file_utf8")).toHaveLength(1));
    expect(String(mockBridge.callsOf("write_text_file_utf8")[0].content)).not.toMatch(/body\s*\{\s*display:\s*none/);
  });
});

describe("custom CSS panel", () => {
  it("applies after 300 ms, saves after 1 s, reports syntax errors and cancels on close", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: false });
    const { cssProblem, CSS_APPLY_MS, CSS_SAVE_MS } = await import("../../editor/CssPanel");
    expect(cssProblem("")).toBeNull();
    expect(cssProblem("h1 { color: red }")).toBeNull();
    expect(cssProblem("h1 { color: red")).toMatch(/Unclosed block/);

    render(<EditorPage />);
    fireEvent.click(screen.getByText("CSS 自定义"));
    const panel = screen.getByTestId("css-editor");
    const view = (await import("@codemirror/view")).EditorView.findFromDOM(panel.querySelector(".cm-editor") as HTMLElement)!;
    const type = (text: string) => act(() => view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: text } }));

    type("h1 { color: red }");
    act(() => vi.advanceTimersByTime(CSS_APPLY_MS - 1));
    expect(useEditorStore.getState().customCss).toBe(CUSTOM_CSS_TEMPLATE);
    act(() => vi.advanceTimersByTime(1));
    expect(useEditorStore.getState().customCss).toBe("h1 { color: red }");
    expect(screen.getByTestId("preview").querySelector("h1")!.getAttribute("style")).toContain("color: red");
    const saves = () => mockBridge.callsOf("save_editor_style_config").filter((a) => a.customCss !== CUSTOM_CSS_TEMPLATE);
    expect(saves()).toHaveLength(0);
    act(() => vi.advanceTimersByTime(CSS_SAVE_MS - CSS_APPLY_MS));
    expect(saves()).toEqual([{ customCss: "h1 { color: red }" }]);

    type("h1 { color: blue");
    act(() => vi.advanceTimersByTime(CSS_APPLY_MS));
    expect(screen.getByText(/^CSS 语法错误：.*Unclosed block/)).toBeTruthy();
    fireEvent.click(screen.getByText("CSS 自定义"));
    act(() => vi.advanceTimersByTime(CSS_SAVE_MS));
    expect(saves()).toHaveLength(1);
  });
});

describe("split", () => {
  it.each([
    [100, 0.15],
    [500, 0.5],
    [990, 0.85],
  ])("dragging to x=%s gives ratio %s", (x, want) => {
    render(<EditorPage />);
    const handle = screen.getByRole("separator");
    vi.spyOn(handle.parentElement!, "getBoundingClientRect").mockReturnValue({ left: 0, width: 1000 } as DOMRect);
    fireEvent.pointerDown(handle);
    act(() => void window.dispatchEvent(new MouseEvent("pointermove", { clientX: x })));
    fireEvent(window, new MouseEvent("pointerup"));
    expect(useEditorStore.getState().splitRatio).toBe(want);
    act(() => void window.dispatchEvent(new MouseEvent("pointermove", { clientX: 300 })));
    expect(useEditorStore.getState().splitRatio).toBe(want);
  });
});

describe("style reset", () => {
  it("resets style choices after confirmation and keeps the text", async () => {
    useEditorStore.setState({ theme: "grace", primaryColor: "#009874", customCss: "p { color: red }" });
    render(<EditorPage />);
    await flush();
    fireEvent.contextMenu(screen.getByTestId("source-editor"));
    fireEvent.click(screen.getByRole("menuitem", { name: "恢复默认样式" }));
    expect(useEditorStore.getState().theme).toBe("grace");
    const savesBefore = mockBridge.callsOf("save_editor_style_config").length;
    fireEvent.click(await screen.findByText("确认重置"));
    await flush();
    const s = useEditorStore.getState();
    expect([s.theme, s.primaryColor, s.customCss]).toEqual(["default", "#0F4C81", CUSTOM_CSS_TEMPLATE]);
    expect(s.post.content).toBe("# 你好");
    // The daemon keeps its copy, so the next sync brings the user's style back.
    expect(mockBridge.callsOf("save_editor_style_config")).toHaveLength(savesBefore);
  });
});
