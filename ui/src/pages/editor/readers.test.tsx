// Every reader of the article takes the text the source pane shows, even before its pause-delayed
// write has reached the store.
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { vi } from "vitest";
import { mockBridge } from "../../bridge";
import { editorDefaults, useEditorStore } from "../../editor/store";
import { getEditorView } from "../../editor/view";
import EditorPage from "./EditorPage";

const flush = () => act(() => new Promise((r) => setTimeout(r, 0)));
const WORD = " NEWWORD";
const doc = () => getEditorView()!.state.doc.toString();

// A keystroke as CodeMirror reports it; the store hears of it only after the typing pause.
function typeAt(pos: number | "end", text: string) {
  act(() => {
    const v = getEditorView()!;
    const at = pos === "end" ? v.state.doc.length : pos;
    v.dispatch({ changes: { from: at, insert: text }, userEvent: "input.type" });
  });
}

function openItem(label: string) {
  fireEvent.click(screen.getByRole("button", { name: "文件", hidden: true }));
  fireEvent.click(screen.getByRole("menuitem", { name: label, hidden: true }));
}

async function openEditor(content = "# 标题\n\n正文", over: Partial<ReturnType<typeof editorDefaults>> = {}) {
  useEditorStore.setState({ ...editorDefaults(), post: { title: "文", content, updatedAt: 1 }, ...over });
  render(<EditorPage />);
  await flush();
}

beforeEach(() => {
  mockBridge.handleAll({
    get_editor_style_config: () => ({ custom_css: "" }),
    save_editor_style_config: (a) => ({ custom_css: a.customCss }),
    write_text_file_utf8: () => null,
    pandoc_output: () => null,
    // The article has no pictures for the application to find.
    article_picture_addresses: () => [],
  });
});

describe("readers of the article right after a keystroke", () => {
  it("formatting keeps the word just typed, in the pane and in the store", async () => {
    await openEditor();
    typeAt("end", WORD);
    fireEvent.keyDown(window, { altKey: true, shiftKey: true, code: "KeyF" });
    await waitFor(() => expect(useEditorStore.getState().post.content).toBe(`# 标题\n\n正文${WORD}\n`), { timeout: 5000 });
    expect(doc()).toBe(`# 标题\n\n正文${WORD}\n`);
  });

  it.each([
    ["导出 Markdown", "/out/a.md", () => String(mockBridge.callsOf("write_text_file_utf8")[0]?.content)],
    ["导出 HTML", "/out/a.html", () => String(mockBridge.callsOf("write_text_file_utf8")[0]?.content)],
    ["导出文档", "/out/a.htm", () => String(mockBridge.callsOf("write_text_file_utf8")[0]?.content)],
    ["导出文档", "/out/a.docx", () => String(mockBridge.callsOf("pandoc_output")[0]?.markdown)],
  ])("%s to %s writes the word just typed", async (label, path, written) => {
    mockBridge.handle("plugin:dialog|save", () => path);
    await openEditor();
    typeAt("end", WORD);
    openItem(label);
    await waitFor(() => expect(written()).toContain(WORD.trim()));
  });

  it("copying the plain text takes the word just typed", async () => {
    const writeText = vi.fn(async () => undefined);
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    await openEditor();
    typeAt("end", WORD);
    fireEvent.click(screen.getByRole("button", { name: "文件", hidden: true }));
    fireEvent.click(screen.getByRole("menuitem", { name: "复制纯文本", hidden: true }));
    await waitFor(() => expect(writeText).toHaveBeenCalledWith(`标题\n\n正文${WORD}`));
  });

  it("the outline jumps to the heading's line as the pane has it now", async () => {
    await openEditor("# 一\n\n# 二", { isOpenTocSlider: true });
    typeAt(0, "前言\n\n");
    fireEvent.click(screen.getByRole("button", { name: "二" }));
    const v = getEditorView()!;
    expect(v.state.doc.lineAt(v.state.selection.main.head).number).toBe(5);
  });
});
