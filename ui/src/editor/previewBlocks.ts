// Puts a long article's rendering into the preview element a slice at a time, and on each later
// rendering replaces only the parts that changed, so that the page answers input meanwhile.
// The blocks are grouped into chunks, each in an element of its own, and only the chunks near the
// part of the preview in view hold their HTML; the others stay empty at the height they had or are
// guessed to have. The whole of a long article is hundreds of megabytes of styled elements: putting
// it in takes slices longer than a frame, and every collection of a heap that holds millions of
// elements holds the page as long. Each chunk is parsed on its own: the renderer writes whole
// elements, and what it does not write (raw HTML) was sanitised per block, which closes every
// element it opens. Readers of the whole article take it from the rendering, not from here.
import { nextTask, SLICE_MS, type PreviewBlocks } from "./largeRender";

export const CHUNK_ATTR = "data-preview-chunk";
// A chunk ends after a block picked by its content, so that an edit changes only the chunks around it.
const CHUNK_PICK = 32;
// Small enough to be parsed and laid out well within a frame.
const CHUNK_MAX_CHARS = 64 * 1024;
// How far beyond the part in view chunks are filled, so that scrolling finds them ready.
const FILL_MARGIN = "1500px 0px";
// Until chunks of this preview have been measured.
const GUESSED_PX_PER_CHAR = 0.06;

interface Shown {
  shell: string;
  chunks: string[];
  elements: HTMLElement[];
  // The first node after the blocks (the reference list), or null.
  end: Node | null;
  section: Element;
}

const sectionOf = (f: DocumentFragment) => Array.from(f.children).find((e) => e.tagName === "SECTION") ?? null;

const picked = (b: string) => b.length > 0 && (b.length * 31 + b.charCodeAt(b.length >> 1)) % CHUNK_PICK === 0;

// The blocks from `from` up to the end of their chunk.
function chunkEnd(blocks: string[], from: number): number {
  let size = 0;
  for (let i = from; i < blocks.length; i++) {
    size += blocks[i].length;
    if (picked(blocks[i]) || size >= CHUNK_MAX_CHARS) return i + 1;
  }
  return blocks.length;
}

export class BlockPreview {
  private shown: Shown | null = null;
  private job = 0;
  private readonly html = new WeakMap<Element, string>();
  private readonly filled = new Set<HTMLElement>();
  private readonly observer: IntersectionObserver | null;
  private measuredPx = 0;
  private measuredChars = 0;

  // `onFill` is told of each chunk whose HTML was put in.
  constructor(
    private readonly el: HTMLElement,
    private readonly onFill: (chunk: HTMLElement) => void = () => {},
    private readonly scroller: HTMLElement | null = el.parentElement,
  ) {
    // Without one (a test's document), every chunk is filled at once.
    this.observer =
      typeof IntersectionObserver === "undefined"
        ? null
        : new IntersectionObserver((entries) => this.follow(entries), { root: scroller, rootMargin: FILL_MARGIN });
  }

  // Whole HTML, as short articles are shown.
  showHtml(html: string) {
    this.job++;
    this.shown = null;
    this.forget();
    delete this.el.dataset.long;
    if (this.scroller) this.scroller.style.overflowAnchor = "";
    this.el.removeAttribute("aria-busy");
    this.el.innerHTML = html;
  }

