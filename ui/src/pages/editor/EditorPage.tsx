import { useCallback, useEffect, useLayoutEffect, useRef, useState, type PointerEvent as ReactPointerEvent, type ReactNode, type RefObject } from "react";
import { MarkdownSource } from "../../editor/MarkdownSource";
import { CssPanel } from "../../editor/CssPanel";
import { TopBar } from "../../editor/TopBar";
import { Outline } from "../../editor/Outline";
import { EditorContextMenu, type DocumentActions } from "../../editor/ContextMenu";
import { useEditorStore } from "../../editor/store";
import { usePreview } from "../../editor/usePreview";
import { SPLIT_SYNC_PAUSE_MS, syncedScrollTop } from "../../editor/formatting";
import { formatArticle } from "../../editor/prettify";
import { handleImagePaste, rewriteStoredImagePorts } from "../../editor/uploads";
import { EditorTools } from "../../editor/EditorTools";
import { contextMenuOperations } from "../../editor/FileMenu";
import { drawDiagrams, MERMAID_SELECTOR, useMermaid } from "../../editor/mermaid";
import { buildHtmlDocument, findPreviewElement } from "../../editor/export";
import { getEditorView } from "../../editor/view";
import { flushedRender } from "../../editor/rendered";
import { BlockPreview } from "../../editor/previewBlocks";
import { EditorView } from "@codemirror/view";
import { refreshLlmConfigured } from "../../kb";
import { openNewArticle } from "../../frame/content";
import { Button } from "../../components/ui";
import { AssistantPanel, AssistantToggle } from "../../editor/assistant/AssistantPanel";
import "katex/dist/katex.min.css";
import css from "./editor.module.css";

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
  return (
    <div
      role="separator"
      aria-orientation="vertical"
      aria-label="调整分屏宽度"
      className={css.handle}
      onPointerDown={start}
    />
  );
}

// Each pane follows the other to the same fraction of its height; the follower ignores its own
// scroll events for a moment, so the two do not drive each other.
function useScrollSync(a: RefObject<HTMLElement | null>, b: RefObject<HTMLElement | null>) {
  useEffect(() => {
    const left = a.current;
    const right = b.current;
    if (!left || !right) return;
    const quietUntil = new Map<HTMLElement, number>();
    const follow = (from: HTMLElement, to: HTMLElement) => () => {
      if ((quietUntil.get(from) ?? 0) > performance.now()) return;
      quietUntil.set(to, performance.now() + SPLIT_SYNC_PAUSE_MS);
      to.scrollTop = syncedScrollTop(from, to);
    };
    const onLeft = follow(left, right);
    const onRight = follow(right, left);
    left.addEventListener("scroll", onLeft);
    right.addEventListener("scroll", onRight);
    return () => {
      left.removeEventListener("scroll", onLeft);
      right.removeEventListener("scroll", onRight);
    };
  }, [a, b]);
}

// The preview's HTML: short articles set whole, long ones a chunk at a time (the store's `output`
// of a long one is empty: its blocks are the rendering).
function usePreviewElement(page: RefObject<HTMLDivElement | null>, output: string) {
  const blocks = useEditorStore((s) => s.outputBlocks);
  const shower = useRef<BlockPreview | null>(null);
  useLayoutEffect(() => {
    const el = page.current;
    if (!el) return;
    shower.current ??= new BlockPreview(el, (chunk) => {
      if (chunk.querySelector(MERMAID_SELECTOR)) drawDiagrams(() => (chunk.isConnected ? chunk : null));
    });
    if (blocks) void shower.current.show(blocks);
    else shower.current.showHtml(output);
  }, [page, blocks, output]);
}

// The exported page: the styled preview of the pane's text with the custom CSS and the code theme.
const htmlDocument = async () => {
  const { html } = await flushedRender();
  const s = useEditorStore.getState();
  return buildHtmlDocument({
    preview: findPreviewElement(),
    output: html,
    customCss: s.customCss,
    primaryColor: s.primaryColor,
    title: s.post.title,
    codeBlockTheme: s.codeBlockTheme,
  });
};

