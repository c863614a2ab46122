import { EditorSelection } from "@codemirror/state";
import { EditorView } from "@codemirror/view";
import { useEditorStore } from "./store";
import { outlineOf, type OutlineEntry } from "./formatting";
import { getEditorView } from "./view";
import css from "../pages/editor/editor.module.css";

// The entry list shown may lag the pane by a typing pause: the heading is found again in the
// pane's text as the same title at the same count among its namesakes.
function lineNow(entries: OutlineEntry[], index: number): number {
  const entry = entries[index];
  const nth = entries.slice(0, index).filter((e) => e.title === entry.title).length;
  useEditorStore.getState().flushSource();
  const now = outlineOf(useEditorStore.getState().post.content).filter((e) => e.title === entry.title);
  return (now[nth] ?? now[now.length - 1] ?? entry).line;
}

function jumpTo(line: number) {
  const view = getEditorView();
  if (!view || line > view.state.doc.lines) return;
  const pos = view.state.doc.line(line).from;
  view.dispatch({
    selection: EditorSelection.cursor(pos),
    effects: EditorView.scrollIntoView(pos, { y: "center" }),
  });
  view.focus();
}

export function Outline() {
  const content = useEditorStore((s) => s.post.content);
  const entries = outlineOf(content);
  return (
    <nav className={css.outline} aria-label="目录">
      <strong>{`目录 (${entries.length})`}</strong>
      {entries.length === 0 ? (
        <div className={css.outlineEmpty}>
          <p>暂无目录</p>
          <p>在文章中使用 # 标题语法来生成目录</p>
        </div>
      ) : (
        entries.map((e, i) => (
          <button
            key={`${e.line}`}
            type="button"
            style={{ paddingLeft: 8 + 12 * (e.level - 1) }}
            onClick={() => jumpTo(lineNow(entries, i))}
          >
            {e.title}
          </button>
        ))
      )}
    </nav>
  );
}
