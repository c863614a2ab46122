import { useRef, useState } from "react";
import { Marked } from "marked";
import frontMatter from "front-matter";
import { errorText, invoke } from "../bridge";
import { Button, Dialog } from "../components/ui";
import { ConfirmDialog } from "./ConfirmDialog";
import { handlePandocError } from "../stores/pandoc";
import { defaultExportName, withFrontMatter } from "./frontMatter";
import { formatArticleContent, formatCss } from "./prettify";
import { useEditorStore } from "./store";
import { flushedPost } from "./rendered";
import { fileName, fileStem } from "./uploads";
import { localizePictures, pictureSafeMarkdown, tellPicturesOverBudget, tellUnreadPictures } from "./exportPictures";
import css from "./insert.module.css";

export interface Notice {
  title: string;
  message: string;
}

// A page this large is slow to open in mail and note applications, so the user confirms it first.
export const HTML_SIZE_LIMIT = 5 * 1024 * 1024;

// The page built for an export, held while the user confirms its size.
export interface LargeHtml {
  largeHtmlBytes: number;
  html: string;
}

// Null means the user dismissed a dialog, or the operation has nothing to report.
export type OperationResult = Notice | LargeHtml | null;

export interface FileOperation {
  key: string;
  label: string;
  failTitle: string;
  tooltip?: string;
  // `confirmed`: the large page the user agreed to export as it was built.
  run(confirmed: LargeHtml | null): Promise<OperationResult>;
}

export const MARKDOWN_FILTERS = [
  { name: "Markdown", extensions: ["md", "markdown", "mdx"] },
  { name: "文本", extensions: ["txt"] },
];
export const DOCUMENT_FILTER = { name: "文档", extensions: ["docx", "html", "htm", "rst", "wiki", "mediawiki", "odt", "rtf"] };
export const EXPORT_DOCUMENT_FILTERS = [
  { name: "Word", extensions: ["docx"] },
  { name: "HTML", extensions: ["html", "htm"] },
  { name: "reStructuredText", extensions: ["rst"] },
  { name: "MediaWiki", extensions: ["wiki", "mediawiki"] },
  { name: "OpenDocument", extensions: ["odt"] },
  { name: "RTF", extensions: ["rtf"] },
  { name: "LaTeX", extensions: ["tex"] },
];
export const IMPORT_DOC_TIP = "支持导入 .docx/.html|.htm/.rst/.wiki|.mediawiki 转换为 markdown";
export const EXPORT_DOC_TIP = "支持将 markdown 导出为 .docx/.html|.htm/.rst/.wiki|.mediawiki";

async function openOne(filters: { name: string; extensions: string[] }[]): Promise<string | null> {
  const picked = await invoke("plugin:dialog|open", { options: { multiple: false, filters } });
  return Array.isArray(picked) ? (picked[0] ?? null) : picked;
}

function textResult(value: unknown, what: string): string {
  if (typeof value !== "string") throw new Error(`${what}返回的不是文本`);
  return value;
}

function imported(title: string, content: string): Notice {
  useEditorStore.getState().replacePost({ title, content, updatedAt: Date.now() });
  return { title: "导入成功", message: `已导入文章「${title}」` };
}

const written = (path: string): Notice => ({ title: "导出成功", message: `已写入 ${fileName(path)}` });

export async function importMarkdown(): Promise<Notice | null> {
  const path = await openOne(MARKDOWN_FILTERS);
  if (!path) return null;
  const text = textResult(await invoke("read_text_file_utf8", { path }), "读取文件");
  return imported(fileStem(path), text);
}

export async function importDocument(): Promise<Notice | null> {
  const path = await openOne([DOCUMENT_FILTER]);
  if (!path) return null;
  const markdown = textResult(await invoke("pandoc_input", { filePath: path }), "文档转换");
  return imported(fileStem(path), markdown);
}

export async function exportMarkdown(): Promise<Notice | null> {
  const post = flushedPost();
  const path = await invoke("plugin:dialog|save", {
    options: { defaultPath: `${defaultExportName(post.title, "markdown")}.md`, filters: [{ name: "Markdown", extensions: ["md"] }] },
  });
  if (!path) return null;
  const { markdown, unread } = await localizePictures(post.content, path);
  await invoke("write_text_file_utf8", { path, content: withFrontMatter(markdown, post.title ?? "未命名") });
  tellUnreadPictures(unread);
  return written(path);
}