  // Resolves true once every chunk is in the page, false when a newer call took over.
  async show(b: PreviewBlocks): Promise<boolean> {
    const job = ++this.job;
    const shell = b.head + "\u0000" + b.tail;
    let s = this.shown;
    if (!s || s.shell !== shell || !this.el.contains(s.section)) {
      const t = document.createElement("template");
      t.innerHTML = b.head + b.tail;
      const section = sectionOf(t.content);
      if (!section) {
        // Not the renderer's shape; shown whole.
        this.showHtml(b.head + b.blocks.join("") + b.tail);
        return true;
      }
      const probe = document.createElement("template");
      probe.innerHTML = b.head;
      const before = sectionOf(probe.content)?.childNodes.length ?? 0;
      this.forget();
      this.el.dataset.long = "true";
      // Chunks grown above the part in view move it by hand (follow()): anchoring as well would move it twice.
      if (this.scroller) this.scroller.style.overflowAnchor = "none";
      this.el.replaceChildren(t.content);
      s = { shell, chunks: [], elements: [], end: section.childNodes[before] ?? null, section };
      this.shown = s;
    }
    const shown = s;
    this.el.setAttribute("aria-busy", "true");
    let started = performance.now();
    // Chunks already in the page are kept wherever the new list has them: an edit near the top
    // while the rest is still going in must not send it all in again.
    const spare = new Map<string, HTMLElement[]>();
    shown.chunks.forEach((c, i) => {
      const list = spare.get(c);
      if (list) list.push(shown.elements[i]);
      else spare.set(c, [shown.elements[i]]);
    });
    const placed = new Set<Element>();
    const chunks: string[] = [];
    const elements: HTMLElement[] = [];
    // True at every pause, so that a newer call starts from what is in the page.
    const commit = () => {
      const rest = shown.elements.filter((e) => !placed.has(e) && e.isConnected);
      const restChunks = shown.chunks.filter((_, i) => !placed.has(shown.elements[i]) && shown.elements[i].isConnected);
      shown.chunks = chunks.concat(restChunks);
      shown.elements = elements.concat(rest);
    };
    const old = shown.elements.slice();
    // The first of the page's chunks not yet placed: the new ones go in before it.
    let cursor = 0;
    const at = () => {
      while (cursor < old.length && placed.has(old[cursor])) cursor++;
      return cursor < old.length ? old[cursor] : shown.end;
    };
    for (let from = 0; from < b.blocks.length; ) {
      const to = chunkEnd(b.blocks, from);
      const html = b.blocks.slice(from, to).join("");
      from = to;
      const reuse = spare.get(html)?.find((e) => !placed.has(e));
      const anchor = at();
      let el: HTMLElement;
      if (reuse) {
        el = reuse;
        if (el !== anchor) shown.section.insertBefore(el, anchor);
      } else {
        el = this.chunk(html);
        shown.section.insertBefore(el, anchor);
      }
      placed.add(el);
      chunks.push(html);
      elements.push(el);
      if (performance.now() - started > SLICE_MS) {
        commit();
        await nextTask();
        started = performance.now();
        if (job !== this.job) return false;
      }
    }
    for (const e of old) if (!placed.has(e)) this.drop(e);
    shown.chunks = chunks;
    shown.elements = elements;
    this.el.removeAttribute("aria-busy");
    return true;
  }

  private chunk(html: string): HTMLElement {
    const el = document.createElement("div");
    el.setAttribute(CHUNK_ATTR, "");
    this.html.set(el, html);
    if (this.observer) {
      el.style.height = `${Math.round(html.length * this.pxPerChar())}px`;
      this.observer.observe(el);
    } else {
      this.fill(el);
    }
    return el;
  }

  private pxPerChar() {
    return this.measuredChars > 0 ? this.measuredPx / this.measuredChars : GUESSED_PX_PER_CHAR;
  }

  private fill(el: HTMLElement) {
    el.innerHTML = this.html.get(el) ?? "";
    el.style.height = "";
    this.filled.add(el);
    this.onFill(el);
  }

  private empty(el: HTMLElement, height: number) {
    el.style.height = `${height}px`;
    el.replaceChildren();
    this.filled.delete(el);
  }

  private drop(el: HTMLElement) {
    this.observer?.unobserve(el);
    this.filled.delete(el);
    el.remove();
  }

  private forget() {
    this.observer?.disconnect();
    this.filled.clear();
  }

  // Chunks coming near the part in view are filled, those leaving it emptied; a chunk filled above
  // it moves the part in view by as much as it grew, so that what is read stays in place.
  private follow(entries: IntersectionObserverEntry[]) {
    const grown: { el: HTMLElement; was: number }[] = [];
    const top = this.scroller?.getBoundingClientRect().top ?? 0;
    for (const entry of entries) {
      const el = entry.target as HTMLElement;
      if (!el.isConnected) continue;
      const isFilled = this.filled.has(el);
      if (entry.isIntersecting && !isFilled) {
        const above = entry.boundingClientRect.bottom <= top;
        grown.push({ el, was: above ? entry.boundingClientRect.height : -1 });
        this.fill(el);
      } else if (!entry.isIntersecting && isFilled) {
        this.empty(el, entry.boundingClientRect.height);
      }
    }
    let moved = 0;
    for (const { el, was } of grown) {
      const height = el.getBoundingClientRect().height;
      this.measuredPx += height;
      this.measuredChars += this.html.get(el)?.length ?? 0;
      if (was >= 0) moved += height - was;
    }
    if (moved !== 0 && this.scroller) this.scroller.scrollTop += moved;
  }
}
