import { useRef, useState } from "react";
import { Button, Input, Switch } from "../../components/ui";
import { kbApi } from "../../kb/api";
import type { LlmConfigBody } from "../../kb/commands";
import { errorText, kbErrorFromCode } from "../../kb/errors";
import { findPreset, inferEmbedDim, keyPlaceholder, pickModel, presetsForRole, type ProviderRole } from "../../kb/provider-presets";
import type { LlmConfig, LlmTestResult } from "../../kb/schemas";
import { useKbStatusStore, type KbErrorRecord } from "../../kb/status";
import css from "./kb.module.css";

export interface RoleState {
  provider: string;
  apiKey: string;
  baseUrl: string;
  model: string;
  models: string[];
  discovering: boolean;
}
export interface FormState {
  chat: RoleState;
  embed: RoleState & { enabled: boolean; dim: number };
  image: RoleState & { enabled: boolean };
  maxContext: number;
  testing: boolean;
  saving: boolean;
  result: LlmTestResult | null;
  error: KbErrorRecord | null;
}
type RoleKey = "chat" | "embed" | "image";
const ROLE: Record<RoleKey, ProviderRole> = { chat: "chat", embed: "embedding", image: "image" };

export const KEY_MIN = 8;

export function roleValid(r: RoleState): boolean {
  return (r.provider === "mock" || r.apiKey.trim().length >= KEY_MIN) && !!r.model.trim() && !!r.baseUrl.trim();
}

const role = (provider: string, apiKey: string, baseUrl: string, model: string): RoleState => ({
  provider,
  apiKey,
  baseUrl,
  model,
  models: [],
  discovering: false,
});

// Stored keys never come back in the clear, so an edit starts with empty key fields (mock needs none).
const keptKey = (provider: string, key: string) => (provider === "mock" ? key : "");

export function initialFormState(config?: LlmConfig | null): FormState {
  const base = { testing: false, saving: false, result: null, error: null };
  if (config) {
    return {
      ...base,
      chat: role(config.provider, keptKey(config.provider, config.api_key), config.base_url, config.model),
      embed: {
        ...role(config.embed_provider, keptKey(config.embed_provider, config.embed_api_key), config.embed_base_url, config.embed_model),
        enabled: !!config.embed_model,
        dim: config.embed_dim || 1536,
      },
      image: {
        ...role(config.image_provider, keptKey(config.image_provider, config.image_api_key), config.image_base_url, config.image_model),
        enabled: !!config.image_model,
      },
      maxContext: config.max_context || 8192,
    };
  }
  const q = findPreset("qwen")!.defaults;
  return {
    ...base,
    chat: role("qwen", "", q.base_url, q.model),
    embed: { ...role("qwen", "", q.base_url, q.embed_model), enabled: true, dim: q.embed_dim },
    image: { ...role("qwen", "", q.base_url, q.image_model), enabled: false },
    maxContext: 8192,
  };
}

export function buildConfigBody(s: FormState): LlmConfigBody {
  const body: LlmConfigBody = { provider: s.chat.provider, api_key: s.chat.apiKey, base_url: s.chat.baseUrl, model: s.chat.model };
  if (s.embed.enabled)
    Object.assign(body, {
      embed_provider: s.embed.provider,
      embed_api_key: s.embed.apiKey,
      embed_base_url: s.embed.baseUrl,
      embed_model: s.embed.model,
      embed_dim: s.embed.dim,
    });
  if (s.image.enabled)
    Object.assign(body, {
      image_provider: s.image.provider,
      image_api_key: s.image.apiKey,
      image_base_url: s.image.baseUrl,
      image_model: s.image.model,
    });
  body.max_context = s.maxContext;
  return body;
}

const numberOf = (text: string) => {
  const n = Number(text);
  return text.trim() === "" || !Number.isFinite(n) ? 0 : n;
};

