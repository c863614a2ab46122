import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { Sparkles } from "lucide-react";
import { errorText, invoke } from "../../bridge";
import { emitEvent } from "../../events";
import { Button, Dialog, LoadingState } from "../../components/ui";
import { AiImageTask } from "../../editor/AiImageTask";
import { ThumbPicker } from "../content/ThumbPicker";
import { kbApi, refreshLlmConfigured, useKbStatusStore } from "../../kb";
import {
  addCover,
  addGeneratedCover,
  editorWindowLabel,
  initialCoverMode,
  MAX_COVERS,
  parsePendingSave,
  saveArticleArgs,
  suggestionSource,
  titleCandidates,
  uniqueTexts,
  type CoverMode,
  type PendingSaveRecord,
} from "./save";
import css from "./article.module.css";

export const NO_AI = "未配置 AI 服务：请在主窗口「设置 → AI 服务」完成配置后再试。";
const COVER_WARNING = "微信公众号必须设置封面图，无封面将导致发布失败";
export const IMAGE_MODEL_HINT = "请在主窗口打开「设置 → AI 服务」添加生图模型后再试。";
const SUMMARY_CALLS = 3;

type Field = "title" | "desc";
const FIELD_NAME: Record<Field, string> = { title: "标题", desc: "描述" };

interface Suggest {
  busy: boolean;
  candidates: string[] | null;
  message: string | null;
}
const idle: Suggest = { busy: false, candidates: null, message: null };

async function generate(field: Field, source: string): Promise<string[]> {
  if (field === "title") return titleCandidates(await kbApi.generateTitle({ content: source }));
  const results = await Promise.allSettled(
    Array.from({ length: SUMMARY_CALLS }, () => kbApi.generateSummary({ content: source })),
  );
  const texts = results.flatMap((r) => (r.status === "fulfilled" ? [r.value] : []));
  if (texts.length === 0) {
    const failure = results.find((r) => r.status === "rejected");
    throw failure ? failure.reason : "生成失败，请重试";
  }
  return uniqueTexts(texts);
}

function Suggestions({
  field,
  state,
  disabled,
  onGenerate,
  onPick,
  onClose,
}: {
  field: Field;
  state: Suggest;
  disabled: boolean;
  onGenerate(): void;
  onPick(text: string): void;
  onClose(): void;
}) {
  const name = FIELD_NAME[field];
  const label = state.busy ? "生成中…" : state.candidates ? "换一批" : `AI 生成${name}`;
  return (
    <div className={css.suggest}>
      <Button disabled={disabled || state.busy} onClick={onGenerate}>
        <Sparkles size={14} aria-hidden />
        {label}
      </Button>
      {state.message && <p className={css.hint}>{state.message}</p>}
      {state.candidates && (
        <div className={css.candidates} role="listbox" aria-label={`${name}候选`}>
          <span className={css.hint}>点击候选即可填入</span>
          {state.candidates.map((c) => (
            <button key={c} type="button" role="option" aria-selected={false} onClick={() => onPick(c)}>
              {c}
            </button>
          ))}
          <Button variant="ghost" onClick={onClose}>
            收起候选
          </Button>
        </div>
      )}
    </div>
  );
}

async function pickCoverFromDisk(): Promise<string | null> {
  const picked = await invoke("plugin:dialog|open", {
    options: { multiple: false, filters: [{ name: "图片", extensions: ["jpg", "jpeg", "png", "webp"] }] },
  }).catch(() => null);
  return typeof picked === "string" && picked ? picked : null;
}

function ManualCovers({
  covers,
  setCovers,
  images,
  title,
  content,
  disabled,
}: {
  covers: string[];
  setCovers(f: (c: string[]) => string[]): void;
  images: string[];
  title: string;
  content: string;
  disabled: boolean;
}) {
  const [aiOpen, setAiOpen] = useState(false);
  const [note, setNote] = useState<string | null>(null);
  return (
    <>
      <ThumbPicker
        covers={covers}
        hint={`最多 ${MAX_COVERS} 张`}
        warning={covers.length === 0 ? COVER_WARNING : undefined}
        disabled={disabled}
        onPickLocal={() => void pickCoverFromDisk().then((p) => p && setCovers((c) => addCover(c, p)))}
        onRemove={(i) => setCovers((c) => c.filter((_, k) => k !== i))}
        candidates={images}
        onPickCandidate={(src) => setCovers((c) => addCover(c, src))}
        onAiGenerate={() => {
          setNote(null);
          setAiOpen(true);
        }}
      />
      {note && <p className={css.hint}>{note}</p>}
      <Dialog open={aiOpen} onOpenChange={setAiOpen} title="AI 生成封面">
        <AiImageTask
          title={title}
          content={content}
          onCover={(path) => {
            setCovers((c) => addGeneratedCover(c, path));
            setAiOpen(false);
          }}
          onOpenModelSettings={() => {
            setAiOpen(false);
            setNote(IMAGE_MODEL_HINT);
          }}
        />
      </Dialog>
    </>
  );
}

function CoverAuto({ files }: { files: string[] }): ReactNode {
  if (files.length === 0) {
    return (
      <p className={css.hint}>
        文章无图片，自动模式下<strong>将不设置封面</strong>
      </p>
    );
  }
  return (
    <div className={css.covers}>
      <img className={css.autoCover} src={files[0]} alt="封面" />
      <p className={css.hint}>
        将自动使用文章<strong>首张图片</strong>作为封面
      </p>
    </div>
  );
}

const MODES: { mode: CoverMode; label: string }[] = [
  { mode: "auto", label: "自动" },
  { mode: "manual", label: "自选" },
  { mode: "none", label: "无封面" },
];

