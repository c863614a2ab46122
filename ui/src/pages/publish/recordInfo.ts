// One account's result of a publish record, as `get_record_info` answers it, and how the
// records and detail pages present it. Every function here is pure.
import { z } from "zod";

export const IDENTITY_STATUSES = [
  "PENDING",
  "RESOLVING",
  "RETRY_WAIT",
  "CONFIRMED",
  "AMBIGUOUS",
  "MANUAL_REQUIRED",
  "UNSUPPORTED",
  "UNKNOWN",
] as const;

export const METRICS_STATUSES = [
  "WAITING_ID",
  "DUE",
  "SYNCING",
  "FRESH",
  "STALE",
  "RETRY_WAIT",
  "AUTH_REQUIRED",
  "RATE_LIMITED",
  "NOT_VISIBLE",
  "DELETED_OR_PRIVATE",
  "SCHEMA_ERROR",
  "UNSUPPORTED",
  "UNKNOWN",
] as const;

export type IdentityStatus = (typeof IDENTITY_STATUSES)[number];
export type MetricsStatus = (typeof METRICS_STATUSES)[number];

export type Tone = "success" | "progress" | "error" | "warning";

export interface Badge {
  label: string;
  tone: Tone;
  spin: boolean;
}

export const IDENTITY_LABELS: Record<IdentityStatus, string> = {
  PENDING: "等待平台生成作品",
  RESOLVING: "正在识别平台作品",
  RETRY_WAIT: "等待再次识别",
  CONFIRMED: "作品已确认",
  AMBIGUOUS: "找到多个候选作品，请确认",
  MANUAL_REQUIRED: "需要手工绑定",
  UNSUPPORTED: "不支持自动识别",
  UNKNOWN: "身份状态未知",
};

export const METRICS_LABELS: Record<MetricsStatus, string> = {
  WAITING_ID: "等待作品识别",
  DUE: "等待同步指标",
  SYNCING: "正在同步指标",
  FRESH: "指标已同步",
  STALE: "指标已过期",
  RETRY_WAIT: "稍后重试指标",
  AUTH_REQUIRED: "账号登录已失效",
  RATE_LIMITED: "平台限流中",
  NOT_VISIBLE: "作品暂不可见",
  DELETED_OR_PRIVATE: "作品可能已删除或设为私密",
  SCHEMA_ERROR: "平台接口结构已变化",
  UNSUPPORTED: "不支持自动采集",
  UNKNOWN: "指标状态未知",
};

// Tones go by name; both enumerations share the table.
const SUCCESS_NAMES = new Set(["CONFIRMED", "FRESH"]);
const PROGRESS_NAMES = new Set(["RESOLVING", "SYNCING", "DUE"]);
const SPIN_NAMES = new Set(["RESOLVING", "SYNCING"]);
const ERROR_NAMES = new Set(["AUTH_REQUIRED", "SCHEMA_ERROR", "DELETED_OR_PRIVATE"]);

export function statusTone(name: string): Tone {
  if (SUCCESS_NAMES.has(name)) return "success";
  if (PROGRESS_NAMES.has(name)) return "progress";
  if (ERROR_NAMES.has(name)) return "error";
  return "warning";
}

export function identityBadge(status: IdentityStatus | null | undefined): Badge {
  const name = status ?? "UNKNOWN";
  return { label: IDENTITY_LABELS[name], tone: statusTone(name), spin: SPIN_NAMES.has(name) };
}

export function metricsBadge(status: MetricsStatus | null | undefined): Badge {
  const name = status ?? "UNKNOWN";
  return { label: METRICS_LABELS[name], tone: statusTone(name), spin: SPIN_NAMES.has(name) };
}

// ---- the record -------------------------------------------------------------------------------

const text = z.string().nullish();
const int = z.number().nullish();
const flag = z.boolean().nullish();

// An unknown name, or a value of another type, reads as UNKNOWN; null stays null.
function statusSchema<T extends string>(names: readonly T[]) {
  return z.unknown().optional().transform((v): T | null => {
    if (v === null || v === undefined) return null;
    return typeof v === "string" && (names as readonly string[]).includes(v) ? (v as T) : ("UNKNOWN" as T);
  });
}

const platformSchema = z.object({
  id: int,
  name: text,
  plat_type: text,
  icon: text,
  status: int,
});

const accountSchema = z.object({
  id: int,
  name: text,
  avatar: text,
  platform_id: int,
  platform: platformSchema.nullish(),
});

export type RecordAccount = z.infer<typeof accountSchema>;

// An account of another shape is taken for none.
const tolerantAccount = z.unknown().optional().transform((v): RecordAccount | null => {
  const parsed = accountSchema.safeParse(v);
  return parsed.success ? parsed.data : null;
});

