// The accounts page's rules, apart from its components: filters and order, the edit limits and the
// proxy addresses of a login.
import type { Account, Category, Platform, Proxy } from "../../bridge";
import { matchesAccountQuery } from "../../components/account-filter";
import { proxyLabel } from "../../stores/proxy";

export type StatusFilter = "all" | "online" | "offline" | "proxied" | "fingerprinted";
export type PublishFilter = "all" | "video" | "graph_text" | "article";
export type CategoryFilter = null | "untagged" | number;

export const isOnline = (a: Account) => a.login === true;
export const hasProxy = (a: Account) => a.proxy_id != null && a.proxy_id !== 0;
export const hasFingerprint = (a: Account) => a.fingerprint != null && a.fingerprint > 0;

const STATUS_TEST: Record<StatusFilter, (a: Account) => boolean> = {
  all: () => true,
  online: isOnline,
  offline: (a) => !isOnline(a),
  proxied: hasProxy,
  fingerprinted: hasFingerprint,
};

export function statusCounts(list: Account[]): Record<StatusFilter, number> {
  const out = { all: 0, online: 0, offline: 0, proxied: 0, fingerprinted: 0 };
  for (const key of Object.keys(out) as StatusFilter[]) out[key] = list.filter(STATUS_TEST[key]).length;
  return out;
}

function platformTest(platforms: Platform[], flag: Exclude<PublishFilter, "all">) {
  const byId = new Map(platforms.filter((p) => p.id != null).map((p) => [p.id as number, p]));
  return (a: Account) => a.platform_id != null && byId.get(a.platform_id)?.[flag] === true;
}

export function publishCounts(list: Account[], platforms: Platform[]): Record<PublishFilter, number> {
  return {
    all: list.length,
    video: list.filter(platformTest(platforms, "video")).length,
    graph_text: list.filter(platformTest(platforms, "graph_text")).length,
    article: list.filter(platformTest(platforms, "article")).length,
  };
}

// Larger `sort` first; equal values keep the daemon's order (the sort is stable).
export function bySortDesc<A extends Pick<Account, "sort">>(list: A[]): A[] {
  return [...list].sort((a, b) => (b.sort ?? 0) - (a.sort ?? 0));
}

export function categoryIds(a: Account): number[] {
  return (a.categories ?? []).map((c) => c.id).filter((id): id is number => id != null);
}

export function visibleAccounts(
  list: Account[],
  platforms: Platform[],
  f: { status: StatusFilter; publish: PublishFilter; category: CategoryFilter; search: string },
): Account[] {
  let out = list.filter(STATUS_TEST[f.status]);
  if (f.publish !== "all") out = out.filter(platformTest(platforms, f.publish));
  if (f.category === "untagged") out = out.filter((a) => (a.categories ?? []).length === 0);
  else if (f.category !== null) out = out.filter((a) => categoryIds(a).includes(f.category as number));
  out = out.filter((a) => matchesAccountQuery(a, f.search));
  return bySortDesc(out);
}

export const SORT_MAX = 99999;
export const REMARK_MAX = 200;

// The order value to send for what was typed, or null when it equals the shown one.
export function sortToSave(typed: string, current: number | null | undefined): number | null {
  const n = Number(typed);
  const value = Math.min(SORT_MAX, Math.max(0, Math.round(Number.isFinite(n) ? n : 0)));
  return value === (current ?? 0) ? null : value;
}

// The remark to send for what was typed (trimmed, at most 200 UTF-16 units), or null when unchanged.
export function remarkToSave(typed: string, current: string | null | undefined): string | null {
  const value = typed.trim().slice(0, REMARK_MAX);
  return value === (current ?? "") ? null : value;
}

// How a pool proxy is offered; the password never shows.
export function proxyOptionLabel(p: Proxy): string {
  return proxyLabel(p) + (p.delay != null && p.delay > 0 ? ` (${p.delay}ms)` : "");
}

// The address a login is given for a pool proxy, with its user info percent-encoded.
export function poolProxyAddress(p: Proxy): string {
  let userInfo = "";
  if (p.username) {
    userInfo = encodeURIComponent(p.username);
    if (p.password) userInfo += `:${encodeURIComponent(p.password)}`;
    userInfo += "@";
  }
  return `${p.scheme || "http"}://${userInfo}${p.host ?? ""}:${p.port ?? ""}`;
}

export const MANUAL_PROXY_EXAMPLE = "http://user:pass@127.0.0.1:8080";

// A typed proxy must be an absolute http, https or socks5 address with a host and a port the parsed
// address keeps (a scheme's default port is dropped by the parser, so it does not count).
export function isValidManualProxy(text: string): boolean {
  let url: URL;
  try {
    url = new URL(text.trim());
  } catch {
    return false;
  }
  return ["http:", "https:", "socks5:"].includes(url.protocol) && url.hostname !== "" && url.port !== "";
}

const zh = new Intl.Collator("zh-CN");

// The category names found on the accounts, in Chinese collation order; a nameless one is "未分类".
export function accountCategoryNames(list: Account[]): string[] {
  const names = new Set<string>();
  for (const a of list) for (const c of a.categories ?? []) names.add(c.name?.trim() || "未分类");
  return [...names].sort(zh.compare);
}

export function categoryName(c: Pick<Category, "name"> | undefined, fallback = "当前分类"): string {
  return c?.name || fallback;
}

// Long Chinese date ("2024年6月1日"); "—" for an absent or unreadable time.
export function longDate(text: string | null | undefined): string {
  if (!text) return "—";
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return "—";
  return d.toLocaleDateString("zh-CN", { year: "numeric", month: "long", day: "numeric" });
}
