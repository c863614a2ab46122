import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { mockBridge } from "../bridge";
import { usePandocStore } from "../stores/pandoc";
import { editorDefaults, useEditorStore } from "./store";
import { FileMenu, HTML_SIZE_LIMIT, plainText } from "./FileMenu";

const flush = () => act(() => new Promise((r) => setTimeout(r, 0)));
const page = async () => "<!doctype html><p>styled</p>";

function openItem(label: string) {
  fireEvent.click(screen.getByRole("button", { name: "文件", hidden: true }));
  fireEvent.click(screen.getByRole("menuitem", { name: label, hidden: true }));
}

beforeEach(() => {
  useEditorStore.setState({ ...editorDefaults(), post: { title: "旧文", content: "# 旧", updatedAt: 5 } });
  usePandocStore.setState({ guideOpen: false });
});

describe("file menu", () => {
  test("importing a document without the converter opens its guide and keeps the post", async () => {
    mockBridge.handle("plugin:dialog|open", () => "/d/报告.docx");
    mockBridge.handle("pandoc_input", () => {
      throw "PANDOC_NOT_INSTALLED";
    });
    render(<FileMenu htmlDocument={page} />);
    openItem("导入文档");
    await flush();
    expect(usePandocStore.getState().guideOpen).toBe(true);
    expect(useEditorStore.getState().post.content).toBe("# 旧");
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  test("importing a document replaces the post and names it after the file", async () => {
    mockBridge.handle("plugin:dialog|open", () => "/d/季度.报告.docx");
    mockBridge.handle("pandoc_input", () => "## 转换后");
    render(<FileMenu htmlDocument={page} />);
    openItem("导入文档");
    await flush();
    expect(useEditorStore.getState().post).toMatchObject({ title: "季度.报告", content: "## 转换后" });
    expect(screen.getByRole("dialog").textContent).toContain("已导入文章「季度.报告」");
  });

  test("exporting to .HTM writes the styled page without the converter; .docx goes through it", async () => {
    const paths = ["/out/文.HTM", "/out/文.docx"];
    mockBridge.handle("plugin:dialog|save", () => paths.shift());
    mockBridge.handle("write_text_file_utf8", () => null);
    mockBridge.handle("pandoc_output", (a) => a.filePath);
    mockBridge.handle("article_picture_addresses", () => []);
    render(<FileMenu htmlDocument={page} />);
    openItem("导出文档");
    await flush();
    expect(mockBridge.callsOf("write_text_file_utf8")).toEqual([{ path: "/out/文.HTM", content: "<!doctype html><p>styled</p>" }]);
    expect(mockBridge.callsOf("pandoc_output")).toHaveLength(0);
    expect(mockBridge.callsOf("plugin:dialog|save")[0].options).toMatchObject({ defaultPath: "旧文.docx" });
    expect(screen.getByRole("dialog").textContent).toContain("已写入 文.HTM");
    fireEvent.click(screen.getByRole("button", { name: "确定" }));

    openItem("导出文档");
    await flush();
    expect(mockBridge.callsOf("pandoc_output")).toEqual([{ markdown: "# 旧", filePath: "/out/文.docx" }]);
  });

  test("a dismissed dialog ends silently; a failure shows its title and text", async () => {
    const answers: (string | null)[] = [null, "/a.md"];
    mockBridge.handle("plugin:dialog|open", () => answers.shift());
    mockBridge.handle("read_text_file_utf8", () => {
      throw "文件未找到: /a.md";
    });
    render(<FileMenu htmlDocument={page} />);
    openItem("导入 Markdown");
    await flush();
    expect(screen.queryByRole("dialog")).toBeNull();
    openItem("导入 Markdown");
    await flush();
    const dialog = screen.getByRole("dialog");
    expect(dialog.textContent).toContain("导入失败");
    expect(dialog.textContent).toContain("文件未找到: /a.md");
    expect((screen.getByRole("button", { name: "文件", hidden: true }) as HTMLButtonElement).disabled).toBe(false);
  });

  test("exporting Markdown adds front matter and names the file after the title", async () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(new Date("2026-05-06T23:59:00Z"));
    mockBridge.handle("plugin:dialog|save", () => "/out/a.md");
    mockBridge.handle("write_text_file_utf8", () => null);
    mockBridge.handle("article_picture_addresses", () => []);
    useEditorStore.setState({ post: { title: "周报: 五月", content: "正文", updatedAt: 1 } });
    render(<FileMenu htmlDocument={page} />);
    openItem("导出 Markdown");
    await flush();
    vi.useRealTimers();
    expect(mockBridge.callsOf("plugin:dialog|save")[0].options).toEqual({
      defaultPath: "周报: 五月.md",
      filters: [{ name: "Markdown", extensions: ["md"] }],
    });
    expect(mockBridge.callsOf("write_text_file_utf8")).toEqual([
      { path: "/out/a.md", content: "---\ntitle: '周报: 五月'\ndate: 2026-05-06\n---\n\n正文" },
    ]);
    expect(screen.getByRole("dialog").textContent).toContain("已写入 a.md");
  });

  test("an empty title exports as untitled", async () => {
    mockBridge.handle("plugin:dialog|save", () => null);
    useEditorStore.setState({ post: { title: "", content: "x", updatedAt: 1 } });
    render(<FileMenu htmlDocument={page} />);
    openItem("导出 HTML");
    await flush();
    openItem("导出 Markdown");
    await flush();
    expect(mockBridge.callsOf("plugin:dialog|save").map((c) => (c.options as { defaultPath: string }).defaultPath)).toEqual(["untitled.html", "untitled.md"]);
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  test("an HTML page over 5 MiB of UTF-8 asks first; 仍然导出 writes it, 取消 writes nothing", async () => {
    // Three bytes a character: just over the limit in UTF-8 though far under it in characters.
    const big = "汉".repeat(HTML_SIZE_LIMIT / 3 + 1);
    const small = "a".repeat(HTML_SIZE_LIMIT);
    const pages = [small, big, big, big];
    mockBridge.handle("plugin:dialog|save", () => "/out/p.html");
    mockBridge.handle("write_text_file_utf8", () => null);
    render(<FileMenu htmlDocument={async () => pages.shift()!} />);

    openItem("导出 HTML");
    await flush();
    expect(mockBridge.callsOf("write_text_file_utf8")[0].content).toBe(small);
    expect(mockBridge.callsOf("plugin:dialog|save")[0].options).toEqual({
      defaultPath: "旧文.html",
      filters: [{ name: "HTML", extensions: ["html"] }],
    });
    fireEvent.click(screen.getByRole("button", { name: "确定" }));

    openItem("导出 HTML");
    await flush();
    const ask = screen.getByRole("dialog");
    expect(ask.textContent).toContain("HTML 体积较大");
    expect(ask.textContent).toContain("预览 HTML 约 5.00 MB，已超过 5 MB 阈值。继续导出可能在邮件/笔记应用中加载缓慢，是否继续？");
    fireEvent.click(screen.getByRole("button", { name: "取消" }));
    expect(mockBridge.callsOf("plugin:dialog|save")).toHaveLength(1);

    openItem("导出 HTML");
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "仍然导出" }));
    await flush();
    expect(mockBridge.callsOf("plugin:dialog|save")).toHaveLength(2);
    expect(mockBridge.callsOf("write_text_file_utf8")[1].content).toBe(big);
    expect(screen.getByRole("dialog").textContent).toContain("已写入 p.html");
  });

  test("formatting the CSS writes the store only; a failure shows its notice", async () => {
    mockBridge.handle("save_editor_style_config", () => null);
    useEditorStore.setState({ customCss: "h1{color:red;margin:0}" });
    render(<FileMenu htmlDocument={page} />);
    openItem("格式化 CSS");
    await waitFor(() => expect(useEditorStore.getState().customCss).toBe("h1 {\n  color: red;\n  margin: 0;\n}\n"));
    expect(mockBridge.callsOf("save_editor_style_config")).toHaveLength(0);
    expect(screen.queryByRole("dialog")).toBeNull();

    useEditorStore.setState({ customCss: "h1 { color: red" });
    openItem("格式化 CSS");
    await waitFor(() => expect(screen.getByRole("dialog").textContent).toContain("格式化 CSS 失败"));
    expect(useEditorStore.getState().customCss).toBe("h1 { color: red");
  });

  test("formatting the Markdown rewrites the post", async () => {
    useEditorStore.setState({ post: { title: "t", content: "#   标题\n\n*  项\n", updatedAt: 1 } });
    render(<FileMenu htmlDocument={page} />);
    openItem("格式化 Markdown");
    await waitFor(() => expect(useEditorStore.getState().post.content).toBe("# 标题\n\n- 项\n"));
  });

  test("plain text: front matter dropped, blocks apart by one blank line, markup gone", () => {
    const md = "---\ntitle: x\n---\n# 标题\n\n段落 **粗**  \n下一行\n\n\n\n- 一\n- 二\n\n```js\nlet a = 1;\n```\n";
    expect(plainText(md)).toBe("标题\n\n段落 粗\n下一行\n\n一\n二\n\nlet a = 1;");
  });
});