// `configKnown` settles once the window has learnt whether a provider is configured.
function SaveForm({ record, configKnown }: { record: PendingSaveRecord; configKnown: Promise<void> }) {
  const [title, setTitle] = useState(record.title);
  const [desc, setDesc] = useState(record.desc);
  const [mode, setMode] = useState<CoverMode>(() => initialCoverMode(record));
  const [covers, setCovers] = useState<string[]>(record.thumb ?? []);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [suggest, setSuggest] = useState<Record<Field, Suggest>>({ title: idle, desc: idle });
  const titleRef = useRef<HTMLTextAreaElement>(null);

  // Focused as the form is committed, so the first keystroke after the window opens lands in the title.
  useLayoutEffect(() => titleRef.current?.focus(), []);
  // The title box grows with its text, so a long title is read whole before it is saved.
  useLayoutEffect(() => {
    const box = titleRef.current;
    if (!box) return;
    box.style.height = "auto";
    if (box.scrollHeight > 0) box.style.height = `${box.scrollHeight + box.offsetHeight - box.clientHeight}px`;
  }, [title]);

  const source = suggestionSource(record, title, desc);
  const put = (field: Field, next: Partial<Suggest>) =>
    setSuggest((s) => ({ ...s, [field]: { ...s[field], ...next } }));

  const runSuggest = async (field: Field) => {
    put(field, { busy: true, message: null });
    await configKnown;
    if (!useKbStatusStore.getState().llmConfigured) {
      put(field, { busy: false, message: NO_AI, candidates: null });
      return;
    }
    try {
      const list = await generate(field, source);
      put(field, {
        busy: false,
        candidates: list.length ? list : null,
        message: list.length ? null : `未能生成${FIELD_NAME[field]}候选，请重试。`,
      });
    } catch (e) {
      put(field, { busy: false, candidates: null, message: `生成失败：${errorText(e)}` });
    }
  };

  const pick = (field: Field, text: string) => {
    if (field === "title") setTitle(text);
    else setDesc(text);
    put(field, { candidates: null });
  };

  const submit = async () => {
    setError(null);
    if (title.trim() === "") {
      setError("请填写标题");
      return;
    }
    setSaving(true);
    try {
      await invoke("save_article", saveArticleArgs(record, { title, desc, mode, covers }));
    } catch (e) {
      setError(errorText(e));
      setSaving(false);
      return;
    }
    await emitEvent("content:created", { type: "article" }).catch(() => undefined);
    await invoke("plugin:window|close", { label: editorWindowLabel(record.tempID) }).catch(() => undefined);
    await invoke("plugin:window|close").catch(() => undefined);
  };

  const closeSelf = () => void invoke("plugin:window|close").catch(() => undefined);
  const noSource = source === "";

  return (
    <form
      className={css.saveForm}
      onSubmit={(e) => {
        e.preventDefault();
        void submit();
      }}
    >
      <h1 className={css.title}>保存文章</h1>
      <label className={css.field}>
        <span>标题</span>
        <textarea
          ref={titleRef}
          rows={1}
          aria-label="标题"
          placeholder="请输入标题"
          value={title}
          onChange={(e) => setTitle(e.target.value.replace(/\r?\n/g, ""))}
          onKeyDown={(e) => {
            if (e.key === "Enter") {
              e.preventDefault();
              e.currentTarget.blur();
            }
          }}
        />
      </label>
      <Suggestions
        field="title"
        state={suggest.title}
        disabled={saving || noSource}
        onGenerate={() => void runSuggest("title")}
        onPick={(t) => pick("title", t)}
        onClose={() => put("title", { candidates: null })}
      />
      <label className={css.field}>
        <span>描述</span>
        <textarea
          rows={4}
          aria-label="描述"
          placeholder="添加描述…  支持 #话题# 和 @用户"
          value={desc}
          onChange={(e) => setDesc(e.target.value)}
        />
      </label>
      <Suggestions
        field="desc"
        state={suggest.desc}
        disabled={saving || noSource}
        onGenerate={() => void runSuggest("desc")}
        onPick={(t) => pick("desc", t)}
        onClose={() => put("desc", { candidates: null })}
      />
      <div role="radiogroup" aria-label="封面" className={css.modes}>
        {MODES.map((m) => (
          <button
            key={m.mode}
            type="button"
            role="radio"
            aria-checked={mode === m.mode}
            onClick={() => setMode(m.mode)}
          >
            {m.label}
          </button>
        ))}
      </div>
      {mode === "auto" && <CoverAuto files={record.files} />}
      {mode === "manual" && (
        <ManualCovers
          covers={covers}
          setCovers={setCovers}
          images={record.files}
          title={title}
          content={record.markdown || desc}
          disabled={saving}
        />
      )}
      {mode === "none" && <p className={css.warning}>{COVER_WARNING}</p>}
      <footer className={css.footer}>
        {error && (
          <span className={css.error} role="alert">
            {error}
          </span>
        )}
        <Button disabled={saving} onClick={closeSelf}>
          取消
        </Button>
        <Button type="submit" variant="primary" disabled={saving}>
          {saving ? "保存中…" : "保存"}
        </Button>
      </footer>
    </form>
  );
}

export default function SaveArticleWindow() {
  const [record, setRecord] = useState<PendingSaveRecord | null>(null);
  const once = useRef(false);
  const configKnown = useRef<Promise<void>>(Promise.resolve());
  useEffect(() => {
    if (once.current) return;
    once.current = true;
    // The pending record can be taken only once; a second call would find nothing.
    invoke("get_pending_save_data").then(
      (v) => setRecord(parsePendingSave(v)),
      () => undefined,
    );
    configKnown.current = refreshLlmConfigured();
  }, []);
  if (!record) return <LoadingState>加载中…</LoadingState>;
  return <SaveForm record={record} configKnown={configKnown.current} />;
}
