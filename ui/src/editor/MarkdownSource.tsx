import { useEffect, useRef, useSyncExternalStore, type RefObject } from "react";
import { Compartment, EditorState, type Extension } from "@codemirror/state";
import {
  drawSelection,
  EditorView,
  highlightActiveLine,
  highlightActiveLineGutter,
  keymap,
  lineNumbers,
} from "@codemirror/view";
import { defaultKeymap, history, historyKeymap, indentWithTab } from "@codemirror/commands";
import { markdown } from "@codemirror/lang-markdown";
import {
  bracketMatching,
  defaultHighlightStyle,
  foldGutter,
  foldKeymap,
  indentOnInput,
  syntaxHighlighting,
} from "@codemirror/language";
import { closeBrackets, closeBracketsKeymap } from "@codemirror/autocomplete";
import { oneDark } from "@codemirror/theme-one-dark";
import { useEditorStore } from "./store";
import { applyFormat, FORMATS } from "./formatting";
import { noteViewUpdate, setEditorView } from "./view";
import { useSettingsStore } from "../stores/settings";

export const SOURCE_WRITE_MS = 300;
export const SOURCE_FONT = "'Sora', 'PingFang SC', 'Hiragino Sans GB', 'Microsoft YaHei', system-ui, sans-serif";

const DARK_QUERY = "(prefers-color-scheme: dark)";
const darkMedia = () => (typeof window.matchMedia === "function" ? window.matchMedia(DARK_QUERY) : null);

function subscribeDark(onChange: () => void): () => void {
  const media = darkMedia();
  media?.addEventListener("change", onChange);
  return () => media?.removeEventListener("change", onChange);
}

// Follows the application theme and, for "system", the desktop's preference as it changes.
function usePrefersDark(): boolean {
  const theme = useSettingsStore((s) => s.theme);
  const systemDark = useSyncExternalStore(subscribeDark, () => darkMedia()?.matches ?? false);
  return theme === "dark" || (theme === "system" && systemDark);
}

function look(fontSize: string): Extension {
  return EditorView.theme({
    "&": { height: "100%", fontSize },
    ".cm-scroller": { fontFamily: SOURCE_FONT, lineHeight: "1.65" },
    ".cm-content": { padding: "12px 0" },
    ".cm-gutters": { backgroundColor: "transparent", border: "none" },
  });
}

// The Markdown source pane. Typing reaches the store after a pause; text set from elsewhere (an
// import, an AI result, a loaded article) replaces the pane's text.
export function MarkdownSource({
  extensions = [],
  scrollRef,
}: {
  extensions?: Extension[];
  scrollRef?: RefObject<HTMLElement | null>;
}) {
  const host = useRef<HTMLDivElement>(null);
  const view = useRef<EditorView | null>(null);
  const lastText = useRef("");
  const fontSize = useEditorStore((s) => s.fontSize);
  const content = useEditorStore((s) => s.post.content);
  const dark = usePrefersDark();
  const looks = useRef(new Compartment());
  const scheme = useRef(new Compartment());

  useEffect(() => {
    let pending: ReturnType<typeof setTimeout> | undefined;
    // The pane's text is read out when it is written, not on every keystroke: a long article's
    // copy costs milliseconds each time.
    let waiting = false;
    const write = () => {
      clearTimeout(pending);
      if (!waiting) return;
      waiting = false;
      const text = view.current!.state.doc.toString();
      lastText.current = text;
      useEditorStore.getState().updatePost(text);
    };
    useEditorStore.getState().setSourceFlush(write);
    const initial = useEditorStore.getState().post.content;
    lastText.current = initial;
    const v = new EditorView({
      parent: host.current!,
      state: EditorState.create({
        doc: initial,
        extensions: [
          lineNumbers(),
          highlightActiveLineGutter(),
          highlightActiveLine(),
          foldGutter(),
          drawSelection(),
          history(),
          indentOnInput(),
          bracketMatching(),
          closeBrackets(),
          markdown(),
          syntaxHighlighting(defaultHighlightStyle, { fallback: true }),
          EditorView.lineWrapping,
          keymap.of([
            ...FORMATS.map((f) => ({ key: f.key, run: (view: EditorView) => applyFormat(view, f), preventDefault: true })),
            ...closeBracketsKeymap,
            ...defaultKeymap,
            ...historyKeymap,
            ...foldKeymap,
            indentWithTab,
          ]),
          looks.current.of(look(useEditorStore.getState().fontSize)),
          scheme.current.of([]),
          ...extensions,
          EditorView.updateListener.of((u) => {
            if (u.docChanged || u.selectionSet) noteViewUpdate();
            if (!u.docChanged) return;
            waiting = true;
            clearTimeout(pending);
            pending = setTimeout(write, SOURCE_WRITE_MS);
          }),
        ],
      }),
    });
    view.current = v;
    if (scrollRef) (scrollRef as { current: HTMLElement | null }).current = v.scrollDOM;
    setEditorView(v);
    return () => {
      // A write still waiting is dropped with the pane.
      clearTimeout(pending);
      useEditorStore.getState().setSourceFlush(null);
      setEditorView(null);
      v.destroy();
    };
    // The view is made once; later values arrive through the effects below.
  }, []);

  useEffect(() => {
    const v = view.current;
    if (!v || content === lastText.current || content === v.state.doc.toString()) return;
    lastText.current = content;
    v.dispatch({ changes: { from: 0, to: v.state.doc.length, insert: content } });
  }, [content]);

  useEffect(() => {
    view.current?.dispatch({ effects: looks.current.reconfigure(look(fontSize)) });
  }, [fontSize]);

  useEffect(() => {
    view.current?.dispatch({ effects: scheme.current.reconfigure(dark ? oneDark : []) });
  }, [dark]);

  return <div ref={host} data-testid="source-editor" style={{ height: "100%", overflow: "hidden" }} />;
}
