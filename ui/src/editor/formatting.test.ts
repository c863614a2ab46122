import { EditorSelection, EditorState } from "@codemirror/state";
import { EditorView } from "@codemirror/view";
import { applyFormat, FORMATS, outlineOf, shortcutText, syncedScrollTop, type FormatName } from "./formatting";
import { blockPadding, insertBlockAtSelection } from "./view";

function viewWith(doc: string, from: number, to = from): EditorView {
  const parent = document.createElement("div");
  document.body.appendChild(parent);
  return new EditorView({ parent, state: EditorState.create({ doc, selection: EditorSelection.range(from, to) }) });
}

const format = (name: FormatName) => FORMATS.find((f) => f.name === name)!;

function run(name: FormatName, doc: string, from: number, to = from) {
  const view = viewWith(doc, from, to);
  applyFormat(view, format(name));
  const sel = view.state.selection.main;
  const out = { text: view.state.doc.toString(), selected: view.state.sliceDoc(sel.from, sel.to), head: sel.head };
  view.destroy();
  return out;
}

describe("formatting commands", () => {
  it("wraps a selection and leaves the cursor after it", () => {
    expect(run("bold", "a word b", 2, 6)).toEqual({ text: "a **word** b", selected: "", head: 10 });
    expect(run("strike", "x", 0, 1)).toEqual({ text: "~~x~~", selected: "", head: 5 });
  });

  it("inserts the placeholder selected without a selection", () => {
    expect(run("bold", "ab", 1)).toEqual({ text: "a**加粗文字**b", selected: "加粗文字", head: 7 });
    expect(run("code", "", 0)).toMatchObject({ text: "`code`", selected: "code" });
  });

  it("puts a link's cursor before its closing parenthesis", () => {
    expect(run("link", "", 0)).toMatchObject({ text: "[链接文本](https://)", selected: "链接文本" });
    const r = run("link", "see it", 4, 6);
    expect(r.text).toBe("see [it](https://)");
    expect(r.head).toBe(r.text.length - 1);
  });

  it("names shortcuts per system", () => {
    expect(shortcutText("Mod-b", false)).toBe("Ctrl+B");
    expect(shortcutText("Mod-b", true)).toBe("⌘B");
    expect(shortcutText("Alt-Shift-f", false)).toBe("Alt+Shift+F");
    expect(shortcutText("Alt-Shift-f", true)).toBe("⌥⇧F");
  });
});

describe("outline", () => {
  it("lists one to six marks followed by a blank and text, code blocks included", () => {
    const text = ["# 一", "####### 七", "## 二 ", "#no", "```", "### 代码里", "```", "###### 六"].join("\n");
    expect(outlineOf(text)).toEqual([
      { level: 1, title: "一", line: 1 },
      { level: 2, title: "二", line: 3 },
      { level: 3, title: "代码里", line: 6 },
      { level: 6, title: "六", line: 8 },
    ]);
  });
});

describe("scroll sync", () => {
  it("moves the other pane to the same fraction", () => {
    expect(syncedScrollTop({ scrollTop: 50, scrollHeight: 300, clientHeight: 100 }, { scrollHeight: 1100, clientHeight: 100 })).toBe(250);
    expect(syncedScrollTop({ scrollTop: 0, scrollHeight: 100, clientHeight: 100 }, { scrollHeight: 500, clientHeight: 100 })).toBe(0);
  });
});

describe("block insertion", () => {
  it("adds only the blank lines the neighbours lack", () => {
    expect(blockPadding("", 0)).toEqual({ before: "", after: "" });
    expect(blockPadding("a\nb", 1)).toEqual({ before: "\n\n", after: "\n" });
    expect(blockPadding("a\n\nb", 3)).toEqual({ before: "", after: "\n\n" });
    expect(blockPadding("a\n\n\n\nb", 3)).toEqual({ before: "", after: "" });
  });

  it("inserts at the end of a selection without replacing it", () => {
    const view = viewWith("keep this", 0, 4);
    insertBlockAtSelection(view, "> q");
    expect(view.state.doc.toString()).toBe("keep> q this");
    expect(view.state.selection.main.head).toBe(7);
    view.destroy();
  });
});
