import type { StatsSummary } from "../../kb/schemas";

export const STATS_PAGE_SIZE = 10;

export const TYPE_LABEL: Record<string, [string, string]> = {
  title: ["取标题", "#60a5fa"],
  summary: ["写摘要", "#fbbf24"],
};
export const typeLabel = (t: string) => TYPE_LABEL[t]?.[0] ?? t;
export const typeColor = (t: string) => TYPE_LABEL[t]?.[1] ?? "#a78bfa";

export const RANGES: [string, string][] = [
  ["近 24 小时", "86400"],
  ["近 7 天", "604800"],
  ["近 30 天", "2592000"],
  ["全部", ""],
];

export interface StatsFilter {
  since?: string;
  type?: string;
  status?: string;
}

export function filterRecord(since: string, type: string, status: string): StatsFilter {
  const f: StatsFilter = {};
  if (since) f.since = since;
  if (type) f.type = type;
  if (status) f.status = status;
  return f;
}

export type Tone = "emerald" | "amber" | "rose" | "violet";

export function failureRate(s: StatsSummary): { text: string; tone: Tone } {
  const rate = s.total ? (s.failed_total / s.total) * 100 : 0;
  const shown = rate.toFixed(1);
  // Compare what is shown, so "5.0%" is never rose.
  return { text: `${shown}%`, tone: Number(shown) > 5 ? "rose" : "emerald" };
}

export function costTone(cost: number): Tone {
  return cost < 0.1 ? "emerald" : cost < 1 ? "amber" : "rose";
}

export function averageLatency(s: StatsSummary): string {
  if (!s.total) return "0 ms";
  const sum = s.by_type.reduce((acc, t) => acc + t.avg_latency_ms * t.count, 0);
  return `${Math.round(sum / s.total)} ms`;
}

export const usd = (n: number, digits = 4) => `$${n.toFixed(digits)}`;
export const grouped = (n: number) => n.toLocaleString("zh-CN");
