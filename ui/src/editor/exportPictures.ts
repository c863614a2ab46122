// Pictures that an exported file carries with it. The daemon's addresses hold a port that changes at
// every start and a local path names a file of this machine only, so the HTML export embeds the
// bytes and the Markdown export writes them into a folder beside the file. Addresses of other hosts
// stay as they are, and so does a picture that cannot be read: the export still goes on.
import { errorText, invoke } from "../bridge";
import { toast } from "../components/ui";
import { isDaemonAddress } from "../stores/daemonPort";
import { pictureAddresses, replacePictureAddresses } from "./pictureAddresses";
import { fileName, stripExtension } from "./uploads";

export interface PictureData {
  mime: string;
  base64: string;
}

// How the bytes of a picture can be read: from the daemon by its path, or from a local file.
export type PictureSource = { daemonPath: string } | { file: string };

function decodedPath(encoded: string): string | null {
  try {
    return decodeURIComponent(encoded);
  } catch {
    return null;
  }
}

export function pictureSource(address: string): PictureSource | null {
  const a = address.trim();
  if (isDaemonAddress(a)) {
    const m = /^http:\/\/127\.0\.0\.1:\d+(\/[^#]*)/.exec(a);
    return m ? { daemonPath: m[1] } : null;
  }
  const asset = /^(?:asset:\/\/localhost\/|https?:\/\/asset\.localhost\/)([^?#]+)/i.exec(a);
  if (asset) {
    const path = decodedPath(asset[1]);
    return path && path.startsWith("/") ? { file: path } : null;
  }
  const local = /^file:\/\/(?:localhost)?(\/[^?#]*)/i.exec(a);
  if (local) {
    const path = decodedPath(local[1]);
    return path ? { file: path } : null;
  }
  if (a.startsWith("/") && !a.startsWith("//")) return { file: a };
  return null;
}

// The file reader names every type it does not know JPEG; a drawing must be served as one.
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

async function readPicture(source: PictureSource): Promise<PictureData> {
  if ("daemonPath" in source) return parseDataUrl(await invoke("read_daemon_file_base64", { path: source.daemonPath }));
  const data = parseDataUrl(await invoke("read_file_base64", { path: source.file }));
  const known = TYPE_BY_EXTENSION[extensionOf(source.file)];
  return known ? { ...data, mime: known } : data;
}

// A picture's bytes, or null when its address names nothing this machine can read.
async function readAddress(address: string): Promise<PictureData | null> {
  const source = pictureSource(address);
  if (!source) return null;
  try {
    return await readPicture(source);
  } catch (e) {
    console.warn("导出时读取图片失败", address, errorText(e));
    return null;
  }
}

export function tellUnreadPictures(count: number): void {
  if (count > 0) toast.warning(`${count} 张图片无法读取，导出文件中保留了原地址`);
}

// Each read holds one of the application's threads for slow calls, and its reply in memory, until
// it is done: an article of hundreds of pictures must not take them all at once.
export const PICTURE_READS_AT_ONCE = 4;

// Replaces the source of every picture under `root` that can be read by a data address; gives
// the number of addresses that could not be read. Every distinct address is read once, whatever
// the number of pictures showing it.
export async function embedPictures(root: ParentNode): Promise<number> {
  const pictures = Array.from(root.querySelectorAll("img[src]")).filter((img) => pictureSource(img.getAttribute("src")!));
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

function unique(name: string, taken: Set<string>): string {
  let candidate = name;
  const dot = name.lastIndexOf(".");
  const stem = dot > 0 ? name.slice(0, dot) : name;
  const ext = dot > 0 ? name.slice(dot) : "";
  for (let n = 2; taken.has(candidate.toLowerCase()); n++) candidate = `${stem}-${n}${ext}`;
  taken.add(candidate.toLowerCase());
  return candidate;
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
// large photos holds one of them in memory, not all.
export async function localizePictures(markdown: string, markdownPath: string): Promise<LocalizedMarkdown> {
  const folder = assetsFolderName(markdownPath);
  const addresses = [...new Set(pictureAddresses(markdown).filter((a) => pictureSource(a) !== null))];
  const taken = new Set<string>();
  const links = new Map<string, string>();
  let unread = 0;
  for (let i = 0; i < addresses.length; i++) {
    const data = await readAddress(addresses[i]);
    if (!data) {
      unread++;
      continue;
    }
    const name = unique(pictureFileName(addresses[i], data.mime, i), taken);
    const path = `${folderOf(markdownPath)}${folder}/${name}`;
    try {
      await invoke("write_file_base64", { path, data: data.base64 });
    } catch (e) {
      console.warn("导出时写入图片失败", path, errorText(e));
      unread++;
      continue;
    }
    links.set(addresses[i], `${linkSegment(folder)}/${linkSegment(name)}`);
  }
  const out = replacePictureAddresses(markdown, (address) => links.get(address) ?? null);
  return { markdown: out, unread };
}
