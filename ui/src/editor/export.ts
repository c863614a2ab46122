// HTML built from the editor's preview: a standalone document for export, and the article HTML
// with every style inlined that the article save sends to the daemon.
import juice from "juice/client";
import { loadCodeThemeCss } from "./theme";
import { embedPictures, tellUnreadPictures } from "./exportPictures";

export const PREVIEW_SELECTOR = '[data-editor-preview="true"]';

export function findPreviewElement(root: ParentNode = document): HTMLElement | null {
  return root.querySelector<HTMLElement>(PREVIEW_SELECTOR);
}

// Sizes are left out: the copy must reflow at the reader's width.
const SKIPPED_COMPUTED = new Set(["width", "height", "inline-size", "-webkit-logical-width", "-webkit-logical-height"]);

function wantsComputedStyle(el: Element): boolean {
  const tag = el.tagName.toLowerCase();
  if (tag === "pre") return el.classList.contains("code__pre");
  if (tag === "code") return true;
  if (tag !== "span") return false;
  const parent = el.parentElement;
  const grand = parent?.parentElement;
  return parent?.tagName.toLowerCase() === "code" || grand?.tagName.toLowerCase() === "code";
}

function appendStyle(el: Element, text: string): void {
  if (!text) return;
  const existing = (el.getAttribute("style") ?? "").trim();
  el.setAttribute("style", existing ? `${existing.replace(/;\s*$/, "")}; ${text}` : text);
}

// Highlighted code takes its colours from the theme's style sheet, which the copy will not carry.
function copyComputedStyles(source: Element, clone: Element): void {
  const view = source.ownerDocument.defaultView;
  if (!view) return;
  const sel = "pre, code, span";
  const from = Array.from(source.querySelectorAll(sel));
  const to = Array.from(clone.querySelectorAll(sel));
  from.forEach((el, i) => {
    const target = to[i];
    if (!target || !wantsComputedStyle(el)) return;
    const computed = view.getComputedStyle(el);
    let text = "";
    for (let k = 0; k < computed.length; k++) {
      const name = computed.item(k);
      if (SKIPPED_COMPUTED.has(name)) continue;
      const value = computed.getPropertyValue(name);
      if (value) text += `${name}:${value};`;
    }
    if (text) target.setAttribute("style", (target.getAttribute("style") ?? "") + text);
  });
}

const CUSTOM_SELECTORS: Record<string, string | null> = {
  container: null,
  image: "img",
  codespan: "p code, li code, blockquote code",
  link: "span",
  wx_link: "a",
  code_pre: "pre.code__pre",
  blockquote_p: "blockquote p",
  li: "li",
  listitem: "li",
};

export interface CustomRule {
  selectors: string[];
  declarations: string;
}

