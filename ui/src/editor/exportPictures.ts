// Pictures that an exported file carries with it. The daemon's addresses hold a port that changes at
// every start and a local path names a file of this machine only, so the HTML export embeds the
// bytes and the Markdown export writes them into a folder beside the file. Addresses of other hosts
// stay as they are, and so does a picture that cannot be read: the export still goes on.
//
// An article's addresses are its data: which of them may be read (a file the daemon stored, a local
// picture inside the asset scope), and where a Markdown text names pictures at all, is the
// application's decision, taken where the files are; the page asks it about every address that is
// not a data address.
import { errorText, invoke } from "../bridge";
import { toast } from "../components/ui";
import { fileName, stripExtension } from "./uploads";

export interface PictureData {
  mime: string;
  base64: string;
}

function decodedPath(encoded: string): string | null {
  try {
    return decodeURIComponent(encoded);
  } catch {
    return null;
  }
}

function isData(address: string): boolean {
  return /^\s*data:/i.test(address);
}

// A picture's type by its extension; a name without one takes the extension of its type.
const TYPE_BY_EXTENSION: Record<string, string> = {
  png: "image/png",
  jpg: "image/jpeg",
  jpeg: "image/jpeg",
  gif: "image/gif",
  webp: "image/webp",
  svg: "image/svg+xml",
  bmp: "image/bmp",
  avif: "image/avif",
  ico: "image/x-icon",
};