const pasteImages = EditorView.domEventHandlers({ paste: (event, view) => handleImagePaste(view, event) });
const viewRef = {
  get current() {
    return getEditorView();
  },
};

const byLabel = (label: string) => contextMenuOperations(htmlDocument).find((o) => o.label === label)!;
const defaultDocuments: DocumentActions = {
  importMarkdown: () => void byLabel("导入 .md").run(),
  importDocument: () => void byLabel("导入文档（docx 等）").run(),
  exportDocument: () => void byLabel("导出文档（docx 等）").run(),
};

export interface MarkdownEditorProps {
  // The file menu of the top bar and the document items of the context menu.
  fileMenu?: ReactNode;
  documents?: DocumentActions;
  // Source-pane extensions of other editor features (paste handling and the like).
  sourceExtensions?: Parameters<typeof MarkdownSource>[0]["extensions"];
  children?: ReactNode;
}

// The source pane and its styled preview side by side.
export function MarkdownEditor({
  fileMenu = <EditorTools view={viewRef} htmlDocument={htmlDocument} />,
  documents = defaultDocuments,
  sourceExtensions = [pasteImages],
  children,
}: MarkdownEditorProps) {
  usePreview();
  const output = useEditorStore((s) => s.output);
  const splitRatio = useEditorStore((s) => s.splitRatio);
  const cssOpen = useEditorStore((s) => s.isOpenRightSlider);
  const tocOpen = useEditorStore((s) => s.isOpenTocSlider);
  const mounted = useRef(false);
  const panes = useRef<HTMLDivElement>(null);
  const sourceScroll = useRef<HTMLElement | null>(null);
  const previewScroll = useRef<HTMLDivElement>(null);
  const page = useRef<HTMLDivElement>(null);
  usePreviewElement(page, output);
  useMermaid(page, output);
  const [menuAt, setMenuAt] = useState<{ x: number; y: number } | null>(null);
  const closeMenu = useCallback(() => setMenuAt(null), []);
  useScrollSync(sourceScroll, previewScroll);

  useEffect(() => {
    if (mounted.current) return;
    mounted.current = true;
    void refreshLlmConfigured();
    void useEditorStore.getState().syncCustomCssFromRemote();
    void rewriteStoredImagePorts();
  }, []);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.altKey && e.shiftKey && !e.ctrlKey && !e.metaKey && e.code === "KeyF") {
        e.preventDefault();
        void formatArticle(useEditorStore.getState);
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  return (
    <div className={css.editor}>
      <TopBar fileMenu={fileMenu} />
      <div className={css.body}>
        {tocOpen && <Outline />}
        <div className={css.panes} ref={panes}>
          <div
            className={css.source}
            style={{ flexBasis: `${splitRatio * 100}%` }}
            onContextMenu={(e) => {
              e.preventDefault();
              setMenuAt({ x: e.clientX, y: e.clientY });
            }}
          >
            <MarkdownSource extensions={sourceExtensions} scrollRef={sourceScroll} />
            <AssistantToggle />
            {children}
          </div>
          <SplitHandle panes={panes} />
          <div className={`${css.preview} preview-wrapper`} data-testid="preview" ref={previewScroll}>
            {/* Inert: the renderer escapes the text it writes itself and sanitises the rest (render()). */}
            <div className={css.page} ref={page} data-editor-preview="true" />
          </div>
        </div>
        {cssOpen && <CssPanel />}
        <AssistantPanel />
      </div>
      <EditorContextMenu at={menuAt} onClose={closeMenu} documents={documents} />
    </div>
  );
}

// The main window's editor saves nothing: it says so and leads to the window that does.
export default function EditorPage() {
  return (
    <div className={css.mainPage}>
      <div className={css.notice} role="note">
        <span>此页面的内容不会保存为文章。写文章请在文章编辑器中进行，那里可以保存到内容库。</span>
        <Button variant="primary" onClick={openNewArticle}>
          新建文章
        </Button>
      </div>
      <MarkdownEditor />
    </div>
  );
}
