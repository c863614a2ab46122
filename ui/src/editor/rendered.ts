// The preview's HTML of one exact Markdown text, for the readers that send it on (the article
// save, the HTML exports): the preview renders after a pause in typing, so a reader that came
// sooner waits for the render of the text it read; a long text's render is waited for however long
// it takes.
import { toast } from "sonner";
import { joinBlocks, LARGE_DOCUMENT_CHARS } from "./largeRender";
import { useEditorStore, type EditorState, type Post } from "./store";

export const RENDER_POLL_MS = 50;
export const RENDER_POLLS = 60;
export const RENDER_GUARD_MS = 3100;

export const RENDER_FAILED = "文章内容渲染失败，请稍后重试";
export const renderingLong = (done: number) => `文章较长，正在渲染（${Math.floor(done * 100)}%），完成后继续…`;

export interface Rendered {
  source: string;
  // Joined only when read: a long article's HTML is hundreds of megabytes.
  html: () => string;
  // The text a rendering under way is for.
  pending: string | null;
}

const blank = (s: string) => s.trim() === "";

// The article as the source pane shows it now.
export function flushedPost(get = useEditorStore.getState): Post {
  get().flushSource();
  return get().post;
}

export const storeRendered = (): Rendered => {
  const s = useEditorStore.getState();
  const blocks = s.outputBlocks;
  return { source: s.outputSource, html: blocks ? () => joinBlocks(blocks) : () => s.output, pending: s.rendering?.source ?? null };
};

// The rendered HTML of a non-blank Markdown, or null when none came in time; a rendering under way
// for it is waited for to its end.
export function waitForRendered(markdown: string, rendered: () => Rendered): Promise<string | null> {
  if (blank(markdown)) return Promise.resolve(null);
  const ready = () => {
    const r = rendered();
    if (r.source !== markdown) return null;
    const html = r.html();
    return blank(html) ? null : html;
  };
  const underWay = () => rendered().pending === markdown;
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
      else if (!underWay() && ++polls >= RENDER_POLLS) finish(null);
    }, RENDER_POLL_MS);
    const onGuard = () => {
      if (underWay()) guard = setTimeout(onGuard, RENDER_GUARD_MS);
      else finish(ready());
    };
    let guard = setTimeout(onGuard, RENDER_GUARD_MS);
  });
}

// The pane's text and the preview's render of exactly it; blank text has no render to wait for.
export async function flushedRender(): Promise<{ markdown: string; html: string }> {
  const markdown = flushedPost().content;
  if (blank(markdown)) return { markdown, html: useEditorStore.getState().output };
  // A long text's wait is shown with how far its rendering has come.
  let told: string | number | null = null;
  let stopTelling = () => {};
  if (markdown.length > LARGE_DOCUMENT_CHARS && storeRendered().source !== markdown) {
    const doneOf = (s: EditorState) => (s.rendering?.source === markdown ? s.rendering.done : 0);
    const id = toast.loading(renderingLong(doneOf(useEditorStore.getState())));
    told = id;
    stopTelling = useEditorStore.subscribe((now, before) => {
      if (now.rendering !== before.rendering) toast.loading(renderingLong(doneOf(now)), { id });
    });
  }
  try {
    const html = await waitForRendered(markdown, storeRendered);
    if (html === null) throw RENDER_FAILED;
    return { markdown, html };
  } finally {
    stopTelling();
    if (told !== null) toast.dismiss(told);
  }
}