export const recordInfoSchema = z.object({
  id: int,
  created_at: text,
  updated_at: text,
  publish_type: int,
  publish_record_id: int,
  account_id: int,
  plat_feature: text,
  canonical_work_id: text,
  canonical_url: text,
  identity_status: statusSchema(IDENTITY_STATUSES),
  identity_source: text,
  identity_confidence: int,
  identity_attempts: int,
  identity_last_error_code: text,
  identity_last_error: text,
  identity_next_retry_at: text,
  identity_confirmed_at: text,
  metrics_status: statusSchema(METRICS_STATUSES),
  metrics_attempts: int,
  metrics_last_error_code: text,
  metrics_last_error: text,
  metrics_last_synced_at: text,
  metrics_next_retry_at: text,
  metrics_source: text,
  metrics_schema_version: text,
  metrics_initialized: flag,
  content_fingerprint: text,
  scheduled_at: text,
  publish_started_at: text,
  publish_finished_at: text,
  publish_attempt_id: text,
  sync_managed: flag,
  version: int,
  link: text,
  read_num: int,
  comment_num: int,
  share_num: int,
  collect_num: int,
  like_num: int,
  since: text,
  success: flag,
  setting: z.unknown().optional(),
  reason: text,
  account: tolerantAccount,
});

export type RecordInfo = z.infer<typeof recordInfoSchema>;

export const recordInfoListSchema = z.array(recordInfoSchema);

// Throws the same kind of plain text the bridge rejects with.
export function parseRecordInfoList(value: unknown): RecordInfo[] {
  const parsed = recordInfoListSchema.safeParse(value);
  if (!parsed.success) throw "返回数据格式错误: RecordInfo";
  return parsed.data;
}

// ---- presentation -----------------------------------------------------------------------------

export const PLAT_FEATURE_NAMES: Record<string, string> = {
  wechat: "微信公众号",
  "wechat-video": "视频号",
  douyin: "抖音",
  xiaohongshu: "小红书",
  bilibili: "B站",
  zhihu: "知乎",
  toutiaohao: "头条号",
  jianshuhao: "简书",
  juejin: "掘金",
  kuaishou: "快手",
  baijiahao: "百家号",
  omtencent: "企鹅号",
  weishi: "微视",
  sina: "微博",
  tiktok: "TikTok",
  youtube: "YouTube",
  csdn: "CSDN",
  acfun: "AcFun",
  x: "X",
  pinduoduo: "拼多多",
};

const nonEmpty = (s: string | null | undefined): s is string => typeof s === "string" && s !== "";

// The detail page shows the key itself; the records page names it from the table.
export function platformName(info: Pick<RecordInfo, "account" | "plat_feature">, page: "detail" | "records"): string {
  const name = info.account?.platform?.name;
  if (nonEmpty(name)) return name;
  const feature = info.plat_feature;
  if (nonEmpty(feature)) {
    if (page === "detail") return feature;
    return Object.hasOwn(PLAT_FEATURE_NAMES, feature) ? PLAT_FEATURE_NAMES[feature] : feature;
  }
  return "未知平台";
}

export interface Outcome {
  label: "成功" | "失败" | "进行中";
  tone: Tone;
  spin: boolean;
}

export function outcome(success: boolean | null | undefined): Outcome {
  if (success === true) return { label: "成功", tone: "success", spin: false };
  if (success === false) return { label: "失败", tone: "error", spin: false };
  return { label: "进行中", tone: "progress", spin: true };
}

export const NO_WORK_LINK = "暂无作品链接";

export function workUrl(info: Pick<RecordInfo, "canonical_url" | "link">): string | null {
  if (nonEmpty(info.canonical_url)) return info.canonical_url;
  if (nonEmpty(info.link)) return info.link;
  return null;
}

export function showsSyncPanel(info: Pick<RecordInfo, "success" | "sync_managed">): boolean {
  return info.success === true && info.sync_managed === true;
}

// The daemon's time texts come in more than one form; a space between date and time and a
// missing zone (local time) are both accepted.
export function parseDaemonTime(value: string | null | undefined): Date | null {
  if (!nonEmpty(value)) return null;
  const t = value.trim();
  if (/^\d+$/.test(t)) {
    const n = Number(t);
    const d = new Date(t.length <= 10 ? n * 1000 : n);
    return Number.isNaN(d.getTime()) ? null : d;
  }
  const m = /^(\d{4})[-/](\d{1,2})[-/](\d{1,2})(?:[ T](\d{1,2}):(\d{2})(?::(\d{2})(?:\.(\d+))?)?)?\s*(Z|[+-]\d{2}:?\d{2})?$/i.exec(t);
  if (!m) return null;
  const [, y, mo, da, h = "0", mi = "0", s = "0", frac = "0", zone] = m;
  const ms = Number(frac.slice(0, 3).padEnd(3, "0"));
  const parts = [Number(y), Number(mo) - 1, Number(da), Number(h), Number(mi), Number(s), ms] as const;
  let d: Date;
  if (zone) {
    const offset = zone.toUpperCase() === "Z" ? 0 : zoneMinutes(zone);
    d = new Date(Date.UTC(...parts) - offset * 60_000);
  } else {
    d = new Date(...parts);
  }
  return Number.isNaN(d.getTime()) ? null : d;
}

