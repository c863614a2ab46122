import { useEffect, useRef } from "react";
import { SourceEditor } from "../../editor/SourceEditor";
import { CssPanel } from "../../editor/CssPanel";
import { useEditorStore } from "../../editor/store";
import { usePreview } from "../../editor/usePreview";
import {
  CODE_THEME_OPTIONS,
  COLOR_OPTIONS,
  FONT_OPTIONS,
  FONT_SIZE_OPTIONS,
  THEME_OPTIONS,
  type ThemeName,
} from "../../editor/theme";
import css from "./editor.module.css";

function StyleToolbar() {
  const s = useEditorStore();
  return (
    <div className={css.toolbar} role="toolbar" aria-label="样式">
      <select aria-label="主题" value={s.theme} onChange={(e) => s.setTheme(e.target.value as ThemeName)}>
        {THEME_OPTIONS.map((o) => (
          <option key={o.value} value={o.value}>
            {o.label}
          </option>
        ))}
      </select>
      <select aria-label="字体" value={s.fontFamily} onChange={(e) => s.setFontFamily(e.target.value)}>
        {FONT_OPTIONS.map((o) => (
          <option key={o.label} value={o.value}>
            {o.label}
          </option>
        ))}
      </select>
      <select aria-label="字号" value={s.fontSize} onChange={(e) => s.setFontSize(e.target.value)}>
        {FONT_SIZE_OPTIONS.map((o) => (
          <option key={o.value} value={o.value}>
            {o.label}
          </option>
        ))}
      </select>
      <select aria-label="代码块主题" value={s.codeBlockTheme} onChange={(e) => s.setCodeBlockTheme(e.target.value)}>
        {CODE_THEME_OPTIONS.map((o) => (
          <option key={o.value} value={o.value}>
            {o.label}
          </option>
        ))}
      </select>
      <button type="button" aria-pressed={s.isOpenRightSlider} onClick={s.toggleRightSlider}>
        CSS 自定义
      </button>
      <span className={css.palette} role="group" aria-label="主题主色">
        {COLOR_OPTIONS.map((o) => (
          <button
            key={o.value}
            type="button"
            title={o.label}
            aria-label={o.label}
            aria-pressed={s.primaryColor === o.value}
            className={css.swatch}
            style={{ background: o.value }}
            onClick={() => s.setPrimaryColor(o.value)}
          />
        ))}
      </span>
    </div>
  );
}

// The source pane and its styled preview side by side.
export function MarkdownEditor() {
  usePreview();
  const content = useEditorStore((s) => s.post.content);
  const updatePost = useEditorStore((s) => s.updatePost);
  const output = useEditorStore((s) => s.output);
  const splitRatio = useEditorStore((s) => s.splitRatio);
  const cssOpen = useEditorStore((s) => s.isOpenRightSlider);
  const synced = useRef(false);
  useEffect(() => {
    if (synced.current) return;
    synced.current = true;
    void useEditorStore.getState().syncCustomCssFromRemote();
  }, []);
  return (
    <div className={css.editor}>
      <StyleToolbar />
      <div className={css.panes}>
        <div className={css.source} style={{ flexBasis: `${splitRatio * 100}%` }}>
          <SourceEditor value={content} onChange={updatePost} />
        </div>
        <div className={`${css.preview} preview-wrapper`} data-testid="preview">
          {/* The renderer's output is sanitised before it reaches the store. */}
          <div className={css.page} dangerouslySetInnerHTML={{ __html: output }} />
        </div>
        {cssOpen && <CssPanel />}
      </div>
    </div>
  );
}

export default function EditorPage() {
  return <MarkdownEditor />;
}
