import { useEffect, useRef, useState, type ReactNode } from "react";
import { errorText, invoke } from "../../bridge";
import { emitEvent } from "../../events";
import { Button, Spinner } from "../../components/ui";
import type { ContentFields } from "../../editor/contentFields";
import { analyzeDescription, recognisedLines } from "./description";
import { ImageGridSortable } from "./ImageGridSortable";
import { ThumbPicker } from "./ThumbPicker";
import { VideoUploadZone } from "./VideoUploadZone";
import css from "./content.module.css";

export type ContentKind = "graph-text" | "video";
export type WindowMode = "create" | "edit";

export const IMAGE_FILTER = { name: "图片", extensions: ["jpg", "jpeg", "png", "gif", "webp"] };
export const VIDEO_FILTER = { name: "视频", extensions: ["mp4", "mov", "avi", "mkv", "flv", "wmv"] };
export const COVER_FILTER = { name: "图片", extensions: ["jpg", "jpeg", "png", "webp"] };
export const INVALID_ID = "无效的内容 ID，请重新打开编辑窗口";
export const VIDEO_COVER_HINT = "选填，未选择时自动使用视频首帧";
export const FFMPEG_WARNING = "自动提取需要先安装 ffmpeg，并将 ffmpeg 加入系统环境变量 PATH。";

const TEXTS = {
  "graph-text": {
    create: { header: "新建图文", submit: "创建图文", busy: "创建中…", cancel: false },
    edit: { header: "编辑图文", submit: "保存", busy: "保存中", cancel: true },
    placeholder: "输入图文标题",
  },
  video: {
    create: { header: "新建视频", submit: "创建视频", busy: "创建中…", cancel: true },
    edit: { header: "编辑视频", submit: "保存", busy: "保存中", cancel: true },
    placeholder: "输入视频标题",
  },
} as const;

// The id is the path's last segment, read from its leading digits.
export function contentIdFromPath(path: string): number | null {
  const last = path.slice(path.lastIndexOf("/") + 1);
  const digits = /^\d+/.exec(last);
  const id = digits ? Number(digits[0]) : NaN;
  return Number.isFinite(id) && id > 0 ? id : null;
}

// Paths from a dialog added after the current ones; a path already present stays where it is.
export function appendUnique(current: string[], added: string[]): string[] {
  const out = [...current];
  for (const p of added) if (!out.includes(p)) out.push(p);
  return out;
}

async function choose(filter: { name: string; extensions: string[] }, multiple: boolean): Promise<string[]> {
  const picked = await invoke("plugin:dialog|open", { options: { multiple, filters: [filter] } });
  if (picked == null) return [];
  return Array.isArray(picked) ? picked : [picked];
}

function closeWindow(): Promise<unknown> {
  return invoke("plugin:window|close", {});
}

function Field({ n, label, extra, children }: { n: number; label: string; extra?: ReactNode; children: ReactNode }) {
  return (
    <div className={css.field}>
      <div className={css.fieldHead}>
        <span className={css.num}>{n}</span>
        <span>{label}</span>
        {extra}
      </div>
      {children}
    </div>
  );
}

function TitleInput({ value, placeholder, onChange }: { value: string; placeholder: string; onChange(v: string): void }) {
  const ref = useRef<HTMLTextAreaElement>(null);
  useEffect(() => {
    ref.current?.focus();
  }, []);
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    el.style.height = "auto";
    el.style.height = `${el.scrollHeight}px`;
  }, [value]);
  return (
    <textarea
      ref={ref}
      rows={1}
      className={css.title}
      aria-label="标题"
      placeholder={placeholder}
      value={value}
      onChange={(e) => onChange(e.target.value.replace(/\r?\n/g, " "))}
      onKeyDown={(e) => {
        if (e.key === "Enter") {
          e.preventDefault();
          e.currentTarget.blur();
        }
      }}
    />
  );
}

export function DescInput({ value, onChange }: { value: string; onChange(v: string): void }) {
  const advice = analyzeDescription(value);
  return (
    <div>
      <textarea
        className={css.desc}
        aria-label="描述"
        placeholder="添加描述…  支持 #话题# 和 @用户"
        value={value}
        onChange={(e) => onChange(e.target.value)}
      />
      {recognisedLines(advice).map((l) => (
        <div key={l} className={css.hint}>
          {l}
        </div>
      ))}
      {advice.warnings.map((w, i) => (
        <div key={i} className={css.warning} role="note">
          {w}
        </div>
      ))}
    </div>
  );
}

