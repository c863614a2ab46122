import type { LlmConfigBody } from "./commands";

// Fixed knowledge about the model providers the interface offers. Data only: it calls nothing.

export type ProviderRole = "chat" | "embedding" | "image";

export interface ProviderPreset {
  provider: string;
  label: string;
  description: string;
  capability: "full" | "chat-only";
  roles: ProviderRole[];
  recommended: boolean;
  order: number;
  scene: string;
  apiKeyUrl?: string;
  apiKeyHint: string;
  defaults: { base_url: string; model: string; embed_model: string; embed_dim: number; image_model: string };
  badgeClass: string;
}

const ALL: ProviderRole[] = ["chat", "embedding", "image"];

export const PROVIDER_PRESETS: readonly ProviderPreset[] = [
  {
    provider: "qwen",
    label: "通义千问",
    description: "阿里云百炼 · 生成与知识库检索",
    capability: "full",
    roles: ALL,
    recommended: true,
    order: 1,
    scene: "国内直连 · 注册送额度 · 知识库可用",
    apiKeyUrl: "https://bailian.console.aliyun.com/?apiKey=1",
    apiKeyHint: "登录阿里云百炼控制台 → 右上角「API-KEY」→ 创建并复制",
    defaults: {
      base_url: "https://dashscope.aliyuncs.com/compatible-mode/v1",
      model: "qwen-plus",
      embed_model: "text-embedding-v3",
      embed_dim: 1024,
      image_model: "qwen-image",
    },
    badgeClass: "violet",
  },
  {
    provider: "siliconflow",
    label: "硅基流动",
    description: "SiliconFlow · 模型聚合平台",
    capability: "full",
    roles: ALL,
    recommended: false,
    order: 2,
    scene: "模型丰富 · 国内直连 · 生图推荐（约 ¥0.03/张）",
    apiKeyUrl: "https://cloud.siliconflow.cn/account/ak",
    apiKeyHint: "登录硅基流动 → 「账户 - API 密钥」→ 新建密钥并复制",
    defaults: { base_url: "https://api.siliconflow.cn/v1", model: "", embed_model: "", embed_dim: 1024, image_model: "Kwai-Kolors/Kolors" },
    badgeClass: "cyan",
  },
  {
    provider: "deepseek",
    label: "DeepSeek",
    description: "深度求索 · 擅长中文写作",
    capability: "chat-only",
    roles: ["chat"],
    recommended: false,
    order: 3,
    scene: "擅长中文写作 · 不支持知识库检索与生图",
    apiKeyUrl: "https://platform.deepseek.com/api_keys",
    apiKeyHint: "登录 DeepSeek 开放平台 → 「API keys」→ 创建并复制",
    defaults: { base_url: "https://api.deepseek.com/v1", model: "deepseek-chat", embed_model: "", embed_dim: 1536, image_model: "" },
    badgeClass: "sky",
  },
  {
    provider: "openai",
    label: "OpenAI",
    description: "GPT 系列 · 生成与知识库检索",
    capability: "full",
    roles: ALL,
    recommended: false,
    order: 4,
    scene: "能力强 · 需海外网络",
    apiKeyUrl: "https://platform.openai.com/api-keys",
    apiKeyHint: "登录 OpenAI 平台 → 「API keys」→ Create new secret key",
    defaults: {
      base_url: "https://api.openai.com/v1",
      model: "gpt-4o-mini",
      embed_model: "text-embedding-3-small",
      embed_dim: 1536,
      image_model: "dall-e-3",
    },
    badgeClass: "emerald",
  },
  {
    provider: "custom",
    label: "自定义",
    description: "任意 OpenAI 兼容接口",
    capability: "full",
    roles: ALL,
    recommended: false,
    order: 5,
    scene: "自填接口地址，兼容 OpenAI 协议",
    apiKeyHint: "填写你的 OpenAI 兼容接口地址，并粘贴对应 API Key",
    defaults: { base_url: "", model: "", embed_model: "", embed_dim: 1536, image_model: "" },
    badgeClass: "slate",
  },
];

// Needs no real key: the service answers the "mock" provider with built-in replies.
export const trialConfig: Required<LlmConfigBody> = {
  provider: "mock",
  api_key: "stub-tok-7391",
  base_url: "",
  model: "mock-chat",
  embed_provider: "mock",
  embed_api_key: "stub-tok-7391",
  embed_base_url: "",
  embed_model: "mock-embed",
  embed_dim: 1536,
  image_provider: "mock",
  image_api_key: "stub-tok-7391",
  image_base_url: "",
  image_model: "mock-image",
  max_context: 8192,
};

export function findPreset(provider: string): ProviderPreset | undefined {
  return PROVIDER_PRESETS.find((p) => p.provider === provider);
}

export function presetsForRole(role?: ProviderRole): ProviderPreset[] {
  return PROVIDER_PRESETS.filter((p) => !role || p.roles.includes(role)).sort((a, b) => a.order - b.order);
}

export function supportsEmbedding(provider: string): boolean {
  return findPreset(provider)?.capability === "full";
}

export function pickModel(list: readonly string[], current: string, provider: string, role: ProviderRole): string {
  if (list.length === 0) return "";
  if (current && list.includes(current)) return current;
  const d = findPreset(provider)?.defaults;
  const preferred = !d ? "" : role === "chat" ? d.model : role === "image" ? d.image_model : d.embed_model;
  if (preferred && list.includes(preferred)) return preferred;
  return list[0];
}

const DIMS: [string[], number][] = [
  [["text-embedding-3-large"], 3072],
  [["text-embedding-3-small"], 1536],
  [["text-embedding-v3", "bge-m3", "bge-large"], 1024],
];

export function inferEmbedDim(model: string, fallback?: number): number {
  const name = model.toLowerCase();
  for (const [needles, dim] of DIMS) if (needles.some((n) => name.includes(n))) return dim;
  return fallback || 1536;
}

// The usual opening of a provider's keys, for placeholders.
export function keyPlaceholder(provider: string): string {
  return provider === "custom" || provider === "mock" ? "sk-…" : "sk-xxxxxxxx…";
}
