import { useState, type Dispatch, type SetStateAction } from "react";
import { errorText } from "../bridge";
import { Button, Spinner } from "../components/ui";
import { kbApi, runKeyStep, useKbStatusStore, type GeneratedImage, type ImagePrompt } from "../kb";
import { trialConfig } from "../kb/provider-presets";
import { coverSrc } from "../pages/content/labels";
import { AI_IMAGE_ALT, aiMimeExtension, base64ToBytes, imageMarkdown, saveImageBytes } from "./uploads";
import css from "./ai-image.module.css";

export type ImagePurpose = "inline" | "cover";
export type ImageStyle = "flat" | "photo" | "render3d" | "watercolor" | "tech" | "minimal";

export const PURPOSES: { value: ImagePurpose; label: string }[] = [
  { value: "inline", label: "插图" },
  { value: "cover", label: "封面" },
];
export const STYLES: { value: ImageStyle; label: string }[] = [
  { value: "flat", label: "扁平插画" },
  { value: "photo", label: "摄影写实" },
  { value: "render3d", label: "3D 渲染" },
  { value: "watercolor", label: "手绘水彩" },
  { value: "tech", label: "科技感" },
  { value: "minimal", label: "极简留白" },
];
export const RATIOS = [
  { label: "16:9", size: "1280x720" },
  { label: "4:3", size: "1024x768" },
  { label: "1:1", size: "1024x1024" },
  { label: "3:4", size: "768x1024" },
];
export const COVER_SIZE = "1280x720";
const SOURCE_LIMIT = 500;

export interface ImageBatch {
  prompt: string;
  alt: string;
  style: string;
  size: string;
  images: GeneratedImage[];
}

// The form and results; a host that outlives the component keeps them in `state`.
export interface AiImageState {
  purpose: ImagePurpose;
  style: ImageStyle;
  size: string;
  count: number;
  topic: string;
  phase: "idle" | "prompting" | "generating";
  prompt: ImagePrompt | null;
  edited: string;
  images: GeneratedImage[];
  history: ImageBatch[];
  error: string | null;
  applying: number | null;
}

export function initialAiImageState(handlesCovers: boolean): AiImageState {
  return {
    purpose: handlesCovers ? "cover" : "inline",
    style: "flat",
    size: RATIOS[0].size,
    count: 2,
    topic: "",
    phase: "idle",
    prompt: null,
    edited: "",
    images: [],
    history: [],
    error: null,
    applying: null,
  };
}

export type AiImageStateHook = [AiImageState, Dispatch<SetStateAction<AiImageState>>];

export interface AiImageHost {
  title: string;
  content: string;
  selection?: string;
  paragraph?: string;
  onCover?(path: string, assetUrl: string): void | Promise<void>;
  onInsertBytes?(bytes: Uint8Array, alt: string, ext: string): void | Promise<void>;
  onInsertMarkdown?(markdown: string): void;
  onOpenModelSettings?(): void;
  state?: AiImageStateHook;
}

// The text the prompt is written from.
export function sourceText(purpose: ImagePurpose, h: { title: string; content: string; selection?: string; paragraph?: string }, topic: string): string {
  if (purpose === "cover") return [h.title, h.content.slice(0, SOURCE_LIMIT)].filter((s) => s !== "").join("\n");
  return h.selection || h.paragraph || topic;
}

// A failure of our own reads as "Error: ..."; a command's failure is its text.
const failureText = (e: unknown) => (e instanceof Error ? String(e) : errorText(e));