export function useAdvancedConfigForm(editing: LlmConfig | null | undefined, onSaved: (c: LlmConfig) => void) {
  const [state, setStateRaw] = useState(() => initialFormState(editing));
  const latest = useRef(state);
  const setState = (f: (s: FormState) => FormState) => {
    latest.current = f(latest.current);
    setStateRaw(latest.current);
  };
  const patchRole = <K extends RoleKey>(k: K, fields: Partial<FormState[K]>) =>
    setState((s) => ({ ...s, [k]: { ...s[k], ...fields }, result: null, error: null }));

  const chatValid = roleValid(state.chat);
  const embedValid = !state.embed.enabled || roleValid(state.embed);
  const imageValid = !state.image.enabled || roleValid(state.image);
  const canSave = chatValid && embedValid && imageValid && !state.saving;
  const isEditing = !!editing?.id;

  const setChatProvider = (provider: string) => {
    const d = findPreset(provider)?.defaults;
    patchRole("chat", { provider, baseUrl: d?.base_url ?? "", model: d?.model ?? "", models: [] });
  };
  const setEmbedProvider = (provider: string) => {
    const d = findPreset(provider)?.defaults;
    patchRole("embed", { provider, baseUrl: d?.base_url ?? "", model: d?.embed_model ?? "", dim: d?.embed_dim ?? 1536, models: [] });
  };
  const setImageProvider = (provider: string) => {
    const d = findPreset(provider)?.defaults;
    patchRole("image", { provider, baseUrl: d?.base_url ?? "", model: d?.image_model ?? "", models: [] });
  };
  const copyChatToEmbed = () => {
    const c = latest.current.chat;
    const d = findPreset(c.provider)?.defaults;
    patchRole("embed", { provider: c.provider, apiKey: c.apiKey, baseUrl: c.baseUrl, model: d?.embed_model ?? "", dim: d?.embed_dim ?? 1536 });
  };
  const copyChatToImage = () => {
    const c = latest.current.chat;
    const d = findPreset(c.provider)?.defaults;
    patchRole("image", { provider: c.provider, apiKey: c.apiKey, baseUrl: c.baseUrl, model: d?.image_model ?? "" });
  };

  async function discover(k: RoleKey) {
    const r = latest.current[k];
    if (r.provider !== "mock" && r.apiKey.trim().length < KEY_MIN) return;
    setState((s) => ({ ...s, [k]: { ...s[k], discovering: true } }));
    try {
      const found = await kbApi.discoverLlmModels({ provider: r.provider, api_key: r.apiKey.trim(), base_url: r.baseUrl.trim() });
      const list =
        k === "chat" ? (found.chat_models.length ? found.chat_models : found.raw_models) : k === "embed" ? found.embedding_models : found.image_models;
      setState((s) => {
        const now = s[k];
        const pick = pickModel(list, now.model, now.provider, ROLE[k]);
        const next = { ...now, models: list, discovering: false, ...(pick ? { model: pick } : {}) };
        if (k === "embed" && pick) (next as FormState["embed"]).dim = inferEmbedDim(pick, s.embed.dim);
        return { ...s, [k]: next };
      });
    } catch {
      setState((s) => ({ ...s, [k]: { ...s[k], discovering: false } }));
    }
  }

  async function test() {
    setState((s) => ({ ...s, testing: true, error: null, result: null }));
    try {
      const result = await kbApi.testLlm(buildConfigBody(latest.current));
      const error = result.ok ? null : (kbErrorFromCode(result.code, result.kind) as KbErrorRecord);
      setState((s) => ({ ...s, testing: false, result, error }));
    } catch (e) {
      setState((s) => ({ ...s, testing: false, error: { message: `测试失败：${errorText(e)}`, severity: "toast", code: 0, kind: "" } }));
    }
  }

  async function save() {
    if (!canSave) return;
    const body = buildConfigBody(latest.current);
    setState((s) => ({ ...s, saving: true, error: null }));
    let created: LlmConfig;
    try {
      created = await kbApi.createLlmConfig(body);
    } catch (e) {
      setState((s) => ({ ...s, saving: false, error: { message: `保存失败：${errorText(e)}`, severity: "toast", code: 0, kind: "" } }));
      return;
    }
    if (editing?.id) await kbApi.deleteLlmConfig(editing.id).catch(() => undefined);
    const store = useKbStatusStore.getState();
    store.setLlmConfigured(true);
    store.setEmbeddingReady(!!body.embed_model);
    store.setImageConfigured(!!body.image_model);
    await store.refreshConnection();
    setState((s) => ({ ...s, saving: false }));
    onSaved(created);
  }

  // Stored keys come back masked only; the mask shows which key is stored while a new one is typed.
  const maskedKeys: Record<RoleKey, string> = {
    chat: editing?.api_key_masked ?? "",
    embed: editing?.embed_api_key_masked ?? "",
    image: editing?.image_api_key_masked ?? "",
  };

  return {
    state,
    maskedKeys,
    isEditing,
    chatValid,
    embedValid,
    imageValid,
    canSave,
    setChat: (f: Partial<RoleState>) => patchRole("chat", f),
    setEmbed: (f: Partial<FormState["embed"]>) => patchRole("embed", f),
    setImage: (f: Partial<FormState["image"]>) => patchRole("image", f),
    setMaxContext: (maxContext: number) => setState((s) => ({ ...s, maxContext })),
    setChatProvider,
    setEmbedProvider,
    setImageProvider,
    toggleEmbed: (enabled: boolean) => setState((s) => ({ ...s, embed: { ...s.embed, enabled }, result: null, error: null })),
    toggleImage: (enabled: boolean) => setState((s) => ({ ...s, image: { ...s.image, enabled }, result: null, error: null })),
    copyChatToEmbed,
    copyChatToImage,
    discover,
    test,
    save,
  };
}

