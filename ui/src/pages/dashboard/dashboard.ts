// The dashboard's figures as the page shows them. Every function here is pure.
import type { DashboardData, PublishRecord } from "../../bridge";
import { notificationAge } from "../../frame/NotificationBell";
import { parseDaemonTime } from "../publish/recordInfo";

export const RECENT_RECORDS = 5;

export function greeting(hour: number): string {
  if (hour >= 5 && hour < 12) return "早上好";
  if (hour >= 12 && hour < 14) return "中午好";
  if (hour >= 14 && hour < 18) return "下午好";
  return "晚上好";
}

export function greetingLine(hour: number, name: string | null | undefined): string {
  return `${greeting(hour)}，${name ? name : "用户"}`;
}

type Publish = DashboardData["publish_data"];
type Accounts = DashboardData["account_data"];

const percent = (part: number, whole: number) => (whole > 0 ? Math.round((part / whole) * 100) : 0);

export const successRate = (p: Publish) => percent(p.success, p.count);

export function weekLine(d: DashboardData): string {
  return `本周新增 ${d.article_data.new_week} 篇 · 发布 ${d.publish_data.count} 次 · 成功率 ${successRate(d.publish_data)}%`;
}

export interface Share {
  key: "success" | "part_success" | "failed";
  label: string;
  value: number;
  percent: number;
}

// Each figure's whole-percent share of the three; a share of 0 % is not drawn.
export function publishShares(p: Publish): Share[] {
  const whole = p.success + p.part_success + p.failed;
  const all: Share[] = [
    { key: "success", label: "成功", value: p.success, percent: percent(p.success, whole) },
    { key: "part_success", label: "部分成功", value: p.part_success, percent: percent(p.part_success, whole) },
    { key: "failed", label: "失败", value: p.failed, percent: percent(p.failed, whole) },
  ];
  return all;
}

export const loggedPercent = (a: Accounts) => percent(a.logged, a.count);

export function ringTone(p: number): "success" | "warning" | "error" {
  if (p >= 80) return "success";
  if (p >= 50) return "warning";
  return "error";
}

export const loggedOut = (a: Accounts) => Math.max(0, a.count - a.logged);

// Relative, as the notification list writes it; "—" when it is not a date.
export function recordAge(record: PublishRecord, now = Date.now()): string {
  const d = parseDaemonTime(record.created_at);
  return d ? notificationAge(d.getTime(), now) : "—";
}

export const TREND_CHOICES = [
  { key: "read_num", label: "阅读" },
  { key: "comment_num", label: "评论" },
  { key: "like_num", label: "点赞" },
] as const;

export type TrendKey = (typeof TREND_CHOICES)[number]["key"];

export const NOTIFICATIONS_FIRST = 3;
export const NOTIFICATIONS_MORE = 8;