function zoneMinutes(zone: string): number {
  const digits = zone.replace(":", "");
  const sign = digits.startsWith("-") ? -1 : 1;
  return sign * (Number(digits.slice(1, 3)) * 60 + Number(digits.slice(3, 5)));
}

export function formatLocalDateTime(d: Date): string {
  return d.toLocaleString("zh-CN", { hour12: false });
}

export function lastSyncedText(value: string | null | undefined): string {
  if (!nonEmpty(value)) return "尚未同步";
  const d = parseDaemonTime(value);
  return d ? formatLocalDateTime(d) : value;
}

export const SYNC_ERROR_TEXTS: Record<string, string> = {
  AUTH_REQUIRED: "账号登录已失效，请重新登录后重试",
  RATE_LIMITED: "平台请求频率受限，将按平台要求稍后重试",
  NOT_VISIBLE: "作品仍在审核或暂未出现在作品列表中",
  DELETED_OR_PRIVATE: "作品可能已删除或设为私密",
  SCHEMA_ERROR: "平台接口结构发生变化，已暂停写入指标",
  NETWORK_ERROR: "网络请求失败，将自动重试",
  AMBIGUOUS: "找到多个候选作品，请手工确认",
};

// Null when neither job reports an error code.
export function syncWarning(
  info: Pick<RecordInfo, "metrics_last_error_code" | "identity_last_error_code" | "metrics_last_error" | "identity_last_error">,
): string | null {
  if (!nonEmpty(info.metrics_last_error_code) && !nonEmpty(info.identity_last_error_code)) return null;
  const code = nonEmpty(info.metrics_last_error_code) ? info.metrics_last_error_code : info.identity_last_error_code;
  const message = nonEmpty(info.metrics_last_error) ? info.metrics_last_error : info.identity_last_error;
  if (nonEmpty(code) && Object.hasOwn(SYNC_ERROR_TEXTS, code)) return SYNC_ERROR_TEXTS[code];
  return nonEmpty(message) ? message : "同步暂时失败";
}

export interface SyncControls {
  retryIdentity: boolean;
  syncNow: boolean;
  manualBind: boolean;
  relogin: boolean;
}

export const RELOGIN_PATH = "/accounts/manage";

export function syncControls(info: Pick<RecordInfo, "id" | "identity_status" | "metrics_status">): SyncControls {
  const identity = info.identity_status ?? "UNKNOWN";
  const metrics = info.metrics_status ?? "UNKNOWN";
  const hasId = info.id !== null && info.id !== undefined;
  return {
    retryIdentity: identity !== "CONFIRMED" && identity !== "UNSUPPORTED" && hasId,
    syncNow: identity === "CONFIRMED" && metrics !== "UNSUPPORTED" && hasId,
    manualBind: identity !== "CONFIRMED",
    relogin: metrics === "AUTH_REQUIRED",
  };
}

export function bindExpectedVersion(info: Pick<RecordInfo, "version">): number {
  return info.version ?? 1;
}

export type CounterKey = "read_num" | "comment_num" | "like_num" | "collect_num" | "share_num";

export const NO_COUNTER = "--";
export const WAITING_SYNC = "等待同步";

export function counterText(info: RecordInfo, key: CounterKey): string {
  if (info.metrics_initialized !== true) return NO_COUNTER;
  return String(info[key] ?? 0);
}

export function engagement(info: Pick<RecordInfo, CounterKey>): number {
  return (info.like_num ?? 0) + (info.comment_num ?? 0) + (info.collect_num ?? 0) + (info.share_num ?? 0);
}

export interface Totals {
  reads: number;
  engagement: number;
}

// Null while no result has metrics yet: the page shows WAITING_SYNC for both.
export function recordTotals(list: RecordInfo[]): Totals | null {
  const synced = list.filter((r) => r.metrics_initialized === true);
  if (synced.length === 0) return null;
  return {
    reads: synced.reduce((n, r) => n + (r.read_num ?? 0), 0),
    engagement: synced.reduce((n, r) => n + engagement(r), 0),
  };
}

const REFRESH_IDENTITY = new Set<IdentityStatus>(["PENDING", "RESOLVING", "RETRY_WAIT"]);
const REFRESH_METRICS = new Set<MetricsStatus>(["DUE", "SYNCING", "RETRY_WAIT", "RATE_LIMITED", "NOT_VISIBLE"]);

// Some followed result is still moving, so the page reads the list again after a pause.
export function needsRefresh(list: RecordInfo[]): boolean {
  return list.some(
    (r) =>
      r.sync_managed === true &&
      r.success === true &&
      ((r.identity_status != null && REFRESH_IDENTITY.has(r.identity_status)) ||
        (r.metrics_status != null && REFRESH_METRICS.has(r.metrics_status))),
  );
}

export const REFRESH_MS = 10_000;
