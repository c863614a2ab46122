import { vi } from "vitest";
import { toast } from "sonner";
import { flushedRender, RENDER_GUARD_MS, RENDER_POLL_MS, waitForRendered } from "./rendered";
import { joinBlocks, LARGE_DOCUMENT_CHARS, type PreviewBlocks } from "./largeRender";
import { useEditorStore } from "./store";

const of = (source: string, html: string, pending: string | null = null) => ({ source, html: () => html, pending });

describe("waiting for the rendered HTML", () => {
  afterEach(() => vi.useRealTimers());

  it("gives none at once for blank Markdown and takes a ready render of the same text at once", async () => {
    const output = vi.fn(() => of("x", "<p>x</p>"));
    expect(await waitForRendered(" \n", output)).toBeNull();
    expect(output).not.toHaveBeenCalled();
    expect(await waitForRendered("x", output)).toBe("<p>x</p>");
  });

  it("passes over the render of an older text and waits for the text's own", async () => {
    vi.useFakeTimers();
    let now = of("# a", "<h1>a</h1>");
    const done = waitForRendered("# a b", () => now);
    await vi.advanceTimersByTimeAsync(RENDER_POLL_MS * 3);
    now = of("# a b", "<h1>a b</h1>");
    await vi.advanceTimersByTimeAsync(RENDER_POLL_MS);
    expect(await done).toBe("<h1>a b</h1>");
  });

  it("gives up after 60 polls", async () => {
    vi.useFakeTimers();
    let result: string | null | undefined;
    void waitForRendered("# a", () => of("# a", " ")).then((v) => (result = v));
    await vi.advanceTimersByTimeAsync(RENDER_POLL_MS * 59);
    expect(result).toBeUndefined();
    await vi.advanceTimersByTimeAsync(RENDER_POLL_MS);
    expect(result).toBeNull();
  });

  it("waits past the polls and the guard while a rendering of the text is under way", async () => {
    vi.useFakeTimers();
    let now = of("", "", "# a");
    let result: string | null | undefined;
    void waitForRendered("# a", () => now).then((v) => (result = v));
    await vi.advanceTimersByTimeAsync(RENDER_GUARD_MS * 4);
    expect(result).toBeUndefined();
    now = of("# a", "<h1>a</h1>");
    await vi.advanceTimersByTimeAsync(RENDER_POLL_MS);
    expect(result).toBe("<h1>a</h1>");
  });

  it("the guard ends a wait whose polls are starved, taking a late render", async () => {
    vi.useFakeTimers();
    let now = of("", "");
    const spy = vi.spyOn(globalThis, "setInterval").mockImplementation(() => 0 as unknown as ReturnType<typeof setInterval>);
    const done = waitForRendered("# a", () => now);
    await vi.advanceTimersByTimeAsync(RENDER_GUARD_MS - 1);
    now = of("# a", "<h1>late</h1>");
    await vi.advanceTimersByTimeAsync(1);
    spy.mockRestore();
    expect(await done).toBe("<h1>late</h1>");
  });
});

// A long article reaches the preview long after its rendering is done; the save and the exports
// take the renderer's HTML, not what the preview has shown so far.
describe("the rendered HTML of a long article", () => {
  const md = "# 长文\n\n" + "正文。\n\n".repeat(LARGE_DOCUMENT_CHARS / 4);
  const blocks = (source: string): PreviewBlocks => ({
    head: "<section>",
    blocks: ["<h1>长文</h1>", "<p>正文。</p>"],
    tail: "</section>",
    source,
    readingTime: { minutes: 1, words: 1 },
  });
  beforeEach(() => useEditorStore.setState({ post: { title: "", content: md, updatedAt: 0 }, outputBlocks: null, outputSource: "", output: "", rendering: null }));
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  it("is taken from the renderer while the preview is still behind", async () => {
    const b = blocks(md);
    useEditorStore.getState().setOutputBlocks(b);
    expect(await flushedRender()).toEqual({ markdown: md, html: joinBlocks(b) });
  });

  it("is waited for while it renders, longer than a short one would be, with how far it came", async () => {
    vi.useFakeTimers();
    const loading = vi.spyOn(toast, "loading");
    const dismiss = vi.spyOn(toast, "dismiss");
    useEditorStore.getState().setRendering({ source: md, done: 0 });
    let result: unknown;
    void flushedRender().then((v) => (result = v), (e) => (result = e));
    await vi.advanceTimersByTimeAsync(RENDER_GUARD_MS * 3);
    useEditorStore.getState().setRendering({ source: md, done: 0.42 });
    expect(loading).toHaveBeenLastCalledWith("文章较长，正在渲染（42%），完成后继续…", expect.anything());
    expect(result).toBeUndefined();
    const b = blocks(md);
    useEditorStore.getState().setOutputBlocks(b);
    await vi.advanceTimersByTimeAsync(RENDER_POLL_MS);
    expect(result).toEqual({ markdown: md, html: joinBlocks(b) });
    expect(dismiss).toHaveBeenCalledWith(loading.mock.results[0].value);
  });
});
