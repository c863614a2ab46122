import { useRef, useState } from "react";
import { Bot, Fish, Layers, Settings2, Sparkles, type LucideIcon } from "lucide-react";
import { invoke } from "../../bridge";
import { Button, Input } from "../../components/ui";
import { kbApi } from "../../kb/api";
import type { LlmConfigBody } from "../../kb/commands";
import { errorText, kbErrorFromCode } from "../../kb/errors";
import { findPreset, inferEmbedDim, keyPlaceholder, pickModel, presetsForRole, supportsEmbedding, trialConfig } from "../../kb/provider-presets";
import type { LlmConfig, LlmTestResult } from "../../kb/schemas";
import { useKbStatusStore, type KbErrorRecord } from "../../kb/status";
import { KEY_MIN, KeyField } from "./AdvancedConfigForm";
import css from "./kb.module.css";

// Drawn icons: picture characters show as empty boxes on a desktop without a colour emoji font.
const PROVIDER_ICONS: Record<string, LucideIcon> = {
  qwen: Sparkles,
  siliconflow: Layers,
  deepseek: Fish,
  openai: Bot,
  custom: Settings2,
};

function ProviderIcon({ provider }: { provider: string }) {
  const Icon = PROVIDER_ICONS[provider] ?? Bot;
  return <Icon size={16} aria-hidden />;
}

export type WizardStep = "provider" | "apikey" | "finish";
export interface WizardState {
  step: WizardStep;
  provider: string;
  apiKey: string;
  baseUrl: string;
  chatModel: string;
  embedModel: string;
  embedDim: number;
  discovering: boolean;
  testing: boolean;
  result: LlmTestResult | null;
  error: KbErrorRecord | null;
}

export function wizardInitial(provider: string): WizardState {
  const d = findPreset(provider)?.defaults;
  return {
    step: "provider",
    provider,
    apiKey: "",
    baseUrl: d?.base_url ?? "",
    chatModel: d?.model ?? "",
    embedModel: d?.embed_model ?? "",
    embedDim: d?.embed_dim ?? 1536,
    discovering: false,
    testing: false,
    result: null,
    error: null,
  };
}

const keyLongEnough = (s: { provider: string; apiKey: string }) => s.provider === "mock" || s.apiKey.trim().length >= KEY_MIN;

export function canLeaveApiKey(s: WizardState): boolean {
  return keyLongEnough(s) && (s.provider !== "custom" || !!s.baseUrl.trim());
}

export function wizardRecord(s: WizardState): LlmConfigBody {
  const d = findPreset(s.provider)?.defaults;
  const baseUrl = s.baseUrl || d?.base_url || "";
  const body: LlmConfigBody = { provider: s.provider, api_key: s.apiKey, base_url: baseUrl, model: s.chatModel || d?.model || "" };
  if (supportsEmbedding(s.provider))
    Object.assign(body, {
      embed_provider: s.provider,
      embed_api_key: s.apiKey,
      embed_base_url: baseUrl,
      embed_model: s.embedModel || d?.embed_model || "",
      embed_dim: s.embedDim,
    });
  body.max_context = 8192;
  return body;
}

const failure = (prefix: string, e: unknown): KbErrorRecord => ({ message: prefix + errorText(e), severity: "toast", code: 0, kind: "" });

