// The webhook card's form, read leniently from whatever the application returns.
export type WebhookProvider = "dingtalk" | "feishu" | "telegram";

export interface WebhookForm {
  enabled: boolean;
  provider: WebhookProvider;
  url: string;
  secret: string;
}

export const WEBHOOK_PROVIDERS: { value: WebhookProvider; label: string; second: string }[] = [
  { value: "dingtalk", label: "钉钉", second: "签名密钥（可选）" },
  { value: "feishu", label: "飞书", second: "附加参数（当前不使用）" },
  { value: "telegram", label: "Telegram", second: "Chat ID" },
];

export function webhookFormOf(record: unknown): WebhookForm {
  const r = (record && typeof record === "object" ? record : {}) as Record<string, unknown>;
  const provider = WEBHOOK_PROVIDERS.some((p) => p.value === r.provider) ? (r.provider as WebhookProvider) : "dingtalk";
  return {
    enabled: r.enabled === true,
    provider,
    url: typeof r.url === "string" ? r.url : "",
    secret: typeof r.secret === "string" ? r.secret : "",
  };
}

export function webhookBody(form: WebhookForm) {
  return { enabled: form.enabled, provider: form.provider, url: form.url.trim(), secret: form.secret.trim() };
}