export function parseCustomRules(css: string): CustomRule[] {
  const text = css.replace(/\/\*[\s\S]*?\*\//g, "");
  const rules: CustomRule[] = [];
  for (const m of text.matchAll(/([^{}]*)\{([^{}]*)\}/g)) {
    const selectors = m[1]
      .split(",")
      .map((s) => s.trim())
      .filter(Boolean);
    let declarations = m[2].trim();
    if (!selectors.length || !declarations) continue;
    if (!declarations.endsWith(";")) declarations += ";";
    rules.push({ selectors, declarations });
  }
  return rules;
}

function applyCustomCss(clone: Element, css: string): void {
  for (const rule of parseCustomRules(css)) {
    for (const name of rule.selectors) {
      const mapped = name in CUSTOM_SELECTORS ? CUSTOM_SELECTORS[name] : name;
      if (mapped === null) {
        appendStyle(clone, rule.declarations);
        continue;
      }
      let matches: Element[];
      try {
        matches = Array.from(clone.querySelectorAll(mapped));
      } catch {
        continue;
      }
      for (const el of matches) appendStyle(el, rule.declarations);
    }
  }
}

// A long article's preview holds only the part near the view (previewBlocks.ts): its whole
// rendering is set beside it, unseen, where the same style sheets apply, for as long as it is read.
function wholePreview(preview: HTMLElement, html: string): HTMLElement {
  if (preview.dataset.long === undefined) return preview;
  const whole = preview.cloneNode(false) as HTMLElement;
  whole.removeAttribute("data-editor-preview");
  delete whole.dataset.long;
  whole.style.display = "none";
  whole.innerHTML = html;
  preview.after(whole);
  return whole;
}

function styledClone(preview: HTMLElement, html: string, customCss: string): HTMLElement {
  const source = wholePreview(preview, html);
  try {
    const clone = source.cloneNode(true) as HTMLElement;
    copyComputedStyles(source, clone);
    applyCustomCss(clone, customCss);
    return clone;
  } finally {
    if (source !== preview) source.remove();
  }
}

const PRIMARY_VAR = /var\(--md-primary-color\)/g;
const PRIMARY_DECL = /--md-primary-color\s*:\s*[^;"']*;?\s*/g;

function resolvePrimary(html: string, primary: string): string {
  return html.replace(PRIMARY_VAR, primary).replace(PRIMARY_DECL, "");
}

// An embedded sheet must not be able to end its own style element.
export function escapeSheet(css: string): string {
  return css.replace(/</g, "\\3c ");
}

function escapeTitle(text: string): string {
  return text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
}

const BODY_RULE =
  "body{margin:0;padding:24px 0;background:#fff;color:#1f2328;font-family:-apple-system,BlinkMacSystemFont,'Segoe UI',Helvetica,Arial,sans-serif;}";
const WRAPPER_RULE = ".qvd-export{width:min(780px, 92vw);margin:0 auto;}";

export interface ExportInput {
  preview: HTMLElement | null;
  output: string;
  customCss: string;
  primaryColor: string;
}

export interface DocumentInput extends ExportInput {
  title: string;
  codeBlockTheme: string;
}

// A detached element of a document that loads nothing, holding `html`.
function inertHolder(html: string): HTMLElement {
  const holder = document.implementation.createHTMLDocument("").createElement("div");
  holder.innerHTML = html;
  return holder;
}

// The page carries its pictures: each one this machine can read is embedded.
export async function buildHtmlDocument(input: DocumentInput): Promise<string> {
  const holder = input.preview ? styledClone(input.preview, input.output, input.customCss) : inertHolder(input.output);
  tellUnreadPictures(await embedPictures(holder));
  const body = resolvePrimary(holder.innerHTML, input.primaryColor);
  const codeCss = await loadCodeThemeCss(input.codeBlockTheme);
  const title = input.title ? escapeTitle(input.title) : "导出文档";
  const sheet = escapeSheet([BODY_RULE, WRAPPER_RULE, codeCss, input.customCss].join("\n"));
  return [
    "<!doctype html>",
    '<html lang="zh-CN">',
    "<head>",
    '<meta charset="utf-8">',
    '<meta name="viewport" content="width=device-width,initial-scale=1">',
    `<title>${title}</title>`,
    `<style>${sheet}</style>`,
    "</head>",
    "<body>",
    `<div class="qvd-export preview-wrapper">${body}</div>`,
    "</body>",
    "</html>",
    "",
  ].join("\n");
}

// Each item's nested lists follow it, in the order they had inside it.
function moveNestedListsOut(root: Element): void {
  for (const item of Array.from(root.querySelectorAll("li"))) {
    let last: Element = item;
    for (const list of Array.from(item.children).filter((c) => c.tagName === "UL" || c.tagName === "OL")) {
      last.after(list);
      last = list;
    }
  }
}

// Article editors drop positioned offsets, so a theme's offset becomes a transform; only style
// attributes are rewritten, never the article's text.
function offsetsAsTransforms(root: Element): void {
  for (const el of Array.from(root.querySelectorAll("[style]"))) {
    const style = el.getAttribute("style")!;
    const next = style.replace(/(^|[\s;])top:\s*([^;]*?)em/g, "$1transform: translateY($2em)");
    if (next !== style) el.setAttribute("style", next);
  }
}

// Article editors drop CSS variables, so what the theme expressed that way is written out as
// plain values.
function rewriteForEditors(html: string, primary: string): string {
  return html
    .replace(/hsl\(var\(--foreground\)\)/g, "#3f3f3f")
    .replace(/var\(--blockquote-background\)/g, "#f7f7f7")
    .replace(PRIMARY_VAR, primary || "#000000")
    .replace(PRIMARY_DECL, "")
    .replace(/(<span class="nodeLabel"[^>]*>)<p>([\s\S]*?)<\/p>(<\/span>)/g, "$1$2$3");
}

function sizesIntoStyle(root: Element): void {
  for (const img of Array.from(root.querySelectorAll("img"))) {
    const parts: string[] = [];
    for (const name of ["width", "height"] as const) {
      const v = img.getAttribute(name);
      if (v === null) continue;
      img.removeAttribute(name);
      parts.push(`${name}: ${/^\d+(\.\d+)?$/.test(v) ? `${v}px` : v}`);
    }
    if (parts.length) appendStyle(img, parts.join("; ") + ";");
  }
}

function invisibleParagraph(doc: Document): HTMLElement {
  const p = doc.createElement("p");
  p.setAttribute("style", "font-size: 0px; line-height: 0; margin: 0px;");
  p.textContent = "\u00a0";
  return p;
}

function unwrapDiagramLabels(root: Element): void {
  for (const label of Array.from(root.querySelectorAll("span.nodeLabel"))) {
    const parent = label.parentElement;
    const grand = parent?.parentElement;
    if (!parent || !grand || !parent.hasAttribute("xmlns") || !parent.hasAttribute("style")) continue;
    const section = root.ownerDocument.createElement("section");
    section.setAttribute("xmlns", parent.getAttribute("xmlns")!);
    section.setAttribute("style", parent.getAttribute("style")!);
    section.innerHTML = parent.innerHTML;
    grand.replaceChildren(section);
  }
}

export function buildArticleHtml(input: ExportInput): string {
  if (!input.preview) return input.output;
  const clone = styledClone(input.preview, input.output, input.customCss);
  const inlined = juice(`<section class="preview-wrapper">${clone.innerHTML}</section>`, {
    inlinePseudoElements: true,
    preserveImportant: true,
  });
  const doc = document.implementation.createHTMLDocument("");
  const holder = doc.createElement("div");
  holder.innerHTML = inlined;
  const section = holder.querySelector("section") ?? holder;
  moveNestedListsOut(section);
  section.innerHTML = rewriteForEditors(section.innerHTML, input.primaryColor);
  offsetsAsTransforms(section);
  sizesIntoStyle(section);
  section.prepend(invisibleParagraph(doc));
  section.append(invisibleParagraph(doc));
  unwrapDiagramLabels(section);
  return section.innerHTML;
}
