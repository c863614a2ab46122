// Front matter and default file names of the editor's exports.

const NEEDS_SINGLE_QUOTES = /[:#&*!|>'"%@`]/;
// eslint-disable-next-line no-control-regex
const CONTROL = /[\u0000-\u001f\u007f]/;

const YAML_ESCAPES: Record<string, string> = {
  "\0": "\\0",
  "\x07": "\\a",
  "\b": "\\b",
  "\t": "\\t",
  "\n": "\\n",
  "\x0b": "\\v",
  "\f": "\\f",
  "\r": "\\r",
  "\x1b": "\\e",
  '"': '\\"',
  "\\": "\\\\",
};

// A plain scalar cannot hold a line break or other control character: such a title is written
// double-quoted, where YAML can escape them.
export function yamlTitle(title: string): string {
  if (CONTROL.test(title)) {
    // eslint-disable-next-line no-control-regex
    const body = title.replace(/[\u0000-\u001f\u007f"\\]/g, (c) => {
      const named = YAML_ESCAPES[c];
      return named ?? `\\x${c.charCodeAt(0).toString(16).padStart(2, "0")}`;
    });
    return `"${body}"`;
  }
  if (NEEDS_SINGLE_QUOTES.test(title) || /^\s|\s$/.test(title)) return `'${title.replace(/'/g, "''")}'`;
  return title;
}

export function hasFrontMatter(content: string): boolean {
  return /^---\r?\n/.test(content.trimStart());
}

export function utcDate(now: Date): string {
  return now.toISOString().slice(0, 10);
}

export function withFrontMatter(content: string, title: string, now: Date = new Date()): string {
  if (hasFrontMatter(content)) return content;
  return ["---", `title: ${yamlTitle(title)}`, `date: ${utcDate(now)}`, "---", "", content].join("\n");
}

export type ExportKind = "markdown" | "html" | "document";

// A missing title reads as "未命名"; an empty one falls back to a neutral file name.
export function defaultExportName(title: string | null | undefined, kind: ExportKind): string {
  const t = title ?? "未命名";
  if (t !== "") return t;
  return kind === "document" ? "document" : "untitled";
}