function SetupCard({ onOpenModelSettings }: { onOpenModelSettings?(): void }) {
  const llmConfigured = useKbStatusStore((s) => s.llmConfigured);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const trial = async () => {
    setBusy(true);
    setError(null);
    try {
      await kbApi.createLlmConfig(trialConfig);
      await runKeyStep();
    } catch (e) {
      setError(`启用体验模式失败：${errorText(e)}`);
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className={css.setup}>
      <p>尚未配置生图模型</p>
      {llmConfigured ? (
        <Button onClick={onOpenModelSettings}>去添加生图模型</Button>
      ) : (
        <>
          <Button onClick={onOpenModelSettings}>去配置 AI 服务</Button>
          <Button busy={busy} onClick={() => void trial()}>
            先体验（无需 Key）
          </Button>
        </>
      )}
      {error && <p className={css.error}>{error}</p>}
    </div>
  );
}

export function AiImageTask(host: AiImageHost) {
  const imageConfigured = useKbStatusStore((s) => s.imageConfigured);
  const own = useState(() => initialAiImageState(!!host.onCover));
  const [f, setF] = host.state ?? own;
  const put = (next: Partial<AiImageState>) => setF((s) => ({ ...s, ...next }));
  const { purpose, style, size, count, topic, phase, prompt, edited, images, history, error, applying } = f;

  if (!imageConfigured) return <SetupCard onOpenModelSettings={host.onOpenModelSettings} />;

  const source = sourceText(purpose, host, topic);
  const needsTopic = purpose === "inline" && !host.selection && !host.paragraph;
  const canGenerate = phase === "idle" && source.trim() !== "";
  const effectiveSize = purpose === "cover" ? COVER_SIZE : size;
  // A host that takes covers only (the save window) sets an illustration as a cover too.
  const asCover = !!host.onCover && (purpose === "cover" || (!host.onInsertBytes && !host.onInsertMarkdown));

  const draw = async (p: ImagePrompt, text: string) => {
    put({ phase: "generating" });
    const { images: got } = await kbApi.generateImage({ prompt: text, negative: p.negative, size: effectiveSize, n: count });
    if (got.length === 0) throw new Error("生图服务未返回图片，请重试");
    const label = STYLES.find((s) => s.value === style)!.label;
    setF((s) => ({ ...s, images: got, history: [...s.history, { prompt: text, alt: p.alt, style: label, size: effectiveSize, images: got }] }));
  };

  const guarded = async (work: () => Promise<void>) => {
    put({ error: null });
    try {
      await work();
    } catch (e) {
      put({ error: `生成失败：${failureText(e)}` });
    } finally {
      put({ phase: "idle" });
    }
  };

  const generate = () =>
    guarded(async () => {
      put({ phase: "prompting" });
      const prompts = await kbApi.generateImagePrompts({
        title: host.title,
        content: purpose === "cover" ? host.content.slice(0, SOURCE_LIMIT) : source,
        purpose,
        style,
      });
      const first = prompts[0];
      if (!first) throw new Error("提示词生成为空，请重试");
      put({ prompt: first, edited: first.prompt });
      await draw(first, first.prompt);
    });

  const redraw = () =>
    guarded(async () => {
      if (!prompt) return;
      await draw(prompt, edited.trim() === "" ? prompt.prompt : edited);
    });

  const apply = async (index: number) => {
    const image = images[index];
    const alt = prompt?.alt || AI_IMAGE_ALT;
    put({ applying: index, error: null });
    try {
      const bytes = base64ToBytes(image.b64);
      if (asCover && host.onCover) {
        const path = await saveImageBytes(bytes, "png");
        await host.onCover(path, coverSrc(path) ?? path);
      } else if (host.onInsertBytes) {
        await host.onInsertBytes(bytes, alt, aiMimeExtension(image.mime));
      } else if (host.onInsertMarkdown) {
        host.onInsertMarkdown(imageMarkdown(alt, await saveImageBytes(bytes, "png")));
      }
    } catch (e) {
      put({ error: `插入图片失败：${errorText(e)}` });
    } finally {
      put({ applying: null });
    }
  };

  return (
    <div className={css.panel}>
      <div className={css.row} role="radiogroup" aria-label="用途">
        {PURPOSES.map((p) => (
          <button key={p.value} type="button" role="radio" aria-checked={purpose === p.value} onClick={() => put({ purpose: p.value })}>
            {p.label}
          </button>
        ))}
      </div>
      <label className={css.row}>
        <span>风格</span>
        <select aria-label="风格" value={style} onChange={(e) => put({ style: e.target.value as ImageStyle })}>
          {STYLES.map((s) => (
            <option key={s.value} value={s.value}>
              {s.label}
            </option>
          ))}
        </select>
      </label>
      {purpose === "inline" && (
        <label className={css.row}>
          <span>比例</span>
          <select aria-label="比例" value={size} onChange={(e) => put({ size: e.target.value })}>
            {RATIOS.map((r) => (
              <option key={r.size} value={r.size}>
                {r.label}
              </option>
            ))}
          </select>
        </label>
      )}
      <label className={css.row}>
        <span>数量</span>
        <select aria-label="数量" value={count} onChange={(e) => put({ count: Number(e.target.value) })}>
          <option value={2}>2</option>
          <option value={4}>4</option>
        </select>
      </label>
      {needsTopic && (
        <label className={css.row}>
          <span>配图主题</span>
          <input aria-label="配图主题" value={topic} onChange={(e) => put({ topic: e.target.value })} />
        </label>
      )}
      <div className={css.row}>
        <Button variant="primary" disabled={!canGenerate} onClick={() => void generate()}>
          {prompt ? "换一批" : "生成"}
        </Button>
        {prompt && (
          <Button disabled={phase !== "idle"} onClick={() => void redraw()}>
            仅重新出图
          </Button>
        )}
      </div>
      {phase !== "idle" && (
        <p className={css.phase}>
          <Spinner size={14} /> {phase === "prompting" ? "正在理解内容…" : "生成中，约 10~20 秒…"}
        </p>
      )}
      {prompt && (
        <textarea aria-label="提示词" className={css.prompt} value={edited} onChange={(e) => put({ edited: e.target.value })} />
      )}
      {error && (
        <p className={css.error} role="alert">
          {error}
        </p>
      )}
      <div className={css.images}>
        {images.map((img, i) => (
          <figure key={i} className={css.image}>
            <img src={`data:${img.mime};base64,${img.b64}`} alt={prompt?.alt || AI_IMAGE_ALT} />
            <Button disabled={applying !== null} busy={applying === i} onClick={() => void apply(i)}>
              {asCover ? "设为封面" : "插入到段后"}
            </Button>
          </figure>
        ))}
      </div>
      {history.length > 0 && (
        <div className={css.row} aria-label="历史">
          {history.map((b, i) => (
            <button
              key={i}
              type="button"
              title={`${b.style} · ${b.size}`}
              onClick={() => {
                setF((s) => ({
                  ...s,
                  images: b.images,
                  prompt: { prompt: b.prompt, negative: s.prompt?.negative ?? "", alt: b.alt },
                  edited: b.prompt,
                }));
              }}
            >
              {`第 ${i + 1} 批`}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}