type Form = ReturnType<typeof useAdvancedConfigForm>;

// A key field with hidden characters; leaving it starts the model discovery.
export function KeyField(props: { label?: string; value: string; placeholder: string; onChange(v: string): void; onBlur(): void }) {
  const [shown, setShown] = useState(false);
  return (
    <label className={css.field}>
      API Key
      <span className={css.row}>
        <Input
          type={shown ? "text" : "password"}
          aria-label={props.label}
          value={props.value}
          placeholder={props.placeholder}
          onChange={(e) => props.onChange(e.target.value)}
          onBlur={props.onBlur}
        />
        <Button variant="ghost" onClick={() => setShown(!shown)}>
          {shown ? "隐藏 API Key" : "显示 API Key"}
        </Button>
      </span>
    </label>
  );
}

const MODEL_LABEL: Record<RoleKey, string> = { chat: "生成模型", embed: "向量模型", image: "生图模型" };

export function RoleModelFields({ form, k }: { form: Form; k: RoleKey }) {
  const r = form.state[k];
  const set = (f: Partial<RoleState>) => (k === "chat" ? form.setChat(f) : k === "embed" ? form.setEmbed(f) : form.setImage(f));
  const setProvider = k === "chat" ? form.setChatProvider : k === "embed" ? form.setEmbedProvider : form.setImageProvider;
  const listId = `kb-models-${k}`;
  return (
    <div className={css.section}>
      <label className={css.field}>
        服务商
        <select value={r.provider} onChange={(e) => setProvider(e.target.value)} aria-label={`${MODEL_LABEL[k]}服务商`}>
          {presetsForRole(ROLE[k]).map((p) => (
            <option key={p.provider} value={p.provider}>
              {p.label}
            </option>
          ))}
          {!findPreset(r.provider) && <option value={r.provider}>{r.provider}</option>}
        </select>
      </label>
      <KeyField
        label={`${MODEL_LABEL[k]} API Key`}
        value={r.apiKey}
        placeholder={form.maskedKeys[k] || keyPlaceholder(r.provider)}
        onChange={(apiKey) => set({ apiKey })}
        onBlur={() => void form.discover(k)}
      />
      <label className={css.field}>
        Base URL
        <Input aria-label={`${MODEL_LABEL[k]} Base URL`} value={r.baseUrl} onChange={(e) => set({ baseUrl: e.target.value })} />
      </label>
      <label className={css.field}>
        {MODEL_LABEL[k]}
        <span className={css.row}>
          <Input
            aria-label={MODEL_LABEL[k]}
            list={listId}
            value={r.model}
            placeholder="模型名，可手动填写"
            onChange={(e) => {
              const model = e.target.value;
              if (k === "embed" && model.trim()) form.setEmbed({ model, dim: inferEmbedDim(model, form.state.embed.dim || 1536) });
              else set({ model });
            }}
          />
          <datalist id={listId}>
            {r.models.map((m) => (
              <option key={m} value={m} />
            ))}
          </datalist>
          <Button title="按当前 Key 获取可用模型" disabled={r.discovering} onClick={() => void form.discover(k)}>
            {r.discovering ? "获取中" : "获取"}
          </Button>
        </span>
      </label>
      {k === "embed" && (
        <label className={css.field}>
          向量维度
          <Input
            aria-label="向量维度"
            inputMode="numeric"
            value={String(form.state.embed.dim)}
            onChange={(e) => form.setEmbed({ dim: numberOf(e.target.value) })}
          />
          <span className={css.muted}>自动推断</span>
        </label>
      )}
    </div>
  );
}