export function useProviderWizard(onDone: (c: LlmConfig) => void) {
  const [state, setRaw] = useState(() => wizardInitial("qwen"));
  const latest = useRef(state);
  const set = (f: (s: WizardState) => WizardState) => {
    latest.current = f(latest.current);
    setRaw(latest.current);
  };

  async function discover() {
    const s = latest.current;
    if (!keyLongEnough(s)) return;
    set((x) => ({ ...x, discovering: true }));
    try {
      const found = await kbApi.discoverLlmModels({ provider: s.provider, api_key: s.apiKey.trim(), base_url: s.baseUrl.trim() });
      set((x) => {
        const chatList = found.chat_models.length ? found.chat_models : found.raw_models;
        const chatModel = pickModel(chatList, x.chatModel, x.provider, "chat") || x.chatModel;
        let { embedModel, embedDim } = x;
        if (supportsEmbedding(x.provider)) {
          const pick = pickModel(found.embedding_models, x.embedModel, x.provider, "embedding");
          if (pick) {
            embedModel = pick;
            embedDim = inferEmbedDim(pick, x.embedDim);
          }
        }
        return { ...x, chatModel, embedModel, embedDim, discovering: false };
      });
    } catch {
      set((x) => ({ ...x, discovering: false }));
    }
  }

  async function saved(created: LlmConfig) {
    const store = useKbStatusStore.getState();
    store.setLlmConfigured(true);
    await store.refreshConnection();
    set((x) => ({ ...x, testing: false }));
    onDone(created);
  }

  async function finish() {
    set((x) => ({ ...x, testing: true, error: null, result: null }));
    let record = wizardRecord(latest.current);
    try {
      let result = await kbApi.testLlm(record);
      // The dimension came from the model's name; the test tells the one the model has. Saved with
      // a guess, every import would fail against an index of the real size.
      const measured = result.embed_model_dim;
      if (!result.ok && measured > 0 && record.embed_dim !== undefined && measured !== record.embed_dim) {
        set((x) => ({ ...x, embedDim: measured }));
        record = wizardRecord(latest.current);
        result = await kbApi.testLlm(record);
      }
      set((x) => ({ ...x, result }));
      if (!result.ok) {
        const back = result.kind === "auth" || result.code === 4011;
        set((x) => ({ ...x, testing: false, error: kbErrorFromCode(result.code, result.kind) as KbErrorRecord, step: back ? "apikey" : "finish" }));
        return;
      }
      await saved(await kbApi.createLlmConfig(record));
    } catch (e) {
      set((x) => ({ ...x, testing: false, error: failure("配置失败：", e) }));
    }
  }

  async function useMock() {
    set((x) => ({ ...x, testing: true, error: null }));
    try {
      await saved(await kbApi.createLlmConfig(trialConfig));
    } catch (e) {
      set((x) => ({ ...x, testing: false, error: failure("体验模式启用失败：", e) }));
    }
  }

  return {
    state,
    supportsEmbedding: supportsEmbedding(state.provider),
    canLeaveApiKey: canLeaveApiKey(state),
    setProvider: (p: string) => set(() => wizardInitial(p)),
    setApiKey: (apiKey: string) => set((x) => ({ ...x, apiKey, result: null, error: null })),
    setBaseUrl: (baseUrl: string) => set((x) => ({ ...x, baseUrl })),
    goTo: (step: WizardStep) => set((x) => ({ ...x, step, error: null })),
    discover,
    finish,
    useMock,
  };
}

const STEPS: [WizardStep, string][] = [
  ["provider", "选服务"],
  ["apikey", "填 Key"],
  ["finish", "完成"],
];

const openKeyPage = (url: string) => void invoke("open_external_url", { url }).catch(() => undefined);

function Probe({ label, ok, ms, testing }: { label: string; ok: boolean; ms: number; testing: boolean }) {
  return (
    <div>
      {label}{" "}
      {testing ? <span>…</span> : <span className={ok ? css.ok : css.bad}>{ok ? "✓" : "✗"}{ok && ms > 0 ? ` ${ms}ms` : ""}</span>}
    </div>
  );
}

