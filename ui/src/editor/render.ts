// Markdown to HTML whose every element carries its styles inline, so the text
// can be pasted into platforms that strip style sheets.
import { Marked, type Tokens, type TokenizerAndRendererExtension } from "marked";
import hljs from "highlight.js";
import katex from "katex";
import frontMatter from "front-matter";
import readingTimeOf from "reading-time/lib/reading-time";
import { ALERT_ICON_PATHS, type AlertKind } from "./octicons";
import type { Legend, StyleMap, Theme } from "./theme";
import { sanitizeHtml } from "./sanitize";

export interface RenderOptions {
  theme: Theme;
  fonts: string;
  size: string;
  isUseIndent: boolean;
  legend: Legend | string;
  isCiteStatus: boolean;
  isCountStatus: boolean;
}

export interface ReadingTime {
  words: number;
  minutes: number;
}

export interface RenderResult {
  html: string;
  readingTime: ReadingTime;
  // Whether the Markdown carried raw HTML or an image address with a scheme other than http(s):
  // all else the renderer writes is escaped text and markup of its own.
  needsSanitizing: boolean;
}

const PLAIN_IMAGE_ADDRESS = /^(?:https?:\/\/|[^:]*$)/i;

export const ARTICLE_LINK_HOST = "https://mp.weixin.qq.com";

