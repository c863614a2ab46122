import type { Article, PublishContentType } from "../../bridge";
import { parseDaemonTime } from "../publish/recordInfo";
import { daemonImage, useDaemonPortStore } from "../../stores/daemonPort";

const KIND_LABELS: Record<number, string> = { 0: "普通", 1: "文章", 2: "图文", 3: "视频" };

export function kindBadge(kind: number | undefined | null): string | null {
  if (kind === undefined || kind === null) return null;
  return KIND_LABELS[kind] ?? String(kind);
}

export function publishBadge(v: number | undefined | null): string | null {
  if (v === undefined || v === null) return null;
  if (v === 0) return "草稿";
  if (v === 1 || v === 4) return "已发布";
  return String(v);
}

export function statusColumn(v: number | undefined | null): string {
  return v === 1 ? "草稿" : v === 2 ? "已发布" : "—";
}

export function publishColumn(v: number | undefined | null): string {
  return v === 1 || v === 4 ? "成功" : "—";
}

export function publishContentType(kind: number | undefined | null): PublishContentType {
  return kind === 2 ? "graphText" : kind === 3 ? "video" : "article";
}

const hasId = (a: Partial<Article>) => typeof a.id === "number";

export function cardTitle(a: Partial<Article>): string {
  const title = a.title ?? "";
  if (title.trim() !== "") return hasId(a) ? `#${a.id} ${title}` : title;
  return hasId(a) ? `#${a.id}` : "（无标题）";
}

export function rowTitle(a: Partial<Article>): string {
  const t = (a.title ?? "").trim();
  return t === "" ? "（无标题）" : t;
}

// Covers and images of content items: see daemonImage.
export function coverSrc(cover: string | undefined | null, port = useDaemonPortStore.getState().port): string | null {
  return daemonImage(cover, port);
}

const two = (n: number) => String(n).padStart(2, "0");

// Day and time on two lines; the year is shown only for other years.
export function dateParts(value: string | undefined | null, now = new Date()): { day: string; time: string } | null {
  const d = parseDaemonTime(value);
  if (!d) return null;
  const md = `${two(d.getMonth() + 1)}-${two(d.getDate())}`;
  const day = d.getFullYear() === now.getFullYear() ? md : `${two(d.getFullYear() % 100)}-${md}`;
  return { day, time: `${two(d.getHours())}:${two(d.getMinutes())}` };
}
