import { z } from "zod";

export const PICGO_DEFAULT_URL = "http://127.0.0.1:36677";
export const SMMS_NAME = "S.EE（原 SM.MS）";

const github = z.object({
  owner: z.string().default(""),
  repo: z.string().default(""),
  branch: z.string().default("main"),
  path_prefix: z.string().default(""),
  custom_domain: z.string().default(""),
  use_jsdelivr: z.boolean().default(false),
  token: z.string().nullish(),
  token_configured: z.boolean().default(false),
});
const s3 = z.object({
  endpoint: z.string().default(""),
  region: z.string().default(""),
  bucket: z.string().default(""),
  path_prefix: z.string().default(""),
  custom_domain: z.string().default(""),
  force_path_style: z.boolean().default(false),
  access_key_id: z.string().nullish(),
  secret_access_key: z.string().nullish(),
  session_token: z.string().nullish(),
  access_key_configured: z.boolean().default(false),
  secret_configured: z.boolean().default(false),
});
const smms = z.object({ token: z.string().nullish(), token_configured: z.boolean().default(false) });
const picgo = z.object({ base_url: z.string().default(PICGO_DEFAULT_URL) });

export const PROVIDERS = ["github", "s3", "smms", "picgo"] as const;
export type Provider = (typeof PROVIDERS)[number];

export const imageHostingSchema = z.object({
  enabled: z.boolean().default(false),
  provider: z.enum(PROVIDERS).default("github"),
  github: github.default(() => github.parse({})),
  s3: s3.default(() => s3.parse({})),
  smms: smms.default(() => smms.parse({})),
  picgo: picgo.default(() => picgo.parse({})),
  clear_credentials: z.boolean().optional(),
});

export const testResultSchema = z.object({ url: z.url() });

export type ImageHostingConfig = z.infer<typeof imageHostingSchema>;

// The form never holds a stored credential: the daemon keeps them and the
// card only learns whether each is configured.
export interface ImageHostingForm {
  enabled: boolean;
  provider: Provider;
  github: Omit<ImageHostingConfig["github"], "token"> & { token: string };
  s3: Omit<ImageHostingConfig["s3"], "access_key_id" | "secret_access_key" | "session_token"> & {
    access_key_id: string;
    secret_access_key: string;
    session_token: string;
  };
  smms: { token: string; token_configured: boolean };
  picgo: { base_url: string };
}

export function formFromRecord(record: unknown): ImageHostingForm {
  const c = imageHostingSchema.parse(record ?? {});
  return {
    enabled: c.enabled,
    provider: c.provider,
    github: { ...c.github, token: "" },
    s3: { ...c.s3, access_key_id: "", secret_access_key: "", session_token: "" },
    smms: { token_configured: c.smms.token_configured, token: "" },
    picgo: { base_url: c.picgo.base_url },
  };
}

export const defaultForm = (): ImageHostingForm => formFromRecord({});

const optional = (v: string) => {
  const t = v.trim();
  return t === "" ? undefined : t;
};

export function requestBody(form: ImageHostingForm, clear = false): Record<string, unknown> {
  const g = form.github;
  const s = form.s3;
  const body: Record<string, unknown> = {
    enabled: form.enabled,
    provider: form.provider,
    github: {
      owner: g.owner.trim(),
      repo: g.repo.trim(),
      branch: g.branch.trim() || "main",
      path_prefix: g.path_prefix.trim(),
      custom_domain: g.custom_domain.trim(),
      use_jsdelivr: g.use_jsdelivr,
      token: optional(g.token),
      token_configured: g.token_configured,
    },
    s3: {
      endpoint: s.endpoint.trim(),
      region: s.region.trim(),
      bucket: s.bucket.trim(),
      path_prefix: s.path_prefix.trim(),
      custom_domain: s.custom_domain.trim(),
      force_path_style: s.force_path_style,
      access_key_id: optional(s.access_key_id),
      secret_access_key: optional(s.secret_access_key),
      session_token: optional(s.session_token),
      access_key_configured: s.access_key_configured,
      secret_configured: s.secret_configured,
    },
    smms: { token: optional(form.smms.token), token_configured: form.smms.token_configured },
    picgo: { base_url: form.picgo.base_url.trim() },
  };
  if (clear) body.clear_credentials = true;
  // Leave absent credentials out rather than sending undefined.
  return JSON.parse(JSON.stringify(body)) as Record<string, unknown>;
}

export function isLoopbackHost(host: string): boolean {
  const h = host.toLowerCase().replace(/^\[|\]$/g, "");
  if (h === "localhost" || h === "::1") return true;
  const parts = h.split(".");
  return parts.length === 4 && parts.every((p) => /^\d+$/.test(p)) && Number(parts[0]) === 127;
}

const blank = (v: string) => v.trim() === "";

export function validateForm(form: ImageHostingForm): string | null {
  if (!form.enabled) return null;
  switch (form.provider) {
    case "github": {
      const g = form.github;
      if (blank(g.owner)) return "请填写 GitHub 用户名或组织名";
      if (blank(g.repo)) return "请填写 GitHub 图片仓库名";
      if (blank(g.token) && !g.token_configured) return "请填写 GitHub Token";
      return null;
    }
    case "s3": {
      const s = form.s3;
      if (blank(s.region)) return "请填写 S3 Region";
      if (blank(s.bucket)) return "请填写 S3 Bucket";
      if (blank(s.access_key_id) && !s.access_key_configured) return "请填写 Access Key ID";
      if (blank(s.secret_access_key) && !s.secret_configured) return "请填写 Secret Access Key";
      return null;
    }
    case "smms":
      return blank(form.smms.token) && !form.smms.token_configured ? `请填写 ${SMMS_NAME} API Token` : null;
    case "picgo": {
      const raw = form.picgo.base_url.trim();
      if (raw === "") return "请填写 PicGo Server 地址";
      let url: URL;
      try {
        url = new URL(raw);
      } catch {
        return "PicGo Server 地址必须是有效的 HTTP URL";
      }
      if (url.protocol !== "http:" && url.protocol !== "https:") return "PicGo Server 地址必须是有效的 HTTP URL";
      if (!isLoopbackHost(url.hostname)) return "PicGo Server 地址只能使用 localhost 或本机回环地址";
      return null;
    }
  }
}

export function hasStoredCredential(form: ImageHostingForm): boolean {
  return (
    form.github.token_configured || form.s3.access_key_configured || form.s3.secret_configured || form.smms.token_configured
  );
}
