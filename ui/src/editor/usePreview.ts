import { useEffect, useMemo, useRef } from "react";
import { render, type RenderOptions } from "./render";
import { LARGE_DOCUMENT_CHARS, LargeRenderer, previewBlocks } from "./largeRender";
import { computeTheme, loadCodeThemeCss } from "./theme";
import { useEditorStore } from "./store";

export const PREVIEW_DEBOUNCE_MS = 200;
export const HLJS_STYLE_ID = "quorvane-editor-hljs-theme";
export const HIDE_MAC_SIGN_RULE = "<style>.preview-wrapper .mac-sign { display: none; }</style>";

type Idle = (cb: () => void, opts: { timeout: number }) => number;

// WebKitGTK has no requestIdleCallback; a plain timer stands in for it.
export function whenIdle(cb: () => void, timeout: number): () => void {
  const ric = (window as unknown as { requestIdleCallback?: Idle }).requestIdleCallback;
  const cic = (window as unknown as { cancelIdleCallback?: (h: number) => void }).cancelIdleCallback;
  if (ric && cic) {
    const h = ric(cb, { timeout });
    return () => cic(h);
  }
  const t = setTimeout(cb, 0);
  return () => clearTimeout(t);
}

export function useComputedTheme() {
  const theme = useEditorStore((s) => s.theme);
  const fontSize = useEditorStore((s) => s.fontSize);
  const primaryColor = useEditorStore((s) => s.primaryColor);
  const customCss = useEditorStore((s) => s.customCss);
  return useMemo(
    () => computeTheme({ theme, fontSize, primaryColor, customCss }),
    [theme, fontSize, primaryColor, customCss],
  );
}

const largeRenderer = new LargeRenderer();

// A long article renders away from the page's thread and reaches the preview in blocks; of
// several renderings under way, only the latest text's is shown.
let latestLarge = 0;
async function renderLarge(o: RenderOptions, c: string, mac: boolean) {
  const n = ++latestLarge;
  const store = useEditorStore.getState();
  store.setRendering({ source: c, done: 0 });
  try {
    const r = await largeRenderer.render(o, c, (done) => {
      if (n === latestLarge) store.setRendering({ source: c, done });
    });
    if (!r || n !== latestLarge) return;
    const blocks = await previewBlocks(r, c, mac ? "" : HIDE_MAC_SIGN_RULE, () => n !== latestLarge);
    if (blocks && n === latestLarge) store.setOutputBlocks(blocks);
  } catch {
    // A reader waiting for this text's rendering hears that none is coming.
    if (n === latestLarge) store.setRendering(null);
  }
}

// Renders the post into the store: at once for style changes, after a pause
// in typing for text changes, so long articles do not stall the keyboard.
export function usePreview(): void {
  const computed = useComputedTheme();
  const fontFamily = useEditorStore((s) => s.fontFamily);
  const fontSize = useEditorStore((s) => s.fontSize);
  const isUseIndent = useEditorStore((s) => s.isUseIndent);
  const legend = useEditorStore((s) => s.legend);
  const isCiteStatus = useEditorStore((s) => s.isCiteStatus);
  const isCountStatus = useEditorStore((s) => s.isCountStatus);
  const isMacCodeBlock = useEditorStore((s) => s.isMacCodeBlock);
  const content = useEditorStore((s) => s.post.content);
  const codeBlockTheme = useEditorStore((s) => s.codeBlockTheme);

  const options = useMemo(
    () => ({ theme: computed, fonts: fontFamily, size: fontSize, isUseIndent, legend, isCiteStatus, isCountStatus }),
    [computed, fontFamily, fontSize, isUseIndent, legend, isCiteStatus, isCountStatus],
  );
  const latest = useRef({ options, content, isMacCodeBlock });
  latest.current = { options, content, isMacCodeBlock };

  const renderNow = () => {
    const { options: o, content: c, isMacCodeBlock: mac } = latest.current;
    if (c.length > LARGE_DOCUMENT_CHARS) {
      void renderLarge(o, c, mac);
      return;
    }
    latestLarge++;
    const r = render(o, c);
    const s = useEditorStore.getState();
    s.setOutput(mac ? r.html : r.html + HIDE_MAC_SIGN_RULE, c);
    s.setReadingTime(r.readingTime);
  };

  useEffect(renderNow, [options, isMacCodeBlock]);

  const first = useRef(true);
  useEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    let cancelIdle: (() => void) | undefined;
    const t = setTimeout(() => {
      cancelIdle = whenIdle(renderNow, PREVIEW_DEBOUNCE_MS);
    }, PREVIEW_DEBOUNCE_MS);
    return () => {
      clearTimeout(t);
      cancelIdle?.();
    };
  }, [content]);

  useEffect(() => {
    let stale = false;
    void loadCodeThemeCss(codeBlockTheme).then((css) => {
      if (stale) return;
      let el = document.getElementById(HLJS_STYLE_ID);
      if (!el) {
        el = document.createElement("style");
        el.id = HLJS_STYLE_ID;
        document.head.appendChild(el);
      }
      el.textContent = css;
    });
    return () => {
      stale = true;
    };
  }, [codeBlockTheme]);
}