export function ContentWindow({ kind, mode, path = window.location.pathname }: { kind: ContentKind; mode: WindowMode; path?: string }) {
  const texts = TEXTS[kind][mode];
  const id = mode === "edit" ? contentIdFromPath(path) : null;
  const [title, setTitle] = useState("");
  const [desc, setDesc] = useState("");
  const [images, setImages] = useState<string[]>([]);
  const [video, setVideo] = useState<string | null>(null);
  const [covers, setCovers] = useState<string[]>([]);
  const [submitting, setSubmitting] = useState(false);
  const [loading, setLoading] = useState(mode === "edit" && id !== null);
  const [error, setError] = useState<string | null>(mode === "edit" && id === null ? INVALID_ID : null);

  useEffect(() => {
    if (id === null) return;
    let live = true;
    invoke("get_article", { id })
      .then((item) => {
        if (!live) return;
        const data = item.publish_data;
        setTitle(data?.title ?? "");
        setDesc(data?.desc ?? "");
        if (kind === "graph-text") {
          setImages(data?.files ?? []);
        } else {
          setVideo(data?.files?.[0] ?? null);
          setCovers(data?.thumb ?? []);
        }
      })
      .catch((e: unknown) => live && setError(errorText(e)))
      .finally(() => live && setLoading(false));
    return () => {
      live = false;
    };
  }, [id, kind]);

  const submit = async () => {
    if (submitting) return;
    if (title.trim() === "") return setError("请填写标题");
    if (kind === "graph-text" && images.length === 0) {
      return setError(mode === "create" ? "请至少选择一张图片" : "请至少保留一张图片");
    }
    if (kind === "video" && !video) return setError("请选择视频文件");
    setSubmitting(true);
    setError(null);
    const fields: ContentFields =
      kind === "graph-text"
        ? { title: title.trim(), desc: desc.trim(), files: images, thumb: [images[0]] }
        : { title: title.trim(), desc: desc.trim(), files: [video!], thumb: covers };
    try {
      if (mode === "edit") await invoke("update_article", { id: id!, ...fields });
      else await invoke(kind === "graph-text" ? "create_graph_text" : "create_video", fields);
    } catch (e) {
      setError(errorText(e));
      setSubmitting(false);
      return;
    }
    // The item is stored: whatever happens to the announcement or the close, the window stays done,
    // so a second press cannot store it twice.
    const announced =
      mode === "edit" ? emitEvent("content:updated", { id: id!, type: kind }) : emitEvent("content:created", { type: kind });
    await announced.catch(() => undefined);
    await closeWindow().catch(() => undefined);
  };

  const addImages = async () => setImages(appendUnique(images, await choose(IMAGE_FILTER, true)));
  const pickVideo = async () => {
    const [v] = await choose(VIDEO_FILTER, false);
    if (v) setVideo(v);
  };
  const pickCover = async () => {
    const [c] = await choose(COVER_FILTER, false);
    if (c) setCovers([c]);
  };

  if (loading) {
    return (
      <div className={css.loading} aria-busy="true">
        <Spinner size={24} />
      </div>
    );
  }

  const titleField = (
    <Field n={1} label="标题">
      <TitleInput value={title} placeholder={TEXTS[kind].placeholder} onChange={setTitle} />
    </Field>
  );
  return (
    <div className={css.window}>
      <header className={css.header}>{texts.header}</header>
      <main className={css.body}>
        {kind === "graph-text" ? (
          <>
            {titleField}
            <Field n={2} label="描述">
              <DescInput value={desc} onChange={setDesc} />
            </Field>
            <Field
              n={3}
              label="图片"
              extra={
                <>
                  {images.length > 0 && <span className={css.count}>{images.length}</span>}
                  {images.length > 1 && <span className={css.hint}>拖拽调整顺序 · 首张为封面</span>}
                </>
              }
            >
              <ImageGridSortable images={images} onChange={setImages} onAdd={() => void addImages()} />
            </Field>
          </>
        ) : (
          <>
            {titleField}
            <Field n={2} label="视频">
              <VideoUploadZone video={video} disabled={submitting} onPick={() => void pickVideo()} />
            </Field>
            <Field n={3} label="描述">
              <DescInput value={desc} onChange={setDesc} />
            </Field>
            <div className={css.field}>
              <ThumbPicker
                lead={<span className={css.num}>4</span>}
                covers={covers}
                hint={VIDEO_COVER_HINT}
                warning={FFMPEG_WARNING}
                disabled={submitting}
                onPickLocal={() => void pickCover()}
                onRemove={() => setCovers([])}
              />
            </div>
          </>
        )}
      </main>
      <footer className={css.footer}>
        {error && (
          <p className={css.error} role="alert">
            {error}
          </p>
        )}
        <div className={css.buttons}>
          {texts.cancel && (
            <Button disabled={submitting} onClick={() => void closeWindow()}>
              取消
            </Button>
          )}
          <Button variant="primary" disabled={submitting} onClick={() => void submit()}>
            {submitting ? texts.busy : texts.submit}
          </Button>
        </div>
      </footer>
    </div>
  );
}

export function CreateGraphTextWindow() {
  return <ContentWindow kind="graph-text" mode="create" />;
}
export function CreateVideoWindow() {
  return <ContentWindow kind="video" mode="create" />;
}
export function EditGraphTextWindow() {
  return <ContentWindow kind="graph-text" mode="edit" />;
}
export function EditVideoWindow() {
  return <ContentWindow kind="video" mode="edit" />;
}