function extensionOf(name: string): string {
  const base = fileName(name.split(/[?#]/)[0]);
  const dot = base.lastIndexOf(".");
  return dot > 0 ? base.slice(dot + 1).toLowerCase() : "";
}

function parseDataUrl(value: unknown): PictureData {
  const m = typeof value === "string" ? /^data:([^;,]*);base64,(.*)$/s.exec(value) : null;
  if (!m) throw new Error("读取图片返回的不是数据地址");
  return { mime: m[1] || "application/octet-stream", base64: m[2] };
}

// A picture's bytes; "kept" for another host's picture, which stays as written; null when the
// application does not read its address.
async function readAddress(address: string): Promise<PictureData | "kept" | null> {
  try {
    const reply = await invoke("read_article_picture", { address: address.trim() });
    return reply === null ? "kept" : parseDataUrl(reply);
  } catch (e) {
    console.warn("导出时读取图片失败", address, errorText(e));
    return null;
  }
}

// `kept`: the file holds their addresses; otherwise they were left out of it.
export function tellUnreadPictures(count: number, kept = true): void {
  if (count === 0) return;
  toast.warning(kept ? `${count} 张图片无法读取，导出文件中保留了原地址` : `${count} 张图片无法读取，未放入导出的文档`);
}

// Each read holds one of the application's threads for slow calls, and its reply in memory, until
// it is done: an article of hundreds of pictures must not take them all at once.
export const PICTURE_READS_AT_ONCE = 4;

// Replaces the source of every picture under `root` that can be read by a data address; gives
// the number of addresses that could not be read. Every distinct address is read once, whatever
// the number of pictures showing it.
export async function embedPictures(root: ParentNode): Promise<number> {
  const pictures = Array.from(root.querySelectorAll("img[src]")).filter((img) => !isData(img.getAttribute("src")!));
  const addresses = [...new Set(pictures.map((img) => img.getAttribute("src")!))];
  const read = new Map<string, PictureData | "kept" | null>();
  let next = 0;
  const reader = async () => {
    while (next < addresses.length) {
      const address = addresses[next++];
      read.set(address, await readAddress(address));
    }
  };
  await Promise.all(Array.from({ length: Math.min(PICTURE_READS_AT_ONCE, addresses.length) }, reader));
  for (const img of pictures) {
    const data = read.get(img.getAttribute("src")!);
    if (data && data !== "kept") img.setAttribute("src", `data:${data.mime};base64,${data.base64}`);
  }
  return addresses.filter((a) => !read.get(a)).length;
}

// Where the pictures of an exported Markdown file go: a folder named after the file, beside it.
export function assetsFolderName(markdownPath: string): string {
  return `${stripExtension(fileName(markdownPath))}.assets`;
}

// The folder part of a path, its last separator included.
function folderOf(path: string): string {
  return path.slice(0, path.length - fileName(path).length);
}

// A picture's file name: the last part of its address, kept to characters every file system takes,
// with the extension of its type when it has none of its own.
function pictureFileName(address: string, mime: string, index: number): string {
  const path = address.split(/[?#]/)[0];
  const last = fileName(decodedPath(path) ?? path);
  let name = last.replace(/[\u0000-\u001f\u007f/\\:*?"<>|]/g, "_").replace(/^\.+/, "").trim();
  if (name.length > 120) name = name.slice(-120);
  if (!name) name = `image-${index + 1}`;
  if (!TYPE_BY_EXTENSION[extensionOf(name)]) {
    const ext = Object.entries(TYPE_BY_EXTENSION).find(([, type]) => type === mime)?.[0];
    if (ext) name += `.${ext}`;
  }
  return name;
}

// One path segment as a Markdown link writes it: what would end or bend the address is escaped.
export function linkSegment(segment: string): string {
  return segment.replace(/[\s()<>[\]%#?\\"'`^{}|]/gu, (c) =>
    Array.from(new TextEncoder().encode(c), (b) => `%${b.toString(16).toUpperCase().padStart(2, "0")}`).join(""),
  );
}

export interface LocalizedMarkdown {
  markdown: string;
  unread: number;
}

// Writes the pictures of `markdown` that can be read into the folder beside `markdownPath` and links
// them relatively; the others keep their addresses. One picture at a time, so an article of many
// large photos holds one of them in memory, not all. The application picks each file's name: a file
// already in the folder is never replaced (one with the same bytes is linked as it is).
export async function localizePictures(markdown: string, markdownPath: string): Promise<LocalizedMarkdown> {
  const folder = assetsFolderName(markdownPath);
  const folderPath = `${folderOf(markdownPath)}${folder}`;
  const addresses = await markdownPictures(markdown);
  const links: Record<string, string> = {};
  let unread = 0;
  for (let i = 0; i < addresses.length; i++) {
    const data = await readAddress(addresses[i]);
    if (data === "kept") continue;
    if (!data) {
      unread++;
      continue;
    }
    const wanted = pictureFileName(addresses[i], data.mime, i);
    try {
      const name = await invoke("write_export_picture", { folder: folderPath, name: wanted, data: data.base64 });
      if (typeof name !== "string" || name === "") throw new Error("写入图片未返回文件名");
      links[addresses[i]] = `${linkSegment(folder)}/${linkSegment(name)}`;
    } catch (e) {
      console.warn("导出时写入图片失败", `${folderPath}/${wanted}`, errorText(e));
      unread++;
    }
  }
  return { markdown: await replacePictures(markdown, links), unread };
}

// The addresses of the pictures a Markdown text shows, as the application reads the text: each
// once, data addresses left out.
async function markdownPictures(markdown: string): Promise<string[]> {
  const reply = await invoke("article_picture_addresses", { markdown });
  if (!Array.isArray(reply)) throw new Error("读取图片地址未返回列表");
  return reply.filter((a): a is string => typeof a === "string" && !isData(a));
}

// `markdown` with the pictures of the addresses in `replacements` pointed elsewhere; an empty
// replacement leaves the picture without an address.
async function replacePictures(markdown: string, replacements: Record<string, string>): Promise<string> {
  if (Object.keys(replacements).length === 0) return markdown;
  const reply = await invoke("replace_article_pictures", { markdown, replacements });
  if (typeof reply !== "string") throw new Error("替换图片地址未返回文本");
  return reply;
}

// What the pictures a converted document carries may add up to: each of them is copied whole into
// the text handed to the converter, and again on every step after.
export const DOCUMENT_PICTURE_BUDGET = 256 * 1024 * 1024;

export function tellPicturesOverBudget(count: number): void {
  if (count === 0) return;
  toast.warning(`${count} 张图片超出导出文档的图片总量上限（${DOCUMENT_PICTURE_BUDGET / (1024 * 1024)} MB），未放入导出的文档`);
}

export interface ConverterMarkdown extends LocalizedMarkdown {
  overBudget: number;
}

// The Markdown the document converter gets: the converter reads every picture address it meets, so
// each one of this machine is handed over as a data address when the application reads it, and
// emptied when not, as is a relative one; other hosts' pictures and data addresses stay. Past the
// budget, pictures are left out.
export async function pictureSafeMarkdown(markdown: string, budget = DOCUMENT_PICTURE_BUDGET): Promise<ConverterMarkdown> {
  const replacements: Record<string, string> = {};
  let unread = 0;
  let overBudget = 0;
  let total = 0;
  for (const address of await markdownPictures(markdown)) {
    const data = total < budget ? await readAddress(address) : "over";
    if (data === "kept") continue;
    replacements[address] = "";
    if (data === null) {
      unread++;
      continue;
    }
    const size = data === "over" ? budget : Math.floor((data.base64.length * 3) / 4);
    if (data === "over" || total + size > budget) {
      overBudget++;
      continue;
    }
    total += size;
    replacements[address] = `data:${data.mime};base64,${data.base64}`;
  }
  return { markdown: await replacePictures(markdown, replacements), unread, overBudget };
}