export function largeHtmlMessage(bytes: number): string {
  const mb = (bytes / (1024 * 1024)).toFixed(2);
  return `预览 HTML 约 ${mb} MB，已超过 ${HTML_SIZE_LIMIT / (1024 * 1024)} MB 阈值。继续导出可能在邮件/笔记应用中加载缓慢，是否继续？`;
}

// A confirmed large page is written as it was built: building reads every picture again.
export async function exportHtml(htmlDocument: () => Promise<string>, confirmed: LargeHtml | null = null): Promise<OperationResult> {
  const html = confirmed?.html ?? (await htmlDocument());
  const bytes = new TextEncoder().encode(html).length;
  if (!confirmed && bytes > HTML_SIZE_LIMIT) return { largeHtmlBytes: bytes, html };
  const post = useEditorStore.getState().post;
  const path = await invoke("plugin:dialog|save", {
    options: { defaultPath: `${defaultExportName(post.title, "html")}.html`, filters: [{ name: "HTML", extensions: ["html"] }] },
  });
  if (!path) return null;
  await invoke("write_text_file_utf8", { path, content: html });
  return written(path);
}

export async function formatMarkdownContent(): Promise<null> {
  await formatArticleContent(useEditorStore.getState);
  return null;
}

// The store only: the daemon gets the text with the next edit in the CSS panel.
export async function formatCustomCss(): Promise<null> {
  const formatted = await formatCss(useEditorStore.getState().customCss);
  useEditorStore.getState().setCustomCss(formatted);
  return null;
}

// HTML targets get the styled page; every other format goes through the converter.
export async function exportDocument(htmlDocument: () => Promise<string>): Promise<Notice | null> {
  const post = flushedPost();
  const path = await invoke("plugin:dialog|save", {
    options: { defaultPath: `${defaultExportName(post.title, "document")}.docx`, filters: EXPORT_DOCUMENT_FILTERS },
  });
  if (!path) return null;
  if (/\.html?$/i.test(path)) {
    await invoke("write_text_file_utf8", { path, content: await htmlDocument() });
    return written(path);
  }
  const { markdown, unread, overBudget } = await pictureSafeMarkdown(post.content);
  const result = await invoke("pandoc_output", { markdown, filePath: path });
  tellUnreadPictures(unread, false);
  tellPicturesOverBudget(overBudget);
  return written(typeof result === "string" && result !== "" ? result : path);
}

// The context menu's copies of the imports and exports: failures go to the console only, and
// success shows nothing.
export function contextMenuOperations(htmlDocument: () => Promise<string>): { label: string; run(): Promise<void> }[] {
  const quiet = (label: string, failure: string, op: () => Promise<Notice | null>) => ({
    label,
    async run() {
      try {
        await op();
      } catch (e) {
        handlePandocError(e);
        console.error(failure, e);
      }
    },
  });
  return [
    quiet("导入 .md", "导入 Markdown 失败", importMarkdown),
    quiet("导入文档（docx 等）", "导入文档失败", importDocument),
    quiet("导出文档（docx 等）", "导出文档失败", () => exportDocument(htmlDocument)),
  ];
}

function textOfHtml(html: string): string {
  const doc = new DOMParser().parseFromString(html, "text/html");
  for (const br of Array.from(doc.querySelectorAll("br"))) br.replaceWith("\n");
  return doc.body.textContent ?? "";
}

// Each Markdown block's text, blocks set apart by one blank line.
export function plainText(content: string): string {
  let body = content;
  try {
    body = frontMatter(content).body;
  } catch {
    // Not front matter after all: the whole text is the body.
  }
  const marked = new Marked({ gfm: true, breaks: true });
  const blocks = marked
    .lexer(body)
    .filter((t) => t.type !== "space")
    .map((t) => textOfHtml(marked.parser([t])).trim());
  return blocks
    .filter((b) => b !== "")
    .join("\n\n")
    .replace(/[ \t]+\n/g, "\n")
    .replace(/\n{3,}/g, "\n\n")
    .trim();
}

