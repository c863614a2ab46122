// Long articles: rendered in a worker (or, where the page has none, at once), sanitised a block at a
// time between tasks, and put into the preview in chunks, each as it comes near the view
// (previewBlocks.ts).
import {
  newBlockCache,
  PREVIEW_PRE_RULE,
  renderBlocks,
  sanitiserWouldChange,
  type ReadingTime,
  type RenderOptions,
} from "./render";
import { sanitizeHtml } from "./sanitize";

// Shorter texts render at once as they always have: well under a frame's worth of work.
export const LARGE_DOCUMENT_CHARS = 32 * 1024;
export const BATCH_CHARS = 4 * 1024 * 1024;
// Work done on the page between two chances for input to be answered.
export const SLICE_MS = 8;

export type WorkerReply =
  | { id: number; kind: "progress"; done: number }
  | { id: number; kind: "blocks"; blocks: string[]; unsafe: boolean[] }
  | { id: number; kind: "done"; open: string; close: string; readingTime: ReadingTime }
  | { id: number; kind: "failed"; error: string };

// A rendering ready for the preview: `head` and `tail` hold everything around the blocks.
export interface PreviewBlocks {
  head: string;
  blocks: string[];
  tail: string;
  source: string;
  readingTime: ReadingTime;
}

export const joinBlocks = (b: PreviewBlocks) => b.head + b.blocks.join("") + b.tail;

// Resolves after pending input and rendering have had their turn.
export function nextTask(): Promise<void> {
  return new Promise((ok) => {
    const ch = new MessageChannel();
    ch.port1.onmessage = () => {
      ch.port1.close();
      ok();
    };
    ch.port2.postMessage(null);
  });
}

interface Rendering {
  open: string;
  close: string;
  blocks: string[];
  unsafe: boolean[];
  readingTime: ReadingTime;
}

function makeWorker(): Worker | null {
  if (typeof Worker === "undefined") return null;
  try {
    return new Worker(new URL("./renderWorker.ts", import.meta.url), { type: "module" });
  } catch {
    return null;
  }
}

// One renderer per page: a request made while one runs waits, and only the latest waiting one is
// rendered; replies to superseded requests are dropped.
export class LargeRenderer {
  private worker: Worker | null | undefined;
  private readonly cache = newBlockCache();
  private busy = false;
  private waiting: {
    opts: RenderOptions;
    markdown: string;
    onProgress: (done: number) => void;
    done: (r: Rendering | null) => void;
  } | null = null;
  private seq = 0;

  // `onProgress` is told of the part rendered (0 to 1) while the worker renders.
  render(opts: RenderOptions, markdown: string, onProgress: (done: number) => void = () => {}): Promise<Rendering | null> {
    return new Promise((done) => {
      this.waiting?.done(null);
      this.waiting = { opts, markdown, onProgress, done };
      this.pump();
    });
  }

  private pump() {
    if (this.busy || !this.waiting) return;
    const job = this.waiting;
    this.waiting = null;
    this.busy = true;
    const finish = (r: Rendering | null) => {
      this.busy = false;
      // A newer request supersedes this one's result.
      job.done(this.waiting ? null : r);
      this.pump();
    };
    if (this.worker === undefined) this.worker = makeWorker();
    const worker = this.worker;
    if (!worker) {
      finish(renderBlocks(job.opts, job.markdown, this.cache));
      return;
    }
    const id = ++this.seq;
    const blocks: string[] = [];
    const unsafe: boolean[] = [];
    const stop = () => {
      worker.removeEventListener("message", onMessage);
      worker.removeEventListener("error", onError);
    };
    const onMessage = (e: MessageEvent<WorkerReply>) => {
      const m = e.data;
      if (m.id !== id) return;
      if (m.kind === "progress") {
        job.onProgress(m.done);
        return;
      }
      if (m.kind === "blocks") {
        for (const b of m.blocks) blocks.push(b);
        for (const u of m.unsafe) unsafe.push(u);
        return;
      }
      stop();
      if (m.kind === "done") finish({ open: m.open, close: m.close, blocks, unsafe, readingTime: m.readingTime });
      else finish(renderBlocks(job.opts, job.markdown, this.cache));
    };
    // A worker that cannot start (a page that may not load one) leaves rendering to the page.
    const onError = (e: Event) => {
      e.preventDefault?.();
      stop();
      worker.terminate();
      this.worker = null;
      finish(renderBlocks(job.opts, job.markdown, this.cache));
    };
    worker.addEventListener("message", onMessage);
    worker.addEventListener("error", onError);
    worker.postMessage({ id, opts: job.opts, markdown: job.markdown });
  }
}

// The blocks the sanitiser would change are sanitised each on its own, a slice at a time; null when
// `stale` says a newer text came meanwhile.
export async function previewBlocks(
  r: Rendering,
  source: string,
  tailRule: string,
  stale: () => boolean,
): Promise<PreviewBlocks | null> {
  const blocks = r.blocks.slice();
  let started = performance.now();
  for (let i = 0; i < blocks.length; i++) {
    if (r.unsafe[i] || sanitiserWouldChange(blocks[i])) blocks[i] = sanitizeHtml(blocks[i]);
    if (performance.now() - started > SLICE_MS) {
      await nextTask();
      if (stale()) return null;
      started = performance.now();
    }
  }
  return { head: PREVIEW_PRE_RULE + r.open, blocks, tail: r.close + tailRule, source, readingTime: r.readingTime };
}
