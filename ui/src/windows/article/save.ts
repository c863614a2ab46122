// The rules of the two-step article save: what the editor window takes from its HTML, the record
// the save window gets back from the daemon, and the arguments it finishes the save with.
import { z } from "zod";

export const DESC_LENGTH = 120;
export const MAX_COVERS = 3;
export const UNTITLED = "未命名";

export const EXPORT_EMPTY = "文章内容为空，无法保存";

export interface SaveFields {
  files: string[];
  heading: string;
  paragraph: string;
}

export function extractSaveFields(html: string): SaveFields {
  const doc = new DOMParser().parseFromString(html, "text/html");
  const files = Array.from(doc.querySelectorAll("img"))
    .map((img) => (img.getAttribute("src") ?? "").trim())
    // Images still uploading have no address yet.
    .filter((src) => src !== "" && !src.startsWith("uploading:"));
  let heading = "";
  for (const tag of ["h1", "h2", "h3", "h4", "h5", "h6"]) {
    const el = doc.querySelector(tag);
    if (el) {
      heading = (el.textContent ?? "").trim();
      break;
    }
  }
  const paragraph =
    Array.from(doc.querySelectorAll("p"))
      .map((p) => (p.textContent ?? "").trim())
      .find((t) => t !== "") ?? "";
  return { files, heading, paragraph };
}

// A title stored at an earlier save was chosen by the user; only an article without one, or with
// the placeholder a save without any title gave it, is named by its heading.
export function saveTitle(storedTitle: string, heading: string, postTitle: string): string {
  const stored = storedTitle.trim();
  return (stored !== UNTITLED && stored) || heading || postTitle.trim() || UNTITLED;
}

// Cut by characters, not UTF-16 units, so a character outside the BMP is never split.
export function saveDescription(paragraph: string): string {
  return Array.from(paragraph).slice(0, DESC_LENGTH).join("");
}

export const pendingSaveSchema = z.object({
  tempID: z.number(),
  files: z.array(z.string()),
  title: z.string(),
  desc: z.string(),
  autoThumb: z.boolean(),
  thumb: z.array(z.string()).nullable(),
  markdown: z
    .string()
    .optional()
    .transform((v) => v ?? ""),
});

export type PendingSaveRecord = z.output<typeof pendingSaveSchema>;

export function parsePendingSave(value: unknown): PendingSaveRecord | null {
  const r = pendingSaveSchema.safeParse(value);
  return r.success ? r.data : null;
}

export type CoverMode = "auto" | "manual" | "none";

export function initialCoverMode(r: PendingSaveRecord): CoverMode {
  if (r.autoThumb) return "auto";
  return r.thumb && r.thumb.length > 0 ? "manual" : "none";
}

// Covers picked by hand: at most three, each once.
export function addCover(covers: string[], address: string): string[] {
  if (covers.length >= MAX_COVERS || covers.includes(address)) return covers;
  return [...covers, address];
}

// A generated cover goes first and pushes the last one out when three are chosen.
export function addGeneratedCover(covers: string[], address: string): string[] {
  if (covers.includes(address)) return covers;
  return [address, ...covers].slice(0, MAX_COVERS);
}

export interface SaveArticleArgs {
  tempId: number;
  title: string;
  desc: string;
  files: string[];
  autoThumb: boolean;
  thumb: string[];
}

export function saveArticleArgs(
  r: PendingSaveRecord,
  form: { title: string; desc: string; mode: CoverMode; covers: string[] },
): SaveArticleArgs {
  const thumb = form.mode === "auto" ? r.files.slice(0, 1) : form.mode === "manual" ? [...form.covers] : [];
  return {
    tempId: r.tempID,
    title: form.title.trim(),
    desc: form.desc.trim(),
    files: r.files,
    autoThumb: form.mode === "auto",
    thumb,
  };
}

// The editor window a finished save belongs to.
export function editorWindowLabel(tempID: number): string {
  return tempID < 0 ? "article-editor-new" : `article-editor-${tempID}`;
}

// The article id of an editor window's path, or null for a new article.
export function articleIdFromPath(path: string): number | null {
  const parts = path.split("/").filter(Boolean);
  if (parts.length < 2 || parts[0] !== "article-editor") return null;
  const id = Number.parseInt(parts[1], 10);
  return Number.isFinite(id) && id > 0 ? id : null;
}

const LIST_MARK = /^\s*(?:[-*•]|\d+[.、)]|（\d+）)\s*/;

// Title suggestions arrive one a line, often numbered or quoted.
export function titleCandidates(text: string): string[] {
  return text
    .split(/\r?\n/)
    .map((line) =>
      line
        .replace(LIST_MARK, "")
        .replace(/^[「『"']+/, "")
        .replace(/[」』"']+$/, "")
        .trim(),
    )
    .filter((line) => line !== "")
    .slice(0, 5);
}

export function uniqueTexts(texts: string[]): string[] {
  const out: string[] = [];
  for (const t of texts.map((s) => s.trim())) if (t && !out.includes(t)) out.push(t);
  return out;
}

// What the suggestions are generated from.
export function suggestionSource(r: PendingSaveRecord, title: string, desc: string): string {
  return r.markdown !== "" ? r.markdown : `${title}\n${desc}`.trim();
}
