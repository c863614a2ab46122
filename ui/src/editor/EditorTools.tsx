import { useState, type RefObject } from "react";
import type { EditorView } from "@codemirror/view";
import { create } from "zustand";
import { Button, Dialog } from "../components/ui";
import { emitEvent } from "../events";
import { AiImageTask } from "./AiImageTask";
import { FileMenu, type FileOperation } from "./FileMenu";
import { InsertDialog, type InsertTab } from "./InsertDialog";
import { useEditorStore } from "./store";
import { insertAiImage } from "./uploads";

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

// The selected text and the blank-line-delimited paragraph around the cursor.
export function selectionContext(view: EditorView | null): { selection: string; paragraph: string } {
  if (!view) return { selection: "", paragraph: "" };
  const { state } = view;
  const { from, to, head } = state.selection.main;
  const doc = state.doc;
  let first = doc.lineAt(head).number;
  let last = first;
  if (doc.line(first).text.trim() === "") return { selection: state.sliceDoc(from, to), paragraph: "" };
  while (first > 1 && doc.line(first - 1).text.trim() !== "") first--;
  while (last < doc.lines && doc.line(last + 1).text.trim() !== "") last++;
  return { selection: state.sliceDoc(from, to), paragraph: state.sliceDoc(doc.line(first).from, doc.line(last).to) };
}

export function EditorTools({
  view,
  htmlDocument,
  extraOperations,
}: {
  view: RefObject<EditorView | null>;
  htmlDocument: () => Promise<string>;
  extraOperations?: FileOperation[];
}) {
  const insertOpen = useEditorStore((s) => s.isOpenInsertDialog);
  const tab = useInsertTab((s) => s.tab);
  const post = useEditorStore((s) => s.post);
  const [ai, setAi] = useState<{ selection: string; paragraph: string } | null>(null);
  return (
    <>
      <FileMenu htmlDocument={htmlDocument} extraOperations={extraOperations} />
      <Button onClick={() => openInsertDialog("table")}>插入</Button>
      <Button onClick={() => setAi(selectionContext(view.current))}>AI 配图</Button>
      <InsertDialog
        open={insertOpen}
        initialTab={tab}
        onOpenChange={(o) => useEditorStore.getState().toggleInsertDialog(o)}
        onInsert={(text) => insertAtSelection(view.current, text)}
      />
      <Dialog open={ai !== null} onOpenChange={(o) => !o && setAi(null)} title="AI 配图">
        {ai && (
          <AiImageTask
            title={post.title}
            content={post.content}
            selection={ai.selection}
            paragraph={ai.paragraph}
            onInsertBytes={(bytes, alt, ext) => insertAiImage(view.current, bytes, alt, ext)}
            onOpenModelSettings={() => {
              setAi(null);
              void emitEvent("app:navigate", { path: "/settings/llm" });
            }}
          />
        )}
      </Dialog>
    </>
  );
}
