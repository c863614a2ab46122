// Diagram code blocks are drawn in the preview by a library loaded only when one is present.
import { useEffect, type RefObject } from "react";
import { whenIdle } from "./usePreview";

export const MERMAID_IDLE_TIMEOUT_MS = 300;
export const MERMAID_SELECTOR = "pre.mermaid";

type Mermaid = typeof import("mermaid").default;
let loading: Promise<Mermaid> | null = null;

export function loadMermaid(): Promise<Mermaid> {
  loading ??= import("mermaid").then(({ default: m }) => {
    m.initialize({ startOnLoad: false, suppressErrorRendering: true, securityLevel: "strict" });
    return m;
  });
  return loading;
}

export function hasDiagram(html: string): boolean {
  return /<pre class="mermaid"/.test(html);
}

// Draws the diagrams of what `root()` gives once the page is idle, unless cancelled first; a
// diagram that fails stays as its text.
export function drawDiagrams(root: () => ParentNode | null | undefined): () => void {
  let cancelled = false;
  const cancelIdle = whenIdle(() => {
    void loadMermaid()
      .then((m) => {
        const nodes = root()?.querySelectorAll<HTMLElement>(MERMAID_SELECTOR);
        if (cancelled || !nodes || nodes.length === 0) return;
        return m.run({ nodes: Array.from(nodes), suppressErrors: true });
      })
      .catch(() => undefined);
  }, MERMAID_IDLE_TIMEOUT_MS);
  return () => {
    cancelled = true;
    cancelIdle();
  };
}

// Draws the container's diagrams after each new preview (a long article's as each part is put in).
export function useMermaid(container: RefObject<HTMLElement | null>, html: string): void {
  useEffect(() => {
    if (!hasDiagram(html)) return;
    return drawDiagrams(() => container.current);
  }, [container, html]);
}
