// Puts a long article's rendering into the preview element a slice at a time, and on each later
// rendering replaces only the parts that changed, so that the page answers input meanwhile.
// The blocks are grouped into chunks, each in an element of its own that is not laid out while out
// of sight: a flat list of a few hundred thousand blocks is laid out whole after every slice. Each
// chunk is parsed on its own: the renderer writes whole elements, and what it does not write (raw
// HTML) was sanitised per block, which closes every element it opens. Readers of the preview take
// the chunks' contents without the chunk elements (unwrapChunks).
import { nextTask, SLICE_MS, type PreviewBlocks } from "./largeRender";

export const CHUNK_ATTR = "data-preview-chunk";
// A chunk ends after a block picked by its content, so that an edit changes only the chunks around it.
const CHUNK_PICK = 64;
const CHUNK_MAX_CHARS = 1024 * 1024;

interface Shown {
  shell: string;
  chunks: string[];
  elements: Element[];
  // The first node after the blocks (the reference list), or null.
  end: Node | null;
  section: Element;
}

const sectionOf = (f: DocumentFragment) => Array.from(f.children).find((e) => e.tagName === "SECTION") ?? null;

export function chunksOf(blocks: string[]): string[] {
  const chunks: string[] = [];
  let from = 0;
  let size = 0;
  for (let i = 0; i < blocks.length; i++) {
    const b = blocks[i];
    size += b.length;
    const picked = b.length > 0 && (b.length * 31 + b.charCodeAt(b.length >> 1)) % CHUNK_PICK === 0;
    if (picked || size >= CHUNK_MAX_CHARS || i === blocks.length - 1) {
      chunks.push(blocks.slice(from, i + 1).join(""));
      from = i + 1;
      size = 0;
    }
  }
  return chunks;
}

// The preview's copy as the renderer wrote it.
export function unwrapChunks(root: Element): void {
  for (const c of Array.from(root.querySelectorAll(`[${CHUNK_ATTR}]`))) c.replaceWith(...Array.from(c.childNodes));
}

export class BlockPreview {
  private shown: Shown | null = null;
  private job = 0;

  constructor(private readonly el: HTMLElement) {}

  // Whole HTML, as short articles are shown.
  showHtml(html: string) {
    this.job++;
    this.shown = null;
    delete this.el.dataset.long;
    this.el.innerHTML = html;
  }

  // Resolves true once every block is in the page, false when a newer call took over.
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
      this.el.dataset.long = "true";
      this.el.replaceChildren(t.content);
      s = { shell, chunks: [], elements: [], end: section.childNodes[before] ?? null, section };
      this.shown = s;
    }
    const shown = s;
    const next = chunksOf(b.blocks);
    let started = performance.now();
    const pause = async () => {
      if (performance.now() - started <= SLICE_MS) return false;
      await nextTask();
      started = performance.now();
      return job !== this.job;
    };
    // Chunks already in the page are kept wherever the new list has them: an edit near the top
    // while the rest is still going in must not send it all in again.
    const spare = new Map<string, Element[]>();
    shown.chunks.forEach((c, i) => {
      const list = spare.get(c);
      if (list) list.push(shown.elements[i]);
      else spare.set(c, [shown.elements[i]]);
    });
    const placed = new Set<Element>();
    const chunks: string[] = [];
    const elements: Element[] = [];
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
    for (let i = 0; i < next.length; i++) {
      const reuse = spare.get(next[i])?.find((e) => !placed.has(e));
      const anchor = at();
      let el: Element;
      if (reuse) {
        el = reuse;
        if (el !== anchor) shown.section.insertBefore(el, anchor);
      } else {
        el = document.createElement("div");
        el.setAttribute(CHUNK_ATTR, "");
        el.innerHTML = next[i];
        shown.section.insertBefore(el, anchor);
      }
      placed.add(el);
      chunks.push(next[i]);
      elements.push(el);
      if (performance.now() - started > SLICE_MS) {
        commit();
        if (await pause()) return false;
      }
    }
    for (const e of old) if (!placed.has(e)) e.remove();
    shown.chunks = chunks;
    shown.elements = elements;
    return true;
  }
}
