import type { RefObject } from "react";
import type { EditorView } from "@codemirror/view";
import { create } from "zustand";
import { FileMenu } from "./FileMenu";
import { InsertDialog, type InsertTab } from "./InsertDialog";
import { useEditorStore } from "./store";

const useInsertTab = create<{ tab: InsertTab }>()(() => ({ tab: "table" }));

// Also used by the context menu's "上传图片".
export function openInsertDialog(tab: InsertTab = "table"): void {
  useInsertTab.setState({ tab });
  useEditorStore.getState().toggleInsertDialog(true);
}

// `text` set apart from what stands before and after it by a blank line, as a block of its own.
export function asBlock(before: string, after: string, text: string): string {
  const lead = before === "" || before.endsWith("\n\n") ? "" : before.endsWith("\n") ? "\n" : "\n\n";
  const trail = after === "" || after.startsWith("\n\n") ? "" : after.startsWith("\n") ? "\n" : "\n\n";
  return lead + text + trail;
}

// `block`: the text is a block (a picture) and must not join the line of the text around it.
export function insertAtSelection(view: EditorView | null, text: string, block = false): void {
  if (!view) {
    const s = useEditorStore.getState();
    s.updatePost(s.post.content + (block ? asBlock(s.post.content, "", text) : text));
    return;
  }
  if (!block) {
    view.dispatch(view.state.replaceSelection(text));
  } else {
    const { from, to } = view.state.selection.main;
    const doc = view.state.doc;
    // Two characters each side tell whether a blank line stands there already.
    const insert = asBlock(doc.sliceString(Math.max(0, from - 2), from), doc.sliceString(to, to + 2), text);
    const end = from + insert.trimEnd().length;
    view.dispatch({ changes: { from, to, insert }, selection: { anchor: end } });
  }
  view.focus();
}

// The file menu and the insert dialog that the top bar opens.
export function EditorTools({ view, htmlDocument }: { view: RefObject<EditorView | null>; htmlDocument: () => Promise<string> }) {
  const insertOpen = useEditorStore((s) => s.isOpenInsertDialog);
  const tab = useInsertTab((s) => s.tab);
  return (
    <>
      <FileMenu htmlDocument={htmlDocument} />
      <InsertDialog
        open={insertOpen}
        initialTab={tab}
        onOpenChange={(o) => useEditorStore.getState().toggleInsertDialog(o)}
        onInsert={(text, block) => insertAtSelection(view.current, text, block)}
      />
    </>
  );
}
