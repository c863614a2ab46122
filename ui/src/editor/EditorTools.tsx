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

export function insertAtSelection(view: EditorView | null, text: string): void {
  if (!view) {
    const s = useEditorStore.getState();
    s.updatePost(s.post.content + text);
    return;
  }
  view.dispatch(view.state.replaceSelection(text));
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
        onInsert={(text) => insertAtSelection(view.current, text)}
      />
    </>
  );
}