export function fileOperations(htmlDocument: () => Promise<string>): FileOperation[] {
  return [
    { key: "import", label: "导入 Markdown", failTitle: "导入失败", run: importMarkdown },
    { key: "exportMd", label: "导出 Markdown", failTitle: "导出 Markdown 失败", run: exportMarkdown },
    { key: "exportHtml", label: "导出 HTML", failTitle: "导出 HTML 失败", run: (confirmed) => exportHtml(htmlDocument, confirmed) },
    { key: "importDoc", label: "导入文档", failTitle: "导入文档失败", tooltip: IMPORT_DOC_TIP, run: importDocument },
    {
      key: "exportDoc",
      label: "导出文档",
      failTitle: "导出文档失败",
      tooltip: EXPORT_DOC_TIP,
      run: () => exportDocument(htmlDocument),
    },
    { key: "formatMd", label: "格式化 Markdown", failTitle: "格式化 Markdown 失败", run: formatMarkdownContent },
    { key: "formatCss", label: "格式化 CSS", failTitle: "格式化 CSS 失败", run: formatCustomCss },
  ];
}

export function FileMenu({
  htmlDocument,
}: {
  // Builds the exported HTML page; an export to .html or .htm writes it instead of converting.
  htmlDocument: () => Promise<string>;
}) {
  const [open, setOpen] = useState(false);
  const [busy, setBusy] = useState<string | null>(null);
  const [notice, setNotice] = useState<Notice | null>(null);
  const [large, setLarge] = useState<{ op: FileOperation; page: LargeHtml } | null>(null);
  const [copied, setCopied] = useState<string | null>(null);
  const copyTimer = useRef<ReturnType<typeof setTimeout>>(undefined);

  const operations = fileOperations(htmlDocument);

  const run = async (op: FileOperation, confirmed: LargeHtml | null = null) => {
    setBusy(op.key);
    setOpen(false);
    try {
      const n = await op.run(confirmed);
      if (n && "largeHtmlBytes" in n) setLarge({ op, page: n });
      else if (n) setNotice(n);
    } catch (e) {
      if (!handlePandocError(e)) setNotice({ title: op.failTitle, message: errorText(e) });
    } finally {
      setBusy(null);
    }
  };

  const copy = async () => {
    clearTimeout(copyTimer.current);
    try {
      await navigator.clipboard.writeText(plainText(flushedPost().content));
      setCopied("已复制");
    } catch {
      setCopied("复制纯文本失败");
    }
    copyTimer.current = setTimeout(() => setCopied(null), 1500);
  };

  return (
    <span className={css.fileMenu}>
      <Button aria-haspopup="menu" aria-expanded={open} busy={busy !== null} onClick={() => setOpen((o) => !o)}>
        文件
      </Button>
      {open && (
        <div role="menu" className={css.menu}>
          {operations.map((op) => (
            <button key={op.key} type="button" role="menuitem" title={op.tooltip} disabled={busy !== null} onClick={() => void run(op)}>
              {op.label}
            </button>
          ))}
          <button type="button" role="menuitem" onClick={() => void copy()}>
            复制纯文本
          </button>
        </div>
      )}
      {copied && <span className={css.copied}>{copied}</span>}
      <ConfirmDialog
        open={large !== null}
        title="HTML 体积较大"
        description={large ? largeHtmlMessage(large.page.largeHtmlBytes) : undefined}
        confirmLabel="仍然导出"
        variant="primary"
        onCancel={() => setLarge(null)}
        onConfirm={() => {
          const { op, page } = large!;
          setLarge(null);
          void run(op, page);
        }}
      />
      <Dialog open={notice !== null} onOpenChange={(o) => !o && setNotice(null)} title={notice?.title ?? ""} description={notice?.message}>
        <div style={{ display: "flex", justifyContent: "flex-end" }}>
          <Button variant="primary" onClick={() => setNotice(null)}>
            确定
          </Button>
        </div>
      </Dialog>
    </span>
  );
}
