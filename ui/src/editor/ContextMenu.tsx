import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { ConfirmDialog } from "./ConfirmDialog";
import { useEditorStore } from "./store";
import { useEditorUi } from "./ui";
import { openInsertDialog } from "./EditorTools";
import type { InsertTab } from "./InsertDialog";
import { FORMAT_MARKDOWN_KEY, shortcutText } from "./formatting";
import { formatArticle } from "./prettify";
import css from "../pages/editor/editor.module.css";

export const MENU_WIDTH = 224;
const MARGIN = 8;

// The document actions the file menu provides; an item without one is shown disabled.
export interface DocumentActions {
  importMarkdown?(): void;
  importDocument?(): void;
  exportDocument?(): void;
}

type Item =
  | { kind: "separator" }
  | { kind: "item"; label: string; run?: () => void; title?: string; hint?: string };

export function EditorContextMenu({
  at,
  onClose,
  documents = {},
}: {
  at: { x: number; y: number } | null;
  onClose(): void;
  documents?: DocumentActions;
}) {
  const [asking, setAsking] = useState(false);
  const menu = useRef<HTMLDivElement>(null);
  const [pos, setPos] = useState(at);

  useLayoutEffect(() => {
    if (!at) return setPos(null);
    const h = menu.current?.offsetHeight ?? 0;
    setPos({
      x: Math.max(MARGIN, Math.min(at.x, window.innerWidth - MENU_WIDTH - MARGIN)),
      y: Math.max(MARGIN, Math.min(at.y, window.innerHeight - h - MARGIN)),
    });
  }, [at]);

  useEffect(() => {
    if (!at) return;
    const outside = (e: Event) => {
      if (!menu.current?.contains(e.target as Node)) onClose();
    };
    const key = (e: KeyboardEvent) => e.key === "Escape" && onClose();
    const close = () => onClose();
    window.addEventListener("pointerdown", outside, true);
    window.addEventListener("keydown", key);
    window.addEventListener("resize", close);
    window.addEventListener("scroll", close, true);
    return () => {
      window.removeEventListener("pointerdown", outside, true);
      window.removeEventListener("keydown", key);
      window.removeEventListener("resize", close);
      window.removeEventListener("scroll", close, true);
    };
  }, [at, onClose]);

  const insertAt = (tab: InsertTab) => () => openInsertDialog(tab);
  const items: Item[] = [
    { kind: "item", label: "AI 为此段配图", run: () => useEditorUi.getState().openAssistant("image") },
    { kind: "separator" },
    { kind: "item", label: "上传图片", run: insertAt("image") },
    { kind: "item", label: "插入表格", run: insertAt("table") },
    { kind: "item", label: "插入链接", run: insertAt("link") },
    { kind: "item", label: "恢复默认样式", run: () => setAsking(true) },
    { kind: "separator" },
    { kind: "item", label: "导入 .md", run: documents.importMarkdown },
    {
      kind: "item",
      label: "导入文档（docx 等）",
      run: documents.importDocument,
      title: "支持导入 .docx/.html|.htm/.rst/.wiki|.mediawiki 转换为 markdown",
    },
    {
      kind: "item",
      label: "导出文档（docx 等）",
      run: documents.exportDocument,
      title: "支持将 markdown 导出为 .docx/.html|.htm/.rst/.wiki|.mediawiki",
    },
    {
      kind: "item",
      label: "格式化",
      hint: shortcutText(FORMAT_MARKDOWN_KEY),
      run: () => void formatArticle(useEditorStore.getState),
    },
  ];

  return (
    <>
      {at && (
        <div
          ref={menu}
          role="menu"
          aria-label="编辑器菜单"
          className={css.menu}
          style={{ left: (pos ?? at).x, top: (pos ?? at).y, width: MENU_WIDTH }}
        >
          {items.map((item, i) =>
            item.kind === "separator" ? (
              <hr key={i} className={css.menuSeparator} />
            ) : (
              <button
                key={item.label}
                type="button"
                role="menuitem"
                title={item.title}
                disabled={!item.run}
                onClick={() => {
                  if (!item.run) return;
                  onClose();
                  item.run();
                }}
              >
                <span>{item.label}</span>
                {item.hint && <span className={css.menuHint}>{item.hint}</span>}
              </button>
            ),
          )}
        </div>
      )}
      <ConfirmDialog
        open={asking}
        title="恢复默认样式"
        description="将重置主题、字号、字体、主色、代码块主题与自定义 CSS。文章内容不受影响。"
        confirmLabel="确认重置"
        variant="danger"
        onCancel={() => setAsking(false)}
        onConfirm={() => {
          useEditorStore.getState().resetStyle();
          setAsking(false);
        }}
      />
    </>
  );
}
