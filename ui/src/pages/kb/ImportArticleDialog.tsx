import { useRef, useState } from "react";
import { Button, Dialog, Input } from "../../components/ui";
import { kbApi } from "../../kb/api";
import {
  diskFull,
  DISK_FULL_IMPORT_TEXT,
  errorText,
  failureDetail,
  importStepFailed,
  kbFailureMessage,
  KEPT_ARTICLE_NOTE,
  keptArticle,
  reportKbToast,
  serviceUnreached,
} from "../../kb/errors";
import type { KbArticle } from "../../kb/schemas";
import { useKbStatusStore } from "../../kb/status";
import { chunkOverlapOf, chunkSizeOf, fileMeta } from "./detail";
import css from "./kb.module.css";

type Mode = "text" | "url";

function readText(file: File): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result ?? ""));
    reader.onerror = () => reject(reader.error?.message ?? "读取失败");
    reader.readAsText(file);
  });
}

export function ImportArticleDialog({
  kbId,
  open,
  onClose,
  onImported,
  onFailed,
}: {
  kbId: string;
  open: boolean;
  onClose(): void;
  onImported(a: KbArticle): void;
  // After a failure of the import itself, which may have stored the article; `kept` when it did.
  onFailed(kept: boolean): void;
}) {
  const rebuilding = useKbStatusStore((s) => s.rebuildingIndexes);
  const [mode, setMode] = useState<Mode>("text");
  const [title, setTitle] = useState("");
  const [content, setContent] = useState("");
  const [type, setType] = useState("markdown");
  const [url, setUrl] = useState("");
  const [advanced, setAdvanced] = useState(false);
  const [size, setSize] = useState("800");
  const [overlap, setOverlap] = useState("100");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const picker = useRef<HTMLInputElement>(null);

  const reset = () => {
    setMode("text");
    setTitle("");
    setContent("");
    setType("markdown");
    setUrl("");
    setAdvanced(false);
    setSize("800");
    setOverlap("100");
    setError(null);
  };
  const close = () => {
    reset();
    onClose();
  };

  async function takeFile(file: File | undefined) {
    if (!file) return;
    try {
      const text = await readText(file);
      const meta = fileMeta(file.name);
      setContent(text);
      setTitle((t) => t || meta.title);
      setType(meta.type);
      setError(null);
    } catch (e) {
      setError(`读取文件失败：${errorText(e)}`);
    }
  }

  async function submit() {
    const chunks = advanced ? { chunk_size: chunkSizeOf(size), chunk_overlap: chunkOverlapOf(overlap) } : {};
    if (mode === "url") {
      if (!url.trim()) return setError("请填写文章 URL");
    } else {
      if (!title.trim()) return setError("请填写标题");
      if (!content.trim()) return setError("请填写或导入正文");
    }
    setError(null);
    setBusy(true);
    try {
      const article =
        mode === "url"
          ? await kbApi.importArticleUrl(kbId, { url: url.trim(), title: title.trim(), content_type: "", ...chunks })
          : await kbApi.importArticle(kbId, { title: title.trim(), content, content_type: type, ...chunks });
      reset();
      onImported(article);
    } catch (e) {
      const kept = keptArticle(e);
      const pageAdvice = mode === "url" && !importStepFailed(e) && !serviceUnreached(e);
      const advice = kept ? KEPT_ARTICLE_NOTE : pageAdvice ? "如页面无法读取，可改用粘贴正文导入。" : "";
      const lead = mode === "url" ? "URL 导入失败：" : "导入失败：";
      const message = diskFull(e) ? DISK_FULL_IMPORT_TEXT : `${lead}${kbFailureMessage(e)}${advice && `。${advice}`}`;
      reportKbToast(message, failureDetail(e));
      if (kept) reset();
      if (importStepFailed(e)) onFailed(kept);
    } finally {
      setBusy(false);
    }
  }

  return (
    <Dialog open={open} onOpenChange={(o) => !o && close()} title="导入文章" description="支持文件、正文粘贴和 URL 抽取。导入后会自动向量化用于检索。">
      <div className={css.page} style={{ padding: 0 }}>
        <div className={css.row} role="tablist">
          <Button role="tab" aria-selected={mode === "text"} variant={mode === "text" ? "primary" : "default"} onClick={() => setMode("text")}>
            文件/正文
          </Button>
          <Button role="tab" aria-selected={mode === "url"} variant={mode === "url" ? "primary" : "default"} onClick={() => setMode("url")}>
            URL 导入
          </Button>
        </div>
        {rebuilding && <p className={css.error}>正在重建向量索引，导入功能暂时不可用</p>}
        <label className={css.field}>
          {mode === "url" ? "标题（可选）" : "标题"}
          <Input value={title} maxLength={120} placeholder="例如：我的第一篇文章" onChange={(e) => setTitle(e.target.value)} />
        </label>
        {mode === "text" ? (
          <>
            <div
              className={css.panel}
              onDragOver={(e) => e.preventDefault()}
              onDrop={(e) => {
                e.preventDefault();
                void takeFile(e.dataTransfer.files[0]);
              }}
              aria-label="文件拖放区"
            >
              <span>
                拖拽文件到此处，或<button className={css.link} onClick={() => picker.current?.click()}> 点击选择</button>
              </span>
              <span className={css.muted}>支持 .md / .txt / .html</span>
              <input
                ref={picker}
                type="file"
                hidden
                data-testid="kb-file"
                accept=".md,.markdown,.txt,.html,.htm"
                onChange={(e) => {
                  const f = e.target.files?.[0];
                  e.target.value = "";
                  void takeFile(f);
                }}
              />
            </div>
            <label className={css.field}>
              正文 （{content.length} 字符）
              <textarea className={css.textarea} rows={8} placeholder="也可以直接粘贴文章正文…" value={content} onChange={(e) => setContent(e.target.value)} />
            </label>
            <label className={css.field}>
              类型
              <select value={type} onChange={(e) => setType(e.target.value)}>
                <option value="markdown">Markdown</option>
                <option value="text">纯文本</option>
                <option value="html">HTML</option>
              </select>
            </label>
          </>
        ) : (
          <label className={css.field}>
            文章 URL
            <Input value={url} placeholder="https://mp.weixin.qq.com/s/xxxxxxxx" onChange={(e) => setUrl(e.target.value)} />
            <span className={css.muted}>支持普通网页、微信公众号、知乎文章。遇到登录或验证页时请改用正文粘贴。</span>
          </label>
        )}
        <button className={css.link} aria-expanded={advanced} onClick={() => setAdvanced(!advanced)}>
          进阶选项
        </button>
        {advanced && (
          <>
            <label className={css.field}>
              分片大小（字符）
              <Input type="number" min={200} max={4000} value={size} onChange={(e) => setSize(e.target.value)} />
              <span className={css.muted}>每个知识片段的最大长度。数值越小，检索更精细；数值越大，保留上下文更多但可能降低命中精度。通常文章推荐 600-1200。</span>
            </label>
            <label className={css.field}>
              分片重叠（字符）
              <Input type="number" min={0} max={500} value={overlap} onChange={(e) => setOverlap(e.target.value)} />
              <span className={css.muted}>相邻片段重复保留的内容长度，用来避免段落被切断后丢失语义。建议为分片大小的 10%-20%，过大会增加重复内容和向量化成本。</span>
            </label>
            <p className={css.muted}>默认值适合大多数文章。只有在导入长篇报告、代码文档或检索结果经常缺上下文时，才需要调整这些参数。</p>
          </>
        )}
        {error && (
          <p className={css.error} role="alert">
            {error}
          </p>
        )}
        <div className={css.row}>
          <Button disabled={busy} onClick={close}>
            取消
          </Button>
          <Button variant="primary" disabled={busy || rebuilding} onClick={() => void submit()}>
            {rebuilding ? "重建索引中…" : busy ? "导入中…" : mode === "url" ? "导入 URL" : "导入文章"}
          </Button>
        </div>
      </div>
    </Dialog>
  );
}
