import { act, fireEvent, render, screen } from "@testing-library/react";
import { vi } from "vitest";
import { mockBridge } from "../bridge";
import { EditorState } from "@codemirror/state";
import { EditorView } from "@codemirror/view";
import { insertAtSelection } from "./EditorTools";
import { InsertDialog, linkMarkdown, tableMarkdown } from "./InsertDialog";

const flush = () => act(() => new Promise((r) => setTimeout(r, 0)));

describe("insert dialog", () => {
  test("table text: header, separator and blank body cells, rows and columns clamped", () => {
    expect(tableMarkdown(2, 2)).toBe("\n| 列1 | 列2 |\n|---|---|\n|   |   |\n|   |   |\n");
    const big = tableMarkdown(99, 99).trim().split("\n");
    expect(big).toHaveLength(22);
    expect(big[0].split("|").length - 2).toBe(10);
    expect(tableMarkdown(0, 0)).toBe("\n| 列1 |\n|---|\n|   |\n");
  });

  test("a link shows its trimmed text, or the address when the text is empty", () => {
    expect(linkMarkdown("  文档 ", " https://a.b ")).toBe("[文档](https://a.b)");
    expect(linkMarkdown("", "https://a.b")).toBe("[https://a.b](https://a.b)");
  });

  test("image tab: upload fills the address and the alt from the file name; a failure shows why and clears it", async () => {
    const onInsert = vi.fn();
    let fail = false;
    mockBridge.handle("plugin:dialog|open", () => "/pics/猫咪.final.png");
    mockBridge.handle("upload_image_to_daemon", () => {
      if (fail) throw "403 forbidden";
      return "http://127.0.0.1:8910/pix/1.png";
    });
    render(<InsertDialog open initialTab="image" onOpenChange={() => undefined} onInsert={onInsert} />);
    const insert = () => screen.getByRole("button", { name: "插入" }) as HTMLButtonElement;
    expect(insert().disabled).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "选择本地图片…" }));
    await flush();
    expect(mockBridge.callsOf("plugin:dialog|open")[0]).toEqual({
      options: { multiple: false, filters: [{ name: "图片", extensions: ["png", "jpg", "jpeg", "gif", "webp", "svg"] }] },
    });
    expect(mockBridge.callsOf("upload_image_to_daemon")).toEqual([{ sourcePath: "/pics/猫咪.final.png" }]);
    expect((screen.getByLabelText("替代文字") as HTMLInputElement).value).toBe("猫咪.final");
    fireEvent.click(insert());
    expect(onInsert).toHaveBeenCalledWith("![猫咪.final](http://127.0.0.1:8910/pix/1.png)", true);

    fail = true;
    fireEvent.click(screen.getByRole("button", { name: "选择本地图片…" }));
    await flush();
    expect(screen.getByRole("alert").textContent).toBe("图片上传失败：当前凭据没有写入权限");
    expect(insert().disabled).toBe(true);
  });

  test("a blank alt text inserts as 图片", async () => {
    const onInsert = vi.fn();
    mockBridge.handle("plugin:dialog|open", () => "/p/x.png");
    mockBridge.handle("upload_image_to_daemon", () => "http://h/x.png");
    render(<InsertDialog open initialTab="image" onOpenChange={() => undefined} onInsert={onInsert} />);
    fireEvent.click(screen.getByRole("button", { name: "选择本地图片…" }));
    await flush();
    fireEvent.change(screen.getByLabelText("替代文字"), { target: { value: "   " } });
    fireEvent.click(screen.getByRole("button", { name: "插入" }));
    expect(onInsert).toHaveBeenCalledWith("![图片](http://h/x.png)", true);
  });
});

// An inserted picture stands apart from the text around it, wherever the cursor was.
describe("a picture inserted at the selection", () => {
  const pic = "![图](u)";
  test.each([
    ["第一段文字|", `第一段文字\n\n${pic}|`],
    ["ab|cd", `ab\n\n${pic}|\n\ncd`],
    ["|", `${pic}|`],
    ["x\n|", `x\n\n${pic}|`],
    ["x\n\n|\n\ny", `x\n\n${pic}|\n\ny`],
    ["a[sel]b", `a\n\n${pic}|\n\nb`],
  ])("%j", (before, after) => {
    const from = before.indexOf("|") >= 0 ? before.indexOf("|") : before.indexOf("[");
    const doc = before.replace("|", "").replace("[sel]", "sel");
    const to = before.includes("[sel]") ? from + 3 : from;
    const view = new EditorView({ state: EditorState.create({ doc, selection: { anchor: from, head: to } }) });
    insertAtSelection(view, pic, true);
    const text = view.state.doc.toString();
    const at = view.state.selection.main.head;
    expect(text.slice(0, at) + "|" + text.slice(at)).toBe(after);
  });

  test("a link still goes inline", () => {
    const view = new EditorView({ state: EditorState.create({ doc: "ab", selection: { anchor: 1 } }) });
    insertAtSelection(view, "[l](u)");
    expect(view.state.doc.toString()).toBe("a[l](u)b");
  });
});
