import DOMPurify from "dompurify";

// Markdown may carry raw HTML; nothing it holds may run in the preview or in the saved article,
// and no style element of its own may restyle the page around the preview (the renderer adds its
// own sheet after this). The renderer's markup (style attributes, SVG, MathML) stays.
const FORBID_TAGS = ["script", "iframe", "object", "embed", "base", "meta", "link", "form", "style"];

export function sanitizeHtml(html: string): string {
  return DOMPurify.sanitize(html, {
    USE_PROFILES: { html: true, svg: true, mathMl: true },
    ADD_TAGS: ["semantics", "annotation"],
    ADD_ATTR: ["encoding"],
    FORBID_TAGS,
    FORCE_BODY: true,
  }) as string;
}