function Check({ ok, ms }: { ok: boolean; ms: number }) {
  return (
    <span className={ok ? css.ok : css.bad}>
      {ok ? "✓" : "✗"}
      {ok && ms > 0 ? ` ${ms}ms` : ""}
    </span>
  );
}

export function AdvancedConfigForm({ config, onSaved }: { config?: LlmConfig | null; onSaved(c: LlmConfig): void }) {
  const form = useAdvancedConfigForm(config, onSaved);
  const { state } = form;
  return (
    <div className={css.page} aria-label="高级配置表单">
      {form.isEditing && <p className={css.muted}>正在编辑已保存配置，API Key 需重新填写。</p>}
      <section className={css.section}>
        <h3>① 生成模型（Chat）</h3>
        <p className={css.muted}>用于标题、摘要、改写、续写等文本生成。</p>
        <RoleModelFields form={form} k="chat" />
      </section>
      <section className={css.section}>
        <div className={css.row}>
          <h3>② 向量模型（Embedding）</h3>
          <Switch checked={state.embed.enabled} onCheckedChange={form.toggleEmbed} label="启用知识库向量检索" />
          <span className={css.muted}>启用知识库向量检索</span>
        </div>
        <p className={css.muted}>用于知识库语义检索，可单独使用其它服务商；关闭则不启用知识库检索。</p>
        {state.embed.enabled && (
          <>
            <button className={css.link} onClick={form.copyChatToEmbed}>
              复制生成模型的服务商与 Key
            </button>
            <RoleModelFields form={form} k="embed" />
          </>
        )}
      </section>
      <section className={css.section}>
        <div className={css.row}>
          <h3>③ 生图模型（Image）</h3>
          <Switch checked={state.image.enabled} onCheckedChange={form.toggleImage} label="启用 AI 配图" />
          <span className={css.muted}>启用 AI 配图</span>
        </div>
        <p className={css.muted}>用于 AI 配图（封面与插图），可单独使用其它服务商；关闭则不启用配图。</p>
        {state.image.enabled && (
          <>
            <button className={css.link} onClick={form.copyChatToImage}>
              复制生成模型的服务商与 Key
            </button>
            <RoleModelFields form={form} k="image" />
          </>
        )}
      </section>
      <label className={css.field}>
        最大上下文
        <Input aria-label="最大上下文" inputMode="numeric" value={String(state.maxContext)} onChange={(e) => form.setMaxContext(numberOf(e.target.value))} />
      </label>
      {state.result && (
        <div className={state.result.ok ? css.ok : css.bad} aria-label="测试结果">
          <div>
            生成 <Check ok={state.result.chat_ok} ms={state.result.chat_latency_ms} />
          </div>
          {state.embed.enabled && (
            <div>
              向量 <Check ok={state.result.embed_ok} ms={state.result.embed_latency_ms} />
            </div>
          )}
          {state.image.enabled && (
            <div>
              生图 <Check ok={state.result.image_ok} ms={state.result.image_latency_ms} />
            </div>
          )}
        </div>
      )}
      {state.error && !state.testing && (
        <p className={css.error} role="alert">
          {state.error.message}
        </p>
      )}
      <div className={css.row}>
        <Button disabled={!form.chatValid || state.testing} onClick={() => void form.test()}>
          {state.testing ? "测试中…" : "测试连通"}
        </Button>
        <Button
          variant="primary"
          disabled={!form.canSave}
          title={form.canSave ? "保存配置" : "请填写生成模型的服务商、API Key、Base URL 与模型"}
          onClick={() => void form.save()}
        >
          {state.saving ? "保存中…" : "保存配置"}
        </Button>
      </div>
    </div>
  );
}
