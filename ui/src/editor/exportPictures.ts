// Pictures that an exported file carries with it. The daemon's addresses hold a port that changes at
// every start and a local path names a file of this machine only, so the HTML export embeds the
// bytes and the Markdown export writes them into a folder beside the file. Addresses of other hosts
// stay as they are, and so does a picture that cannot be read: the export still goes on.
//
// An article's addresses are its data: which of them may be read (a file the daemon stored, a local
// picture inside the asset scope) is the application's decision, taken where the files are; the
// page only hands it every address that is not another host's or a data address.
import { errorText, invoke } from "../bridge";
import { toast } from "../components/ui";
import { replacePictureAddresses } from "./pictureAddresses";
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

// Hosts of this machine and its networks, in any spelling a resolver takes: what they serve is only
// the application's to read, and no converter may fetch it.
const NEAR_HOST = new RegExp(
  "^(?:localhost|.*\\.localhost|\\d+|0x[0-9a-f.x]*|0(?:\\.\\d+){0,3}|127(?:\\.\\d+){0,3}|10(?:\\.\\d+){0,3}" +
    "|192\\.168(?:\\.\\d+){0,2}|172\\.(?:1[6-9]|2\\d|3[01])(?:\\.\\d+){0,2}|169\\.254(?:\\.\\d+){0,2}" +
    "|100\\.(?:6[4-9]|[7-9]\\d|1[01]\\d|12[0-7])(?:\\.\\d+){0,2}|\\[(?:::1?|::ffff:.*|f[cd][0-9a-f:.]*|fe[89ab][0-9a-f:.]*)\\])\\.?$",
  "i",
);

// Where an address points: another host's picture or one carrying its own bytes ("elsewhere"), a
// path relative to whatever reads the text, or this machine (its files, its servers and networks).
type AddressPlace = "elsewhere" | "relative" | "machine";

function addressPlace(address: string): AddressPlace {
  const a = address.trim();
  if (a === "" || /^data:/i.test(a)) return "elsewhere";
  const web = /^https?:\/\/([^/?#\\]*)/i.exec(a);
  if (web) {
    const host = web[1].replace(/:\d*$/, "");
    return web[1].includes("@") || NEAR_HOST.test(host) ? "machine" : "elsewhere";
  }
  return /^(?:[a-z][a-z0-9+.-]*:|\/)/i.test(a) ? "machine" : "relative";
}

// Left as it stands by the HTML and Markdown exports.
export function keptAsWritten(address: string): boolean {
  return addressPlace(address) !== "machine";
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

// A picture's bytes, or null when the application does not read its address.
async function readAddress(address: string): Promise<PictureData | null> {
  try {
    return parseDataUrl(await invoke("read_article_picture", { address: address.trim() }));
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
  const pictures = Array.from(root.querySelectorAll("img[src]")).filter((img) => !keptAsWritten(img.getAttribute("src")!));
  const addresses = [...new Set(pictures.map((img) => img.getAttribute("src")!))];
  const read = new Map<string, PictureData | null>();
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
    if (data) img.setAttribute("src", `data:${data.mime};base64,${data.base64}`);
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
  const pictures: string[] = [];
  replacePictureAddresses(markdown, (address) => {
    if (!keptAsWritten(address)) pictures.push(address);
    return null;
  });
  const addresses = [...new Set(pictures)];
  const links = new Map<string, string>();
  let unread = 0;
  for (let i = 0; i < addresses.length; i++) {
    const data = await readAddress(addresses[i]);
    if (!data) {
      unread++;
      continue;
    }
    const wanted = pictureFileName(addresses[i], data.mime, i);
    try {
      const name = await invoke("write_export_picture", { folder: folderPath, name: wanted, data: data.base64 });
      if (typeof name !== "string" || name === "") throw new Error("写入图片未返回文件名");
      links.set(addresses[i], `${linkSegment(folder)}/${linkSegment(name)}`);
    } catch (e) {
      console.warn("导出时写入图片失败", `${folderPath}/${wanted}`, errorText(e));
      unread++;
    }
  }
  const out = replacePictureAddresses(markdown, (address) => links.get(address) ?? null);
  return { markdown: out, unread };
}

// The Markdown the document converter gets: the converter reads every picture address it meets, so
// each one of this machine is handed over as a data address when the application reads it, and
// emptied when not, as is a relative one; other hosts' pictures and data addresses stay.
export async function pictureSafeMarkdown(markdown: string): Promise<LocalizedMarkdown> {
  const read = new Map<string, PictureData | null>();
  replacePictureAddresses(markdown, (address) => {
    if (addressPlace(address) !== "elsewhere") read.set(address, null);
    return null;
  });
  for (const address of read.keys()) {
    if (addressPlace(address) === "machine") read.set(address, await readAddress(address));
  }
  const out = replacePictureAddresses(markdown, (address) => {
    if (!read.has(address)) return null;
    const data = read.get(address);
    return data ? `data:${data.mime};base64,${data.base64}` : "";
  });
  return { markdown: out, unread: [...read.values()].filter((d) => !d).length };
}
