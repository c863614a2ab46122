// Renders long articles away from the page, so that typing and clicks are answered while it works.
import { newBlockCache, renderBlocks, type RenderOptions } from "./render";
import { BATCH_CHARS, type WorkerReply } from "./largeRender";

const cache = newBlockCache();
const PROGRESS_MS = 200;
const post = (reply: WorkerReply) => (self as unknown as Worker).postMessage(reply);

self.onmessage = (e: MessageEvent<{ id: number; opts: RenderOptions; markdown: string }>) => {
  const { id, opts, markdown } = e.data;
  try {
    let told = 0;
    const r = renderBlocks(opts, markdown, cache, (done) => {
      const now = performance.now();
      if (now - told < PROGRESS_MS) return;
      told = now;
      post({ id, kind: "progress", done });
    });
    // In batches: one message of hundreds of megabytes would hold the page while it is copied in.
    let from = 0;
    let size = 0;
    for (let i = 0; i < r.blocks.length; i++) {
      size += r.blocks[i].length;
      if (size >= BATCH_CHARS) {
        post({ id, kind: "blocks", blocks: r.blocks.slice(from, i + 1), unsafe: r.unsafe.slice(from, i + 1) });
        from = i + 1;
        size = 0;
      }
    }
    post({ id, kind: "blocks", blocks: r.blocks.slice(from), unsafe: r.unsafe.slice(from) });
    post({ id, kind: "done", open: r.open, close: r.close, readingTime: r.readingTime });
  } catch (err) {
    post({ id, kind: "failed", error: String(err) });
  }
};
