import { useState } from "react";
import type { Account, Platform } from "../../bridge";
import css from "./accountFilter.module.css";

export const CATEGORY_PALETTES = ["rose", "blue", "emerald", "amber", "violet", "cyan", "pink", "teal"] as const;

export interface CategoryPalette {
  name: (typeof CATEGORY_PALETTES)[number] | "muted";
  chip: string; // class of text, tinted background and border
  dot: string; // class of the solid dot
}

const palette = (name: CategoryPalette["name"]): CategoryPalette => ({ name, chip: css[`chip_${name}`], dot: css[`dot_${name}`] });

// A category's colours follow its id, so a category keeps them wherever it is shown.
export function categoryColor(id: number | null | undefined): CategoryPalette {
  if (id === null || id === undefined) return palette("muted");
  return palette(CATEGORY_PALETTES[((id % 8) + 8) % 8]);
}

export type ContentTypeName = "article" | "graphText" | "video";

const CONTENT_FLAG = { article: "article", graphText: "graph_text", video: "video" } as const;

// The accounts whose platform takes the content type; accounts of unknown platforms drop out.
export function filterByContentType<A extends Pick<Account, "platform_id">>(
  accounts: A[],
  platforms: Platform[],
  contentType?: string | null,
): A[] {
  if (!contentType || !Object.hasOwn(CONTENT_FLAG, contentType)) return accounts;
  const flag = CONTENT_FLAG[contentType as ContentTypeName];
  const byId = new Map<number, Platform>();
  for (const p of platforms) if (p.id != null) byId.set(p.id, p);
  return accounts.filter((a) => a.platform_id != null && byId.get(a.platform_id)?.[flag] === true);
}

export function matchesAccountQuery(
  account: Pick<Account, "name" | "platform_name" | "plat_type" | "remark">,
  query: string,
): boolean {
  const q = query.trim().toLowerCase();
  if (q === "") return true;
  return [account.name, account.platform_name, account.plat_type, account.remark].some((v) =>
    (v ?? "").toLowerCase().includes(q),
  );
}

export function isSvgMarkup(icon: string): boolean {
  return icon.trimStart().toLowerCase().startsWith("<svg");
}

// SVG markup from the daemon is shown as an image made from the text, so none of it can run in
// the page; an address that fails to load hides itself.
export function PlatformIcon({ icon, className }: { icon: string; className?: string }) {
  const [broken, setBroken] = useState(false);
  if (broken) return null;
  const src = isSvgMarkup(icon) ? `data:image/svg+xml;charset=utf-8,${encodeURIComponent(icon)}` : icon;
  return <img src={src} alt="" className={`${css.icon} ${className ?? ""}`} onError={() => setBroken(true)} />;
}

// A luggage-tag outline, shown beside category controls.
export function TagIcon({ size = 14 }: { size?: number }) {
  return (
    <svg width={size} height={size} viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2" aria-hidden>
      <path d="M20.6 13.4 13.4 20.6a2 2 0 0 1-2.8 0L3 13V3h10l7.6 7.6a2 2 0 0 1 0 2.8Z" />
      <circle cx="7.5" cy="7.5" r="1.5" />
    </svg>
  );
}
