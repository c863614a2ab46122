import { useEffect, useRef, useState, type PointerEvent as ReactPointerEvent, type RefObject } from "react";
import { SourceEditor } from "../../editor/SourceEditor";
import { CssPanel } from "../../editor/CssPanel";
import { Button, Dialog } from "../../components/ui";
import { useEditorStore } from "../../editor/store";
import { usePreview } from "../../editor/usePreview";
import { handleImagePaste, rewriteStoredImagePorts } from "../../editor/uploads";
import { EditorView } from "@codemirror/view";
import { EditorTools, openInsertDialog } from "../../editor/EditorTools";
import { contextMenuOperations } from "../../editor/FileMenu";
import { useMermaid } from "../../editor/mermaid";
import {
  CODE_THEME_OPTIONS,
  COLOR_OPTIONS,
  FONT_OPTIONS,
  FONT_SIZE_OPTIONS,
  THEME_OPTIONS,
  type ThemeName,
} from "../../editor/theme";
import "katex/dist/katex.min.css";
import css from "./editor.module.css";

function OptionSelect({
  label,
  value,
  options,
  onChange,
}: {
  label: string;
  value: string;
  options: { label: string; value: string }[];
  onChange(v: string): void;
}) {
  return (
    <select aria-label={label} value={value} onChange={(e) => onChange(e.target.value)}>
      {options.map((o) => (
        <option key={o.label} value={o.value}>
          {o.label}
        </option>
      ))}
    </select>
  );
}

function StyleToolbar() {
  const s = useEditorStore();
  return (
    <div className={css.toolbar} role="toolbar" aria-label="样式">
      <OptionSelect label="主题" value={s.theme} options={THEME_OPTIONS} onChange={(v) => s.setTheme(v as ThemeName)} />
      <OptionSelect label="字体" value={s.fontFamily} options={FONT_OPTIONS} onChange={s.setFontFamily} />
      <OptionSelect label="字号" value={s.fontSize} options={FONT_SIZE_OPTIONS} onChange={s.setFontSize} />
      <OptionSelect label="代码块主题" value={s.codeBlockTheme} options={CODE_THEME_OPTIONS} onChange={s.setCodeBlockTheme} />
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

// Dragging the divider sets the source pane's share of the width; the store keeps it in range.
function SplitHandle({ panes }: { panes: RefObject<HTMLDivElement | null> }) {
  const start = (e: ReactPointerEvent) => {
    e.preventDefault();
    const move = (ev: PointerEvent) => {
      const box = panes.current?.getBoundingClientRect();
      if (box && box.width > 0) useEditorStore.getState().setSplitRatio((ev.clientX - box.left) / box.width);
    };
    const end = () => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", end);
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", end);
  };
  return <div role="separator" aria-orientation="vertical" className={css.handle} onPointerDown={start} />;
}

// The editor's context menu: image upload, imports and exports, and the style reset.
function StyleResetMenu({ at, onClose }: { at: { x: number; y: number } | null; onClose(): void }) {
  const [asking, setAsking] = useState(false);
  return (
    <>
      {at && (
        <div role="menu" className={css.menu} style={{ left: at.x, top: at.y }} onMouseLeave={onClose}>
          <button
            type="button"
            role="menuitem"
            onClick={() => {
              onClose();
              openInsertDialog("image");
            }}
          >
            上传图片
          </button>
          {contextMenuOperations(htmlDocument).map((op) => (
            <button
              key={op.label}
              type="button"
              role="menuitem"
              onClick={() => {
                onClose();
                void op.run();
              }}
            >
              {op.label}
            </button>
          ))}
          <button
            type="button"
            role="menuitem"
            onClick={() => {
              onClose();
              setAsking(true);
            }}
          >
            恢复默认样式
          </button>
        </div>
      )}
      <Dialog
        open={asking}
        onOpenChange={setAsking}
        title="恢复默认样式"
        description="将重置主题、字号、字体、主色、代码块主题与自定义 CSS。文章内容不受影响。"
      >
        <div style={{ display: "flex", justifyContent: "flex-end", gap: 8 }}>
          <Button variant="ghost" onClick={() => setAsking(false)}>
            取消
          </Button>
          <Button
            variant="danger"
            onClick={() => {
              useEditorStore.getState().resetStyle();
              setAsking(false);
            }}
          >
            确认重置
          </Button>
        </div>
      </Dialog>
    </>
  );
}

// The exported page until the styled document export replaces it.
const htmlDocument = async () =>
  `<!doctype html><html lang="zh-CN"><head><meta charset="utf-8"></head><body>${useEditorStore.getState().output}</body></html>`;

const pasteImages = EditorView.domEventHandlers({ paste: (event, view) => handleImagePaste(view, event) });

// The source pane and its styled preview side by side.
export function MarkdownEditor() {
  usePreview();
  const content = useEditorStore((s) => s.post.content);
  const updatePost = useEditorStore((s) => s.updatePost);
  const output = useEditorStore((s) => s.output);
  const splitRatio = useEditorStore((s) => s.splitRatio);
  const cssOpen = useEditorStore((s) => s.isOpenRightSlider);
  const synced = useRef(false);
  const panes = useRef<HTMLDivElement>(null);
  const [menuAt, setMenuAt] = useState<{ x: number; y: number } | null>(null);
  const view = useRef<EditorView | null>(null);
  const page = useRef<HTMLDivElement>(null);
  useMermaid(page, output);
  useEffect(() => {
    if (synced.current) return;
    synced.current = true;
    void useEditorStore.getState().syncCustomCssFromRemote();
    void rewriteStoredImagePorts();
  }, []);
  return (
    <div
      className={css.editor}
      onContextMenu={(e) => {
        e.preventDefault();
        setMenuAt({ x: e.clientX, y: e.clientY });
      }}
    >
      <div className={css.toolbar}>
        <EditorTools view={view} htmlDocument={htmlDocument} />
      </div>
      <StyleToolbar />
      <div className={css.panes} ref={panes}>
        <div className={css.source} style={{ flexBasis: `${splitRatio * 100}%` }}>
          <SourceEditor
            value={content}
            onChange={updatePost}
            extensions={[pasteImages]}
            onView={(v) => (view.current = v)}
          />
        </div>
        <SplitHandle panes={panes} />
        <div className={`${css.preview} preview-wrapper`} data-testid="preview">
          {/* The renderer's output is sanitised before it reaches the store. */}
          <div className={css.page} ref={page} dangerouslySetInnerHTML={{ __html: output }} />
        </div>
        {cssOpen && <CssPanel />}
      </div>
      <StyleResetMenu at={menuAt} onClose={() => setMenuAt(null)} />
    </div>
  );
}

export default function EditorPage() {
  return <MarkdownEditor />;
}
