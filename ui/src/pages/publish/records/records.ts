// What the records and detail pages compute from a page of publish records and their
// per-account results. Every function here is pure.
import type { IdentityBindRequest, IdentityCandidate, PublishRecord } from "../../../bridge";
import { dateParts } from "../../content/labels";
import { bindExpectedVersion, engagement, parseDaemonTime, platformName, type RecordInfo } from "../recordInfo";

export const RECORDS_PAGE_SIZE = 12;

export const RECORD_STATUS_LABELS: Record<number, string> = { 1: "发布中", 2: "全部失败", 3: "部分成功", 4: "全部成功" };
export const TYPE_LABELS: Record<number, string> = { 1: "文章", 2: "图文", 3: "视频" };

export const STATUS_CHIPS: { label: string; value: number | null }[] = [
  { label: "全部", value: null },
  { label: "发布中", value: 1 },
  { label: "失败", value: 2 },
  { label: "部分", value: 3 },
  { label: "成功", value: 4 },
];

export const TYPE_CHIPS: { label: string; value: number | null }[] = [
  { label: "全部", value: null },
  { label: "文章", value: 1 },
  { label: "图文", value: 2 },
  { label: "视频", value: 3 },
];

const label = (table: Record<number, string>, v: number | null | undefined) =>
  typeof v === "number" && Object.hasOwn(table, v) ? table[v] : null;

export const recordStatusLabel = (status: number | null | undefined) => label(RECORD_STATUS_LABELS, status);
export const typeLabel = (type: number | null | undefined) => label(TYPE_LABELS, type);

export type Titles = Record<number, string>;

export function recordTitle(record: PublishRecord, titles: Titles): string {
  const id = record.content_id;
  if (typeof id === "number" && Object.hasOwn(titles, id)) return titles[id];
  return `${typeLabel(record.publish_type) ?? "内容"} #${id ?? "—"}`;
}

// Only the loaded page is searched; the total stays the daemon's.
export function matchesSearch(record: PublishRecord, titles: Titles, query: string): boolean {
  const q = query.trim().toLowerCase();
  if (q === "") return true;
  const id = record.content_id;
  const title = typeof id === "number" && Object.hasOwn(titles, id) ? titles[id].toLowerCase() : "";
  return (
    title.includes(q) ||
    (typeof id === "number" && String(id).includes(q)) ||
    (typeof record.id === "number" && String(record.id).includes(q))
  );
}

const two = (n: number) => String(n).padStart(2, "0");

// "MM-DD HH:mm" in the current year, "YY-MM-DD HH:mm" otherwise; null when it is not a date.
export function shortDateTime(value: string | null | undefined, now = new Date()): string | null {
  const parts = dateParts(value, now);
  return parts && `${parts.day} ${parts.time}`;
}

export function recordTime(record: PublishRecord, now = new Date()): string {
  const at = shortDateTime(record.created_at, now);
  if (!at) return "—";
  return record.since ? `${at} · ${record.since}` : at;
}

export function longDate(value: string | null | undefined): string {
  const d = parseDaemonTime(value);
  return d ? d.toLocaleString("zh-CN", { dateStyle: "long", timeStyle: "short", hour12: false }) : "—";
}

export function contentIds(records: PublishRecord[]): number[] {
  const ids: number[] = [];
  for (const r of records) if (typeof r.content_id === "number" && !ids.includes(r.content_id)) ids.push(r.content_id);
  return ids;
}

export interface PlatformDots {
  shown: { name: string; success: boolean | null | undefined }[];
  more: number;
}

export function platformDots(infos: RecordInfo[]): PlatformDots {
  return {
    shown: infos.slice(0, 3).map((r) => ({ name: platformName(r, "records"), success: r.success })),
    more: Math.max(0, infos.length - 3),
  };
}

// ---- durations ----------------------------------------------------------------------------------

// "1m30s", "45s", "2m" and texts around them; a part that is missing counts 0.
export function sinceSeconds(since: string | null | undefined): number {
  if (!since) return 0;
  const minutes = /(\d+(?:\.\d+)?)\s*m(?!s)/i.exec(since);
  const seconds = /(\d+(?:\.\d+)?)\s*s/i.exec(since);
  return (minutes ? Number(minutes[1]) * 60 : 0) + (seconds ? Number(seconds[1]) : 0);
}

// Rounded as a whole first, so 59.6 s reads "1m" and never "0m 60s".
export function durationText(totalSeconds: number): string {
  const s = Math.round(totalSeconds);
  if (s <= 0) return "0s";
  if (s < 60) return `${s}s`;
  const m = Math.floor(s / 60);
  const rest = s % 60;
  return rest === 0 ? `${m}m` : `${m}m ${rest}s`;
}

export function meanSince(infos: RecordInfo[]): string {
  const durations = infos.map((r) => sinceSeconds(r.since)).filter((s) => s > 0);
  if (durations.length === 0) return durationText(0);
  return durationText(durations.reduce((a, b) => a + b, 0) / durations.length);
}

export interface DetailStats {
  platforms: number;
  successes: number;
  failures: number;
  meanSince: string;
}

export function detailStats(infos: RecordInfo[]): DetailStats {
  return {
    platforms: infos.length,
    successes: infos.filter((r) => r.success === true).length,
    failures: infos.filter((r) => r.success === false).length,
    meanSince: meanSince(infos),
  };
}

// ---- metrics ------------------------------------------------------------------------------------

export const hasMetrics = (infos: RecordInfo[]) => infos.some((r) => r.metrics_initialized === true);

