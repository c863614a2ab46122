// The preview's HTML of one exact Markdown text, for the readers that send it on (the article
// save, the HTML exports): the preview renders after a pause in typing, so a reader that came
// sooner waits for the render of the text it read.
import { useEditorStore, type Post } from "./store";

export const RENDER_POLL_MS = 50;
export const RENDER_POLLS = 60;
export const RENDER_GUARD_MS = 3100;

export const RENDER_FAILED = "文章内容渲染失败，请稍后重试";

export interface Rendered {
  source: string;
  html: string;
}

const blank = (s: string) => s.trim() === "";

// The article as the source pane shows it now.
export function flushedPost(get = useEditorStore.getState): Post {
  get().flushSource();
  return get().post;
}

export const storeRendered = (): Rendered => {
  const s = useEditorStore.getState();
  return { source: s.outputSource, html: s.output };
};

// The rendered HTML of a non-blank Markdown, or null when none came in time.
export function waitForRendered(markdown: string, rendered: () => Rendered): Promise<string | null> {
  if (blank(markdown)) return Promise.resolve(null);
  const ready = () => {
    const r = rendered();
    return r.source === markdown && !blank(r.html) ? r.html : null;
  };
  const now = ready();
  if (now !== null) return Promise.resolve(now);
  return new Promise((resolve) => {
    let polls = 0;
    let settled = false;
    const finish = (v: string | null) => {
      if (settled) return;
      settled = true;
      clearInterval(poll);
      clearTimeout(guard);
      resolve(v);
    };
    const poll = setInterval(() => {
      const html = ready();
      if (html !== null) finish(html);
      else if (++polls >= RENDER_POLLS) finish(null);
    }, RENDER_POLL_MS);
    const guard = setTimeout(() => finish(ready()), RENDER_GUARD_MS);
  });
}

// The pane's text and the preview's render of exactly it; blank text has no render to wait for.
export async function flushedRender(): Promise<{ markdown: string; html: string }> {
  const markdown = flushedPost().content;
  if (blank(markdown)) return { markdown, html: useEditorStore.getState().output };
  const html = await waitForRendered(markdown, storeRendered);
  if (html === null) throw RENDER_FAILED;
  return { markdown, html };
}
