// Images that go into article text: every one is uploaded to the daemon and its address written
// into the Markdown. While an upload runs, the text holds a placeholder image that is swapped for
// the result where it is first found; a placeholder the user deleted meanwhile drops the result.
import type { EditorView } from "@codemirror/view";
import { errorText, invoke } from "../bridge";
import { toast } from "../components/ui";
import { useEditorStore } from "./store";
import { rememberDaemonPort, withDaemonPort } from "../stores/daemonPort";
import { replacePictureAddresses } from "./pictureAddresses";

export const UPLOADING_ALT = "上传中…";
export const UPLOADING_SCHEME = "uploading:";
export const PASTE_LIMIT_BYTES = 10 * 1024 * 1024;
export const HTML_CONFIRM_BYTES = 5 * 1024 * 1024;
export const TOO_LARGE_MARKDOWN = "![图片过大（>10MB）]()";
export const AI_UPLOAD_FAILED_MARKDOWN = "![上传失败]()";
export const DEFAULT_IMAGE_ALT = "图片";
export const AI_IMAGE_ALT = "AI 生成插图";
export const IMAGE_DIALOG_FILTER = { name: "图片", extensions: ["png", "jpg", "jpeg", "gif", "webp", "svg"] };

const BASE64_SLICE = 32768;

const MIME_EXTENSIONS: Record<string, string> = {
  "image/png": "png",
  "image/jpeg": "jpg",
  "image/jpg": "jpg",
  "image/gif": "gif",
  "image/webp": "webp",
  "image/svg+xml": "svg",
};

// The clipboard's type exactly as given; anything unknown is sent as png.
export function mimeExtension(type: string): string {
  return MIME_EXTENSIONS[type] ?? "png";
}

// Generated images carry parameters and any letter case in their type.
export function aiMimeExtension(type: string): string {
  return mimeExtension(type.toLowerCase().split(";")[0]);
}

function randomBase36(n: number): string {
  let s = "";
  for (let i = 0; i < n; i++) s += Math.floor(Math.random() * 36).toString(36);
  return s;
}

export function newPlaceholderId(ai = false): string {
  const c = globalThis.crypto as Crypto | undefined;
  const id = typeof c?.randomUUID === "function" ? c.randomUUID() : `${Date.now().toString(36)}-${randomBase36(8)}`;
  return ai ? `ai-${id}` : id;
}

export function placeholderMarkdown(id: string): string {
  return `![${UPLOADING_ALT}](${UPLOADING_SCHEME}${id})`;
}

export function imageMarkdown(alt: string, url: string): string {
  return `![${alt}](${url})`;
}

export function bytesToBase64(bytes: Uint8Array): string {
  let binary = "";
  for (let i = 0; i < bytes.length; i += BASE64_SLICE) {
    binary += String.fromCharCode(...bytes.subarray(i, i + BASE64_SLICE));
  }
  return btoa(binary);
}

export function base64ToBytes(b64: string): Uint8Array {
  const binary = atob(b64);
  const out = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
  return out;
}

