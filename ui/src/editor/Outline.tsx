import { EditorSelection } from "@codemirror/state";
import { EditorView } from "@codemirror/view";
import { useEditorStore } from "./store";
import { outlineOf } from "./formatting";
import { getEditorView } from "./view";
import css from "../pages/editor/editor.module.css";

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
        entries.map((e) => (
          <button
            key={`${e.line}`}
            type="button"
            style={{ paddingLeft: 8 + 12 * (e.level - 1) }}
            onClick={() => jumpTo(e.line)}
          >
            {e.title}
          </button>
        ))
      )}
    </nav>
  );
}
