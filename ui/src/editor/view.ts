// The Markdown source pane's view, for the parts of the editor that act on its text and selection
// (toolbar, outline, context menu, dialogs, the assistant). One editor is shown per web view.
import { EditorSelection } from "@codemirror/state";
import type { EditorView } from "@codemirror/view";

let current: EditorView | null = null;
const watchers = new Set<(v: EditorView | null) => void>();

export function setEditorView(view: EditorView | null): void {
  current = view;
  for (const w of watchers) w(view);
  noteViewUpdate();
}

export function getEditorView(): EditorView | null {
  return current;
}

// Bumped on every change of the pane's text or selection, for readers outside the pane.
let revision = 0;
const revisionWatchers = new Set<() => void>();

export function noteViewUpdate(): void {
  revision++;
  for (const w of revisionWatchers) w();
}

export function subscribeViewUpdates(fn: () => void): () => void {
  revisionWatchers.add(fn);
  return () => revisionWatchers.delete(fn);
}

export const viewRevision = () => revision;

export function watchEditorView(fn: (v: EditorView | null) => void): () => void {
  watchers.add(fn);
  return () => watchers.delete(fn);
}

// Puts text in, leaves the cursor after it, shows it and gives the pane the focus.
export function insertText(view: EditorView, from: number, to: number, text: string, cursor = text.length): void {
  view.dispatch({
    changes: { from, to, insert: text },
    selection: EditorSelection.cursor(from + cursor),
    scrollIntoView: true,
    userEvent: "input",
  });
  view.focus();
}

// The blank lines a block needs before and after `pos` so it stands apart from its neighbours.
export function blockPadding(doc: string, pos: number): { before: string; after: string } {
  const head = doc.slice(0, pos);
  const tail = doc.slice(pos);
  const before = head === "" || head.endsWith("\n\n") ? "" : head.endsWith("\n") ? "\n" : "\n\n";
  const after = tail === "" || tail.startsWith("\n\n") ? "" : tail.startsWith("\n") ? "\n" : "\n\n";
  return { before, after };
}

// A block at the end of the selection; an empty selection gets blank lines around it as needed.
export function insertBlockAtSelection(view: EditorView, block: string): void {
  const sel = view.state.selection.main;
  const pos = sel.to;
  const pad = sel.empty ? blockPadding(view.state.doc.toString(), pos) : { before: "", after: "" };
  insertText(view, pos, pos, pad.before + block + pad.after, pad.before.length + block.length);
}