export function fileName(path: string): string {
  return path.slice(Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\")) + 1);
}

// "a.tar.gz" -> "a.tar"; ".env" stays whole.
export function stripExtension(name: string): string {
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(0, dot) : name;
}

export function fileStem(path: string): string {
  return stripExtension(fileName(path));
}

const FAILURE_TABLE: [string[], string][] = [
  [["picgo", "36677", "econnrefused", "connection refused"], "图片上传失败：请启动 PicGo 并开启 Server"],
  [["auth", "401", "凭据", "token", "access key"], "图片上传失败：图床凭据无效，请检查设置"],
  [["permission", "403", "权限"], "图片上传失败：当前凭据没有写入权限"],
  [["public", "公开", "私有"], "图片上传失败：请确认仓库或存储桶可公开读取"],
  [["timeout", "network", "连接", "网络"], "图片上传失败：网络连接异常，请稍后重试"],
];

// What the user reads about a failed upload: the first matching cause, else the raw text.
export function uploadFailureText(error: unknown): string {
  const text = errorText(error);
  const lower = text.toLowerCase();
  for (const [patterns, shown] of FAILURE_TABLE) {
    if (patterns.some((p) => lower.includes(p))) return shown;
  }
  return text === "" ? "图片保存失败，请稍后重试" : `图片保存失败：${text}`;
}

export function htmlNeedsConfirm(html: string): boolean {
  return new TextEncoder().encode(html).length > HTML_CONFIRM_BYTES;
}

function nonEmptyText(value: unknown, what: string): string {
  if (typeof value !== "string" || value === "") throw new Error(`${what}未返回有效地址`);
  return value;
}

export async function uploadImageBytes(bytes: Uint8Array, ext: string): Promise<string> {
  return nonEmptyText(await invoke("upload_image_bytes_to_daemon", { data: bytesToBase64(bytes), ext }), "图片上传");
}

export async function uploadImageFile(sourcePath: string): Promise<string> {
  return nonEmptyText(await invoke("upload_image_to_daemon", { sourcePath }), "图片上传");
}

// Local copy in the editor's assets folder; its path comes back.
export async function saveImageBytes(bytes: Uint8Array, ext = "png"): Promise<string> {
  return nonEmptyText(await invoke("save_image_bytes", { data: bytesToBase64(bytes), ext }), "图片保存");
}

export async function pickImageFile(): Promise<string | null> {
  const picked = await invoke("plugin:dialog|open", { options: { multiple: false, filters: [IMAGE_DIALOG_FILTER] } });
  if (Array.isArray(picked)) return picked[0] ?? null;
  return picked;
}

// A text the placeholders live in: the editor's view while it is open, else the store's post.
export interface PlaceholderText {
  read(): string;
  replace(from: number, to: number, text: string): void;
}

export function viewText(view: EditorView): PlaceholderText {
  return {
    read: () => view.state.doc.toString(),
    replace: (from, to, insert) => view.dispatch({ changes: { from, to, insert } }),
  };
}

export const storeText: PlaceholderText = {
  read: () => useEditorStore.getState().post.content,
  replace(from, to, insert) {
    const s = useEditorStore.getState();
    const c = s.post.content;
    s.updatePost(c.slice(0, from) + insert + c.slice(to));
  },
};

// False when the placeholder is no longer in the text.
export function fillPlaceholder(target: PlaceholderText, id: string, markdown: string): boolean {
  const marker = placeholderMarkdown(id);
  const at = target.read().indexOf(marker);
  if (at < 0) return false;
  target.replace(at, at + marker.length, markdown);
  return true;
}

export interface PastedImage {
  name: string;
  type: string;
  size: number;
  bytes(): Promise<Uint8Array>;
}

export function pastedImageOf(file: File): PastedImage {
  return {
    name: file.name,
    type: file.type,
    size: file.size,
    bytes: async () => new Uint8Array(await file.arrayBuffer()),
  };
}

// Puts one placeholder per image over the selection, then uploads them all at once; each finishes
// on its own. Resolves when every upload has ended.
export async function pasteImages(view: EditorView, images: PastedImage[]): Promise<void> {
  const ids = images.map(() => newPlaceholderId());
  const insert = ids.map(placeholderMarkdown).join("\n");
  const { from, to } = view.state.selection.main;
  view.dispatch({ changes: { from, to, insert }, selection: { anchor: from + insert.length } });
  const target = viewText(view);
  await Promise.all(
    images.map(async (image, i) => {
      if (image.size > PASTE_LIMIT_BYTES) {
        fillPlaceholder(target, ids[i], TOO_LARGE_MARKDOWN);
        return;
      }
      try {
        const url = await uploadImageBytes(await image.bytes(), mimeExtension(image.type));
        const alt = image.name ? stripExtension(image.name) : DEFAULT_IMAGE_ALT;
        fillPlaceholder(target, ids[i], imageMarkdown(alt || DEFAULT_IMAGE_ALT, url));
      } catch (error) {
        console.error("粘贴图片失败", error);
        fillPlaceholder(target, ids[i], imageMarkdown(uploadFailureText(error), ""));
      }
    }),
  );
}

// The image files of a paste; none leaves the paste to the editor.
export function clipboardImages(data: DataTransfer | null): File[] {
  if (!data) return [];
  const files: File[] = [];
  for (const item of Array.from(data.items ?? [])) {
    if (item.kind === "file" && item.type.startsWith("image/")) {
      const f = item.getAsFile();
      if (f) files.push(f);
    }
  }
  return files;
}

// For the editor's paste handler: true when the paste was taken over.
export function handleImagePaste(view: EditorView, event: ClipboardEvent): boolean {
  const files = clipboardImages(event.clipboardData);
  if (files.length === 0) return false;
  event.preventDefault();
  void pasteImages(view, files.map(pastedImageOf));
  return true;
}

// Where a generated image goes: after the cursor's line, set apart by blank lines.
export function aiInsertion(doc: string, cursor: number, marker: string): { at: number; insert: string } {
  const lineEnd = doc.indexOf("\n", cursor);
  const last = lineEnd < 0;
  const at = last ? doc.length : lineEnd;
  const after = doc.slice(at);
  const trailing = last || after.startsWith("\n\n") ? "" : "\n\n";
  return { at, insert: `\n\n${marker}${trailing}` };
}

// Rejects with the upload's failure after marking it in the text and telling the user.
export async function insertAiImage(
  view: EditorView | null | undefined,
  bytes: Uint8Array,
  alt: string,
  ext: string,
): Promise<void> {
  if (!view) return;
  const id = newPlaceholderId(true);
  const marker = placeholderMarkdown(id);
  const { at, insert } = aiInsertion(view.state.doc.toString(), view.state.selection.main.head, marker);
  view.dispatch({ changes: { from: at, insert }, selection: { anchor: at + 2 + marker.length } });
  const target = viewText(view);
  try {
    const url = await uploadImageBytes(bytes, ext);
    fillPlaceholder(target, id, imageMarkdown(alt || AI_IMAGE_ALT, url));
  } catch (error) {
    fillPlaceholder(target, id, AI_UPLOAD_FAILED_MARKDOWN);
    toast.error(`上传图片失败：${errorText(error)}`);
    throw error;
  }
}

const LOOPBACK_PORT = /http:\/\/127\.0\.0\.1:\d+/;

export function hasLoopbackAddress(text: string): boolean {
  return LOOPBACK_PORT.test(text);
}

// Only the daemon's own image addresses move to its current port; links, and pictures of other
// local servers, keep theirs.
export function rewriteLoopbackPort(text: string, port: number): string {
  return replacePictureAddresses(text, (address) => {
    const moved = withDaemonPort(address, port);
    return moved === address ? null : moved;
  });
}

export async function daemonPort(): Promise<number | null> {
  try {
    const port = (await invoke("get_server_status")).port ?? null;
    if (port !== null) rememberDaemonPort(port);
    return port;
  } catch {
    return null;
  }
}

// On opening the editor: the post and the unsaved new article follow a daemon that moved.
export async function rewriteStoredImagePorts(): Promise<void> {
  await useEditorStore.getState().draftsLoaded();
  const s = useEditorStore.getState();
  const draft = s.newArticleDraft;
  if (!hasLoopbackAddress(s.post.content) && !(draft && hasLoopbackAddress(draft.content))) return;
  const port = await daemonPort();
  if (port == null) return;
  const now = useEditorStore.getState();
  now.updatePost(rewriteLoopbackPort(now.post.content, port));
  if (now.newArticleDraft) {
    now.setNewArticleDraft({ ...now.newArticleDraft, content: rewriteLoopbackPort(now.newArticleDraft.content, port) });
  }
}