// Engagement over reads; 0 without reads.
export function engagementRate(r: RecordInfo): number {
  const reads = r.read_num ?? 0;
  return reads > 0 ? engagement(r) / reads : 0;
}

export const percentText = (rate: number) => `${(rate * 100).toFixed(1)}%`;
export const numberText = (n: number) => n.toLocaleString("zh-CN");

export interface RankRow {
  id: number | null | undefined;
  name: string;
  value: number;
  // Bar length in percent of the highest value, never under 4.
  bar: number;
}

export const MIN_BAR_PERCENT = 4;

function ranking(infos: RecordInfo[], value: (r: RecordInfo) => number): RankRow[] {
  const rows = infos
    .filter((r) => r.success === true)
    .map((r) => ({ id: r.id, name: platformName(r, "detail"), value: value(r) }))
    .sort((a, b) => b.value - a.value);
  const top = rows[0]?.value ?? 0;
  return rows.map((r) => ({ ...r, bar: Math.max(MIN_BAR_PERCENT, top > 0 ? (r.value / top) * 100 : 0) }));
}

export const readRanking = (infos: RecordInfo[]) => ranking(infos, (r) => r.read_num ?? 0);
export const engagementRanking = (infos: RecordInfo[]) => ranking(infos, engagement);

export interface RateRow {
  id: number | null | undefined;
  name: string;
  rate: number;
}

export function rateRows(infos: RecordInfo[]): RateRow[] {
  return infos
    .filter((r) => r.success === true)
    .map((r) => ({ id: r.id, name: platformName(r, "detail"), rate: engagementRate(r) }));
}

// Stable among equals: the first result wins a tie.
function best<T>(items: T[], score: (t: T) => number): T | undefined {
  let top: T | undefined;
  for (const t of items) if (top === undefined || score(t) > score(top)) top = t;
  return top;
}

export function summarySentences(infos: RecordInfo[]): string[] {
  if (infos.length === 0) return ["暂无发布数据"];
  const { successes, failures } = detailStats(infos);
  const sentences = [
    `本次发布覆盖 ${numberText(infos.length)} 个平台，成功 ${numberText(successes)} 个` +
      (failures > 0 ? `，失败 ${numberText(failures)} 个` : ""),
  ];
  const mostRead = best(infos, (r) => r.read_num ?? 0);
  if (mostRead && (mostRead.read_num ?? 0) > 0) {
    sentences.push(`阅读量最高的平台是「${platformName(mostRead, "detail")}」，共 ${numberText(mostRead.read_num ?? 0)} 次阅读`);
  }
  const topRate = best(
    infos.filter((r) => engagementRate(r) > 0),
    engagementRate,
  );
  if (topRate) {
    sentences.push(`互动率最高的平台是「${platformName(topRate, "detail")}」，互动率 ${percentText(engagementRate(topRate))}`);
  }
  const reads = infos.reduce((n, r) => n + (r.read_num ?? 0), 0);
  if (reads > 0) {
    const total = infos.reduce((n, r) => n + engagement(r), 0);
    sentences.push(`总阅读量 ${numberText(reads)}，总互动量 ${numberText(total)}`);
  }
  return sentences;
}

// ---- trend --------------------------------------------------------------------------------------

export interface TrendChip {
  id: number;
  name: string;
  syncedAt: string | null | undefined;
}

export function trendChips(infos: RecordInfo[]): TrendChip[] {
  const chips: TrendChip[] = [];
  for (const r of infos) {
    if (typeof r.id !== "number" || r.metrics_initialized !== true) continue;
    const name = r.account?.platform?.name || r.canonical_work_id || `记录 ${r.id}`;
    chips.push({ id: r.id, name, syncedAt: r.metrics_last_synced_at });
  }
  return chips;
}

export function monthDay(value: string | null | undefined): string {
  const d = parseDaemonTime(value);
  return d ? `${two(d.getMonth() + 1)}-${two(d.getDate())}` : (value ?? "");
}

// ---- binding by hand ----------------------------------------------------------------------------

// Where the daemon found a candidate, in the user's words; a value it did not name here is shown
// as the daemon gave it.
const CANDIDATE_SOURCES: Record<string, string> = {
  title_match: "标题匹配",
  url_match: "链接匹配",
  manual: "手工绑定",
};

export const candidateSource = (source: string) => CANDIDATE_SOURCES[source] ?? source;

// The confirmation is ticked in advance exactly when ownership is not verified.
export const ackFor = (candidate: IdentityCandidate | null) => (candidate ? !candidate.verified : false);

export function bindRequest(
  info: Pick<RecordInfo, "version">,
  candidate: IdentityCandidate | null,
  typed: string,
  ack: boolean,
): IdentityBindRequest {
  const text = typed.trim();
  const link = text.includes("://") ? text : "";
  if (candidate) {
    return {
      work_id: candidate.work_id,
      work_url: candidate.work_url ? candidate.work_url : link,
      candidate_id: candidate.id ?? 0,
      ack_unverified: ack,
      expected_version: bindExpectedVersion(info),
    };
  }
  return {
    work_id: link ? "" : text,
    work_url: link,
    candidate_id: 0,
    ack_unverified: ack,
    expected_version: bindExpectedVersion(info),
  };
}

export const VERSION_CONFLICT_TEXT = "记录已被后台更新，已为你刷新，请确认后重试";

export const isVersionConflict = (error: string) => error.includes("已被后台更新") || error.includes("刷新后重试");