export function ProviderWizard({ onDone, onAdvanced }: { onDone(c: LlmConfig): void; onAdvanced(): void }) {
  const w = useProviderWizard(onDone);
  const { state: s } = w;
  const preset = findPreset(s.provider);
  const label = preset?.label ?? s.provider;
  const at = STEPS.findIndex(([k]) => k === s.step);
  return (
    <div className={css.page} style={{ padding: 0 }}>
      <ol className={css.row} aria-label="配置进度">
        {STEPS.map(([k, name], i) => (
          <li key={k} aria-current={i === at ? "step" : undefined} style={{ fontWeight: i === at ? 600 : 400, listStyle: "none" }}>
            {i < at ? "✓ " : `${i + 1}. `}
            {name}
          </li>
        ))}
      </ol>
      {s.step === "provider" && (
        <section className={css.section}>
          <h3>第 1 步 · 选择 AI 服务</h3>
          <p className={css.muted}>选一个服务商即可，国内用户推荐通义千问 / 硅基流动（注册送额度、知识库开箱可用）。</p>
          <div role="radiogroup" aria-label="选择 AI 服务商" className={css.grid}>
            {presetsForRole("chat").map((p) => (
              <div
                key={p.provider}
                role="radio"
                aria-checked={p.provider === s.provider}
                aria-label={p.label}
                tabIndex={0}
                className={css.card}
                onClick={() => w.setProvider(p.provider)}
                onKeyDown={(e) => {
                  if (e.target === e.currentTarget && (e.key === "Enter" || e.key === " ")) w.setProvider(p.provider);
                }}
              >
                <div className={css.row}>
                  <ProviderIcon provider={p.provider} />
                  <strong>{p.label}</strong>
                  {p.recommended && <span className={css.badge}>推荐</span>}
                  {p.provider === s.provider && <span aria-hidden>✓</span>}
                </div>
                <span className={css.badge}>{p.capability === "full" ? "知识库可用" : "仅写作"}</span>
                <span className={css.muted}>{p.scene}</span>
                {p.apiKeyUrl && (
                  <button
                    className={css.link}
                    onClick={(e) => {
                      e.stopPropagation();
                      openKeyPage(p.apiKeyUrl!);
                    }}
                    onKeyDown={(e) => e.stopPropagation()}
                  >
                    如何获取 API Key？
                  </button>
                )}
              </div>
            ))}
          </div>
          {!w.supportsEmbedding && (
            <div className={css.error} role="note">
              {preset?.label ?? "该服务商"}专注写作，<strong>不支持知识库智能检索</strong>。想用知识库？建议选「通义千问」或「硅基流动」。
              <Button onClick={() => w.setProvider("qwen")}>改用通义千问（推荐）</Button>
            </div>
          )}
          <div className={css.row}>
            <Button variant="primary" onClick={() => w.goTo("apikey")}>
              下一步
            </Button>
          </div>
        </section>
      )}
      {s.step === "apikey" && (
        <section className={css.section}>
          <h3>第 2 步 · 粘贴 API Key</h3>
          <p className={css.muted}>{preset?.apiKeyHint}</p>
          {preset?.apiKeyUrl && <Button onClick={() => openKeyPage(preset.apiKeyUrl!)}>去{preset.label}获取 Key</Button>}
          {s.provider === "custom" && (
            <label className={css.field}>
              接口地址（Base URL）
              <Input value={s.baseUrl} onChange={(e) => w.setBaseUrl(e.target.value)} />
            </label>
          )}
          <KeyField
            value={s.apiKey}
            placeholder={`粘贴你的 API Key（${keyPlaceholder(s.provider)}）`}
            onChange={w.setApiKey}
            onBlur={() => void w.discover()}
          />
          {/* Its line is kept while empty: leaving the key field by pressing 下一步 starts the
              discovery, and the button must still be under the pointer when it is released. */}
          <p className={`${css.muted} ${css.statusLine}`} role="status">
            {s.discovering ? "正在识别可用模型…" : ""}
          </p>
          <div className={css.row}>
            <Button onClick={() => w.goTo("provider")}>上一步</Button>
            <Button variant="primary" disabled={!w.canLeaveApiKey} onClick={() => w.goTo("finish")}>
              下一步
            </Button>
          </div>
        </section>
      )}
      {s.step === "finish" && (
        <section className={css.section}>
          <h3>第 3 步 · 完成</h3>
          <p className={css.muted}>点「完成并开始使用」，系统会自动测试连接并保存，无需手动测试。</p>
          <ul>
            <li>{label}</li>
            <li>✓ 写作能力（标题 / 摘要 / 改写 / 续写）</li>
            <li>{w.supportsEmbedding ? "✓ 知识库检索能力" : "知识库检索（当前服务商不支持）"}</li>
            {w.supportsEmbedding && (
              <li aria-label="向量模型">
                向量模型：{wizardRecord(s).embed_model || "未选择"}（{s.embedDim} 维）
              </li>
            )}
          </ul>
          {(s.testing || s.result) && (
            <div aria-label="连接测试">
              <Probe label="写作能力" ok={!!s.result?.chat_ok} ms={s.result?.chat_latency_ms ?? 0} testing={s.testing} />
              {w.supportsEmbedding && (
                <Probe label="知识库检索能力" ok={!!s.result?.embed_ok} ms={s.result?.embed_latency_ms ?? 0} testing={s.testing} />
              )}
            </div>
          )}
          <button className={css.link} onClick={onAdvanced}>
            查看 / 修改高级设置
          </button>
          <div className={css.row}>
            <Button disabled={s.testing} onClick={() => w.goTo("apikey")}>
              上一步
            </Button>
            <Button variant="primary" disabled={s.testing} onClick={() => void w.finish()}>
              {s.testing ? "正在连接…" : "完成并开始使用"}
            </Button>
          </div>
        </section>
      )}
      {s.error && !s.testing && (
        <p className={css.error} role="alert">
          {s.error.message}
        </p>
      )}
      {s.step === "provider" && (
        <Button disabled={s.testing} onClick={() => void w.useMock()}>
          {s.testing ? "正在启用体验模式…" : "先体验（无需 Key）"}
        </Button>
      )}
    </div>
  );
}
