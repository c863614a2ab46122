// Formatting commands of the source pane, its outline, and the texts that name shortcuts.
import { EditorSelection } from "@codemirror/state";
import type { EditorView } from "@codemirror/view";

export type FormatName = "bold" | "italic" | "strike" | "code" | "link";

export interface Format {
  name: FormatName;
  label: string;
  key: string;
  before: string;
  after: string;
  placeholder: string;
}

export const FORMATS: Format[] = [
  { name: "bold", label: "加粗", key: "Mod-b", before: "**", after: "**", placeholder: "加粗文字" },
  { name: "italic", label: "斜体", key: "Mod-i", before: "*", after: "*", placeholder: "斜体文字" },
  { name: "strike", label: "删除线", key: "Mod-d", before: "~~", after: "~~", placeholder: "删除线文字" },
  { name: "link", label: "超链接", key: "Mod-k", before: "[", after: "](https://)", placeholder: "链接文本" },
  { name: "code", label: "行内代码", key: "Mod-e", before: "`", after: "`", placeholder: "code" },
];

export const FORMAT_MARKDOWN_KEY = "Alt-Shift-f";

export function isApple(): boolean {
  return typeof navigator !== "undefined" && /Mac|iPhone|iPad/.test(navigator.platform || navigator.userAgent);
}

// "Mod-b" as people read it: ⌘B on Apple systems, Ctrl+B elsewhere.
export function shortcutText(key: string, apple = isApple()): string {
  const parts = key.split("-");
  const last = parts.pop()!.toUpperCase();
  const mods = parts.map((m) => {
    if (m === "Mod") return apple ? "⌘" : "Ctrl";
    if (m === "Alt") return apple ? "⌥" : "Alt";
    if (m === "Shift") return apple ? "⇧" : "Shift";
    return m;
  });
  return apple ? mods.join("") + last : [...mods, last].join("+");
}

// Wraps the selection, or inserts the placeholder selected; the link's cursor lands before its ")".
export function applyFormat(view: EditorView, format: Format): boolean {
  const { before, after, placeholder } = format;
  const tx = view.state.changeByRange((range) => {
    if (range.empty) {
      const insert = before + placeholder + after;
      const from = range.from + before.length;
      return {
        changes: { from: range.from, insert },
        range: EditorSelection.range(from, from + placeholder.length),
      };
    }
    const text = view.state.sliceDoc(range.from, range.to);
    const end = range.from + before.length + text.length + after.length;
    const cursor = format.name === "link" ? end - 1 : end;
    return {
      changes: { from: range.from, to: range.to, insert: before + text + after },
      range: EditorSelection.cursor(cursor),
    };
  });
  view.dispatch(tx, { scrollIntoView: true, userEvent: "input.format" });
  view.focus();
  return true;
}

export interface OutlineEntry {
  level: number;
  title: string;
  line: number;
}

// Every heading line, code blocks included.
export function outlineOf(content: string): OutlineEntry[] {
  const out: OutlineEntry[] = [];
  content.split("\n").forEach((text, i) => {
    const m = /^(#{1,6})\s+(.+)$/.exec(text);
    if (m && m[2].trim() !== "") out.push({ level: m[1].length, title: m[2].trim(), line: i + 1 });
  });
  return out;
}

export const SPLIT_SYNC_PAUSE_MS = 300;

// The other pane's scroll position for the same fraction of its scrollable height.
export function syncedScrollTop(from: { scrollTop: number; scrollHeight: number; clientHeight: number }, to: {
  scrollHeight: number;
  clientHeight: number;
}): number {
  const range = from.scrollHeight - from.clientHeight;
  const fraction = range > 0 ? from.scrollTop / range : 0;
  return fraction * Math.max(0, to.scrollHeight - to.clientHeight);
}
