// The addresses of the pictures a Markdown text shows: Markdown images, with the address bare or in
// angle brackets, the definitions that reference images use, and HTML img tags. Code blocks and code
// spans are text: a picture written in them is shown as it is written, so it is never found here.
const MARKDOWN_PICTURE = /(!\[(?:[^\]\\\n]|\\.)*\]\(\s*)(<[^>\n]*>|[^\s)]+)/g;
const HTML_PICTURE = /(<img\b[^>]*?\bsrc\s*=\s*)(?:(["'])([^"']*)\2|([^\s"'>]+))/gi;
// `![alt][label]`, `![label][]` and `![label]`, and the definition `[label]: address`.
const REFERENCE_PICTURE = /!\[((?:[^\]\\\n]|\\.)*)\](?:\[((?:[^\]\\\n]|\\.)*)\])?/g;
const DEFINITION = /^( {0,3}\[((?:[^\]\\\n]|\\.)+)\]:[ \t]*\n?[ \t]*)(<[^>\n]*>|\S+)/gm;

type Range = [start: number, end: number];

const FENCE_OPEN = /^ {0,3}(`{3,}(?=[^`]*$)|~{3,})/;
const LIST_ITEM = /^ {0,3}(?:[-+*]|\d{1,9}[.)])(?:[ \t]|$)/;
const INDENTED = /^(?: {4}|\t)/;

// The code spans of one paragraph's text: a run of backticks up to the next run of the same length.
function codeSpans(text: string, offset: number, out: Range[]): void {
  const runs = /`+/g;
  let m: RegExpExecArray | null;
  while ((m = runs.exec(text))) {
    let escapes = 0;
    for (let i = m.index - 1; i >= 0 && text[i] === "\\"; i--) escapes++;
    const open = m[0].length - (escapes % 2);
    if (open === 0) continue;
    const start = m.index + m[0].length - open;
    const closing = new RegExp(`(?<!\`)\`{${open}}(?!\`)`, "g");
    closing.lastIndex = start + open;
    const close = closing.exec(text);
    if (!close) continue;
    out.push([offset + start, offset + close.index + open]);
    runs.lastIndex = close.index + open;
  }
}

// Where the text is code: fenced blocks (to the end when unclosed), indented blocks and code spans.
export function codeRanges(markdown: string): Range[] {
  const ranges: Range[] = [];
  const lines = markdown.split("\n");
  let at = 0;
  let fence: { mark: string; start: number } | null = null;
  let indented: number | null = null;
  let paragraph: number | null = null;
  let previousBlank = true;
  let inList = false;
  const endParagraph = (end: number) => {
    if (paragraph !== null) codeSpans(markdown.slice(paragraph, end), paragraph, ranges);
    paragraph = null;
  };
  for (const line of lines) {
    const end = at + line.length;
    const blank = line.trim() === "";
    if (fence) {
      const close = /^ {0,3}(`{3,}|~{3,})[ \t]*$/.exec(line);
      if (close && close[1][0] === fence.mark[0] && close[1].length >= fence.mark.length) {
        ranges.push([fence.start, end]);
        fence = null;
      }
    } else if (indented !== null && (blank || INDENTED.test(line))) {
      // An indented block goes on over blank lines while the lines after them stay indented.
    } else {
      if (indented !== null) {
        ranges.push([indented, at]);
        indented = null;
      }
      const open = FENCE_OPEN.exec(line);
      if (open) {
        endParagraph(at);
        fence = { mark: open[1], start: at };
      } else if (!blank && INDENTED.test(line) && previousBlank && !inList) {
        endParagraph(at);
        indented = at;
      } else if (blank) {
        endParagraph(at);
      } else {
        if (!INDENTED.test(line)) inList = LIST_ITEM.test(line) || (inList && !previousBlank);
        paragraph ??= at;
      }
    }
    previousBlank = blank;
    at = end + 1;
  }
  if (fence) ranges.push([fence.start, markdown.length]);
  if (indented !== null) ranges.push([indented, markdown.length]);
  endParagraph(markdown.length);
  return ranges;
}

function inCode(ranges: Range[], index: number): boolean {
  return ranges.some(([start, end]) => index >= start && index < end);
}

function unbracketed(dest: string): string {
  return dest.startsWith("<") && dest.endsWith(">") ? dest.slice(1, -1) : dest;
}

function label(text: string): string {
  return text.trim().replace(/\s+/g, " ").toLowerCase();
}

// The labels that pictures written by reference use, outside code.
function referencedLabels(markdown: string, code: Range[]): Set<string> {
  const labels = new Set<string>();
  for (const m of markdown.matchAll(REFERENCE_PICTURE)) {
    if (inCode(code, m.index!) || markdown[m.index! + m[0].length] === "(") continue;
    labels.add(label(m[2] ? m[2] : m[1]));
  }
  return labels;
}

export function pictureAddresses(markdown: string): string[] {
  const found: string[] = [];
  replacePictureAddresses(markdown, (address) => {
    found.push(address);
    return null;
  });
  return found;
}

// `to` gives each picture's new address, or null to leave it as it stands.
export function replacePictureAddresses(markdown: string, to: (address: string) => string | null): string {
  const code = codeRanges(markdown);
  const labels = referencedLabels(markdown, code);
  const rewrite = (dest: string) => {
    const next = to(unbracketed(dest));
    if (next === null) return null;
    return dest.startsWith("<") && dest.endsWith(">") ? `<${next}>` : next;
  };
  // One pass over every kind, so offsets stay those of the text that was looked at.
  // The quote of an img tag is the fourth group there.
  const html = HTML_PICTURE.source.replace("\\2", "\\4");
  const kinds = new RegExp(`${MARKDOWN_PICTURE.source}|${html}|${DEFINITION.source}`, "gim");
  return markdown.replace(kinds, (whole: string, ...groups: unknown[]) => {
    const [mdLead, mdDest, htmlLead, quote, quoted, bare, defLead, defLabel, defDest] = groups as (string | undefined)[];
    const offset = groups[9] as number;
    if (inCode(code, offset)) return whole;
    if (mdLead !== undefined) {
      const next = rewrite(mdDest!);
      return next === null ? whole : mdLead + next;
    }
    if (htmlLead !== undefined) {
      const src = quoted ?? bare ?? "";
      const next = to(src);
      if (next === null) return whole;
      return quote ? `${htmlLead}${quote}${next}${quote}` : `${htmlLead}"${next}"`;
    }
    if (!labels.has(label(defLabel!))) return whole;
    const next = rewrite(defDest!);
    return next === null ? whole : defLead + next;
  });
}
