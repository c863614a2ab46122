import DOMPurify from "dompurify";

// Markdown may carry raw HTML; nothing it holds may run in the preview or in
// the saved article. The renderer's own markup (style, SVG, MathML) stays.
const FORBID_TAGS = ["script", "iframe", "object", "embed", "base", "meta", "link", "form"];

export function sanitizeHtml(html: string): string {
  return DOMPurify.sanitize(html, {
    USE_PROFILES: { html: true, svg: true, mathMl: true },
    ADD_TAGS: ["style", "semantics", "annotation"],
    ADD_ATTR: ["encoding"],
    FORBID_TAGS,
    FORCE_BODY: true,
  }) as string;
}