export function escapeHtml(text: string): string {
  return text
    .replace(/&/g, "&amp;")
    .replace(/</g, "&lt;")
    .replace(/>/g, "&gt;")
    .replace(/"/g, "&quot;")
    .replace(/'/g, "&#39;");
}

// Style text comes partly from the user's CSS; it must not end the attribute.
export function styleText(map: StyleMap): string {
  return Object.entries(map)
    .map(([k, v]) => `${k}: ${v}`)
    .join(";")
    .replace(/&/g, "&amp;")
    .replace(/"/g, "&quot;")
    .replace(/</g, "&lt;");
}

function stripFrontMatter(text: string): string {
  try {
    return frontMatter(text).body;
  } catch {
    return text;
  }
}

export function estimateReadingTime(body: string): ReadingTime {
  const r = readingTimeOf(body);
  return { words: r.words, minutes: r.minutes };
}

function typeset(formula: string, display: boolean): string {
  try {
    const html = katex.renderToString(formula, {
      displayMode: display,
      output: "htmlAndMathml",
      throwOnError: true,
      trust: false,
    });
    return display
      ? `<section style="text-align: center; overflow: auto;">${html}</section>`
      : `<span style="vertical-align: middle; line-height: 1;">${html}</span>`;
  } catch {
    return `<span style="color: #c00;">${escapeHtml(formula)}</span>`;
  }
}

interface MathToken {
  type: "inlineMath" | "blockMath";
  raw: string;
  text: string;
  displayMode: boolean;
}

const inlineMathRule = /^(\${1,2})(?!\$)((?:\\.|[^\\\n])*?(?:\\.|[^\\\n$]))\1/;
const blockMathRule = /^(\${1,2})\n((?:\\[^]|[^\\])+?)\n\1(?:\n|$)/;

const mathExtensions: TokenizerAndRendererExtension[] = [
  {
    name: "inlineMath",
    level: "inline",
    start: (src: string) => {
      const i = src.indexOf("$");
      return i < 0 ? undefined : i;
    },
    tokenizer(src: string) {
      const m = inlineMathRule.exec(src);
      if (!m) return undefined;
      return { type: "inlineMath", raw: m[0], text: m[2].trim(), displayMode: m[1].length === 2 };
    },
    renderer: (t) => typeset((t as unknown as MathToken).text, (t as unknown as MathToken).displayMode),
  },
  {
    name: "blockMath",
    level: "block",
    tokenizer(src: string) {
      const m = blockMathRule.exec(src);
      if (!m) return undefined;
      return { type: "blockMath", raw: m[0], text: m[2].trim(), displayMode: m[1].length === 2 };
    },
    renderer: (t) => typeset((t as unknown as MathToken).text, (t as unknown as MathToken).displayMode) + "\n",
  },
];

const ALERT_TITLES: Record<AlertKind, string> = {
  note: "Note",
  tip: "Tip",
  important: "Important",
  warning: "Warning",
  caution: "Caution",
};
const alertMarker = /^\[!(NOTE|TIP|IMPORTANT|WARNING|CAUTION)\]\s*/i;

// Takes the alert marker off the quote's first paragraph and says which kind it was.
function takeAlertMarker(tokens: Tokens.Generic[]): AlertKind | null {
  const first = tokens[0];
  if (first?.type !== "paragraph") return null;
  const para = first as Tokens.Paragraph;
  const lead = para.tokens[0];
  if (lead?.type !== "text") return null;
  const m = alertMarker.exec((lead as Tokens.Text).text);
  if (!m) return null;
  const text = lead as Tokens.Text;
  text.text = text.text.slice(m[0].length);
  text.raw = text.text;
  if ("tokens" in text) delete (text as { tokens?: unknown }).tokens;
  if (text.text === "") {
    para.tokens.shift();
    if (para.tokens[0]?.type === "br") para.tokens.shift();
  }
  return m[1].toLowerCase() as AlertKind;
}

function highlight(text: string, lang: string): string {
  const language = lang.split(/\s+/)[0];
  const body =
    language && hljs.getLanguage(language)
      ? hljs.highlight(text, { language, ignoreIllegals: true }).value
      : escapeHtml(text);
  return body
    .replace(/\t/g, "    ")
    .replace(/\r?\n/g, "<br/>")
    .replace(/(>[^<]+)|(^[^<]+)/g, (s) => s.replace(/\s/g, "&nbsp;"));
}

const MAC_SIGN =
  '<span class="mac-sign" style="padding: 10px 14px 0;"><svg xmlns="http://www.w3.org/2000/svg" version="1.1" x="0px" y="0px" width="45px" height="13px" viewBox="0 0 450 130">' +
  '<ellipse cx="50" cy="65" rx="50" ry="52" stroke="rgb(220,60,54)" stroke-width="2" fill="rgb(237,108,96)"></ellipse>' +
  '<ellipse cx="225" cy="65" rx="50" ry="52" stroke="rgb(218,151,33)" stroke-width="2" fill="rgb(247,193,81)"></ellipse>' +
  '<ellipse cx="400" cy="65" rx="50" ry="52" stroke="rgb(27,161,37)" stroke-width="2" fill="rgb(100,200,86)"></ellipse>' +
  "</svg></span>";

function caption(legend: string, alt: string, title: string): string {
  for (const part of legend.split("-")) {
    if (part === "alt" && alt) return alt;
    if (part === "title" && title) return title;
  }
  return "";
}

export const PREVIEW_PRE_RULE =
  "<style>.preview-wrapper pre::before { position: absolute; top: 0; right: 0; color: #ccc; text-align: center; font-size: 0.8em; padding: 5px 10px 0; line-height: 15px; height: 15px; font-weight: 600; }</style>";

// The rendering of a text as its container's opening and closing and, between them, one piece per
// top-level Markdown block: a long article's preview is put into the page a piece at a time, and
// a piece whose Markdown did not change is taken from the last rendering.
export interface RenderedBlocks {
  open: string;
  blocks: string[];
  // Per block, whether its Markdown carried raw HTML or an unusual image address.
  unsafe: boolean[];
  close: string;
  readingTime: ReadingTime;
}

// The pieces of one rendering, kept for the next with the same options and link definitions.
export interface BlockCache {
  key: string;
  pieces: Map<string, { html: string; unsafe: boolean }>;
}

export const newBlockCache = (): BlockCache => ({ key: "", pieces: new Map() });

// Renders without sanitising: callers that put the result into a page go through render().
export function renderUnsafe(opts: RenderOptions, markdown: string): RenderResult {
  const r = renderBlocks(opts, markdown);
  return {
    html: r.open + r.blocks.join("") + r.close,
    readingTime: r.readingTime,
    needsSanitizing: r.unsafe.includes(true),
  };
}

// `onProgress` is told now and then of the part of the blocks written (0 to 1).
export function renderBlocks(
  opts: RenderOptions,
  markdown: string,
  cache?: BlockCache,
  onProgress?: (done: number) => void,
): RenderedBlocks {
  const { theme } = opts;
  const common: StyleMap = { ...theme.base, "font-family": opts.fonts, "font-size": opts.size };
  const blockMaps: Record<string, StyleMap> = { ...theme.block };
  if (opts.isUseIndent) blockMaps.p = { "text-indent": "2em", ...blockMaps.p };
  const style = (map: StyleMap | undefined, extra?: StyleMap) =>
    `style="${styleText({ ...common, ...map, ...extra })}"`;
  const block = (key: string, extra?: StyleMap) => style(blockMaps[key], extra);
  const inline = (key: string) => style(theme.inline[key]);

  const body = stripFrontMatter(markdown);
  const readingTime = estimateReadingTime(body);
  const refs: [string, string][] = [];
  let paragraphStyle = () => block("p");
  // Set by the renderers below while one block is written.
  let needsSanitizing = false;

  const marked = new Marked({ breaks: true, gfm: true });
  marked.use({ extensions: mathExtensions });
  marked.use({
    renderer: {
      heading({ tokens, depth }) {
        return `<h${depth} ${block(`h${depth}`)}>${this.parser.parseInline(tokens)}</h${depth}>\n`;
      },
      paragraph({ tokens }) {
        const text = this.parser.parseInline(tokens);
        const bare = text.includes("<figure") && text.includes("<img");
        if (text.trim() === "" || bare) return text;
        return `<p ${paragraphStyle()}>${text}</p>\n`;
      },
      blockquote({ tokens }) {
        const kind = takeAlertMarker(tokens as Tokens.Generic[]);
        const outer = paragraphStyle;
        if (!kind) {
          paragraphStyle = () => block("blockquote_p");
          const inner = this.parser.parse(tokens);
          paragraphStyle = outer;
          return `<blockquote ${block("blockquote")}>${inner}</blockquote>\n`;
        }
        paragraphStyle = () => style({ ...blockMaps.blockquote_p, ...blockMaps[`blockquote_p_${kind}`] });
        const inner = this.parser.parse(tokens);
        paragraphStyle = outer;
        const titleMap = { ...blockMaps.blockquote_title, ...blockMaps[`blockquote_title_${kind}`] };
        const fill = titleMap.color ?? "inherit";
        const icon = `<svg class="alert-icon-${kind}" style="margin-right: 0.25em; fill: ${escapeHtml(fill)};" viewBox="0 0 16 16" version="1.1" width="16" height="16" aria-hidden="true"><path d="${ALERT_ICON_PATHS[kind]}"></path></svg>`;
        return (
          `<blockquote class="markdown-alert markdown-alert-${kind}" ${style({ ...blockMaps.blockquote, ...blockMaps[`blockquote_${kind}`] })}>` +
          `<p class="markdown-alert-title" ${style(titleMap)}>${icon}${ALERT_TITLES[kind]}</p>${inner}</blockquote>\n`
        );
      },
      code({ text, lang }) {
        const language = lang ?? "";
        if (language.startsWith("mermaid")) return `<pre class="mermaid">${escapeHtml(text)}</pre>\n`;
        return (
          `<pre class="hljs code__pre" ${block("code_pre")}>${MAC_SIGN}` +
          `<code class="language-${escapeHtml(language)}" ${block("code")}>${highlight(text, language)}</code></pre>\n`
        );
      },
      codespan({ text }) {
        const escaped = escapeHtml(text).replace(/`/g, "&#96;");
        return `<code ${inline("codespan")}>${escaped}</code>`;
      },
      list(token) {
        const start = typeof token.start === "number" ? token.start : 1;
        const items = token.items
          .map((item, i) => {
            const prefix = token.ordered ? `${start + i}. ` : "• ";
            return `<li ${inline("listitem")}>${prefix}${this.parser.parse(item.tokens, !!item.loose)}</li>`;
          })
          .join("");
        const tag = token.ordered ? "ol" : "ul";
        return `<${tag} ${block(tag)}>${items}</${tag}>\n`;
      },
      image({ href, title, text }) {
        if (!PLAIN_IMAGE_ADDRESS.test(href.trim())) needsSanitizing = true;
        const t = title ?? "";
        return (
          `<figure ${block("figure")}><img src="${escapeHtml(href)}" title="${escapeHtml(t)}" alt="${escapeHtml(text)}" ${block("image")}/>` +
          `<figcaption ${inline("figcaption")}>${escapeHtml(caption(opts.legend, text, t))}</figcaption></figure>`
        );
      },
      link({ href, title, tokens }) {
        const text = this.parser.parseInline(tokens);
        if (href.startsWith(ARTICLE_LINK_HOST)) {
          return `<a href="${escapeHtml(href)}" title="${escapeHtml(title || text)}" ${inline("wx_link")}>${text}</a>`;
        }
        if (href === text) return text;
        if (opts.isCiteStatus) {
          refs.push([title || text, href]);
          return `<span ${inline("link")}>${text}<sup>[${refs.length}]</sup></span>`;
        }
        return `<span ${inline("link")}>${text}</span>`;
      },
      strong({ tokens }) {
        return `<strong ${inline("strong")}>${this.parser.parseInline(tokens)}</strong>`;
      },
      em({ tokens }) {
        return `<span ${inline("em")}>${this.parser.parseInline(tokens)}</span>`;
      },
      table(token) {
        const cell = (c: Tokens.TableCell) => `<td ${inline("td")}>${this.parser.parseInline(c.tokens)}</td>`;
        const head = token.header.map(cell).join("");
        const rows = token.rows.map((r) => `<tr ${inline("tr")}>${r.map(cell).join("")}</tr>`).join("");
        return (
          `<section style="padding: 0 8px; max-width: 100%; overflow: auto;"><table class="preview-table">` +
          `<thead ${inline("thead")}>${head}</thead><tbody>${rows}</tbody></table></section>\n`
        );
      },
      hr() {
        return `<hr ${block("hr")}/>\n`;
      },
      html({ text }) {
        needsSanitizing = true;
        return text;
      },
    },
  });

  const tokens = marked.lexer(body);
  // One parser for every block: making one per block costs more than many a block's rendering.
  const parser = new marked.Parser(marked.defaults);
  // Numbered references count across the whole text, so that rendering is never reused.
  const reusable = cache && !opts.isCiteStatus;
  if (reusable) {
    const key = JSON.stringify([opts, tokens.links]);
    if (cache.key !== key) cache.pieces = new Map();
    cache.key = key;
  }
  const next = new Map<string, { html: string; unsafe: boolean }>();
  const blocks: string[] = [];
  const unsafe: boolean[] = [];
  // The parser writes a list of blocks as the concatenation of each block's output.
  for (let i = 0; i < tokens.length; i++) {
    const token = tokens[i];
    if (onProgress && i % 1024 === 0) onProgress(i / tokens.length);
    let piece = reusable ? cache.pieces.get(token.raw) : undefined;
    if (!piece) {
      needsSanitizing = false;
      const html = parser.parse([token]);
      piece = { html, unsafe: needsSanitizing };
    }
    if (reusable) next.set(token.raw, piece);
    blocks.push(piece.html);
    unsafe.push(piece.unsafe);
  }
  if (reusable) cache.pieces = next;

  let footnotes = "";
  if (refs.length > 0) {
    const lines = refs
      .map(([title, href], i) => {
        const n = `<code style="font-size: 90%; opacity: 0.6;">[${i + 1}]</code>`;
        const addr = `<i style="word-break: break-all;">${escapeHtml(href)}</i>`;
        return title === href ? `${n}: ${addr}<br/>` : `${n} ${escapeHtml(title)}: ${addr}<br/>`;
      })
      .join("\n");
    footnotes = `<h4 ${block("h4")}>引用链接</h4><p ${block("footnotes")}>${lines}</p>`;
  }

  let count = "";
  if (opts.isCountStatus && readingTime.words > 0) {
    count =
      `<blockquote ${block("blockquote")}><p ${block("blockquote_p")}>字数 ${readingTime.words}，阅读大约需 ` +
      `${Math.ceil(readingTime.minutes)} 分钟</p></blockquote>`;
  }

  return { open: `<section ${block("container")}>${count}`, blocks, unsafe, close: `${footnotes}</section>`, readingTime };
}

// Attribute text the sanitiser would change, as the renderer writes it (every value in double
// quotes, quotes and "<" inside escaped): blanks at either end of a value, which it trims, and a
// value holding a comment or markup end, which it drops whole. The second test scans every
// attribute, so it runs only when the text holds one of those ends at all.
const BLANK_AT_VALUE_END = /="\s|\s"/;
const MARKUP_END_HINTS = ["->", "-&gt;", "!>", "!&gt;", "]>", "]&gt;", "&lt;/"];
const MARKUP_END_IN_VALUE = /="[^"]*?(?:--!?(?:>|&gt;)|\](?:>|&gt;)|&lt;\/(?:style|title))/i;

export function sanitiserWouldChange(html: string): boolean {
  if (BLANK_AT_VALUE_END.test(html)) return true;
  return MARKUP_END_HINTS.some((h) => html.includes(h)) && MARKUP_END_IN_VALUE.test(html);
}

// Sanitising a long styled article costs several times its rendering, so only output that holds
// the Markdown's own HTML, or attribute text the sanitiser would not leave as it is, goes through
// it. The renderer's own sheet goes in after sanitising, which drops every style element.
export function render(opts: RenderOptions, markdown: string): RenderResult {
  const r = renderUnsafe(opts, markdown);
  const needsSanitizing = r.needsSanitizing || sanitiserWouldChange(r.html);
  const body = needsSanitizing ? sanitizeHtml(r.html) : r.html;
  return { html: PREVIEW_PRE_RULE + body, readingTime: r.readingTime, needsSanitizing };
}
