import { act, fireEvent, render, screen } from "@testing-library/react";
import { mockBridge } from "../bridge";
import { usePandocStore } from "../stores/pandoc";
import { editorDefaults, useEditorStore } from "./store";
import { FileMenu, plainText } from "./FileMenu";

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

  test("plain text: front matter dropped, blocks apart by one blank line, markup gone", () => {
    const md = "---\ntitle: x\n---\n# 标题\n\n段落 **粗**  \n下一行\n\n\n\n- 一\n- 二\n\n```js\nlet a = 1;\n```\n";
    expect(plainText(md)).toBe("标题\n\n段落 粗\n下一行\n\n一\n二\n\nlet a = 1;");
  });
});
