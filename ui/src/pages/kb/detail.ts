import { useEffect, useRef, useState } from "react";
import { kbApi } from "../../kb/api";
import type { KbArticle } from "../../kb/schemas";

export const ARTICLE_PAGE_SIZE = 20;
export const POLL_MS = 2000;

type Status = KbArticle["status"];
export type PolledStatus = Pick<KbArticle, "status" | "error_message">;
const running = (s: Status) => s === "pending" || s === "processing";

// Polls every shown article that is still being processed. At most one poll per article is in
// flight: a slow service must not collect a pile of them.
export function useArticleStatusPolling(kbId: string | undefined, list: KbArticle[]) {
  const [polled, setPolled] = useState<Record<string, PolledStatus>>({});
  const timers = useRef(new Map<string, ReturnType<typeof setInterval>>());
  const inFlight = useRef(new Set<string>());
  const latest = useRef(polled);
  latest.current = polled;

  useEffect(() => {
    if (!kbId) return;
    const ids = new Set(list.map((a) => a.id));
    for (const [id, t] of timers.current)
      if (!ids.has(id)) {
        clearInterval(t);
        timers.current.delete(id);
      }
    for (const a of list) {
      const status = polled[a.id]?.status ?? a.status;
      const timer = timers.current.get(a.id);
      if (!running(status)) {
        if (timer) clearInterval(timer);
        timers.current.delete(a.id);
        continue;
      }
      if (timer) continue;
      const poll = async () => {
        if (inFlight.current.has(a.id)) return;
        inFlight.current.add(a.id);
        try {
          const r = await kbApi.getArticleStatus(kbId, a.id);
          if (!timers.current.has(a.id)) return;
          if (latest.current[a.id]?.status !== r.status)
            setPolled((m) => ({ ...m, [a.id]: { status: r.status, error_message: r.error_message } }));
          if (!running(r.status)) {
            clearInterval(timers.current.get(a.id));
            timers.current.delete(a.id);
          }
        } catch {
          // The next tick tries again.
        } finally {
          inFlight.current.delete(a.id);
        }
      };
      timers.current.set(a.id, setInterval(() => void poll(), POLL_MS));
      void poll();
    }
  }, [kbId, list, polled]);

  useEffect(() => {
    const all = timers.current;
    return () => {
      for (const t of all.values()) clearInterval(t);
      all.clear();
    };
  }, [kbId]);

  return polled;
}

export const pageCount = (total: number) => Math.ceil(total / ARTICLE_PAGE_SIZE);

export const byCreatedDesc = (list: KbArticle[]) =>
  [...list].sort((a, b) => Date.parse(b.created_at) - Date.parse(a.created_at));

export function fileMeta(name: string): { title: string; type: "markdown" | "html" | "text" } {
  const dot = name.lastIndexOf(".");
  const title = dot > 0 ? name.slice(0, dot) : name;
  const lower = name.toLowerCase();
  const type = /\.(md|markdown)$/.test(lower) ? "markdown" : /\.(html|htm)$/.test(lower) ? "html" : "text";
  return { title, type };
}

const numOr = (text: string, fallback: number, zeroToo = false) => {
  const n = Number(text);
  if (text.trim() === "" || !Number.isFinite(n) || (zeroToo && n === 0)) return fallback;
  return n;
};

export const chunkSizeOf = (text: string) => numOr(text, 800);
export const chunkOverlapOf = (text: string) => numOr(text, 100);
export const feedIntervalOf = (text: string) => numOr(text, 60, true);
export const topKOf = (text: string) => Math.min(20, Math.max(1, numOr(text, 5, true)));
export const thresholdOf = (text: string) => Math.max(0, numOr(text, 0));

export type MarkPart = { text: string; mark: boolean };

// Hits come from web pages and feeds: they are split into text pieces, never rendered as HTML.
export function markTerms(content: string, query: string): MarkPart[] {
  const terms = query.split(/\s+/).filter((t) => [...t].length >= 2);
  if (!terms.length) return [{ text: content, mark: false }];
  const pattern = new RegExp(`(${terms.map((t) => t.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")).join("|")})`, "gi");
  // A capturing split puts the matches at the odd places.
  return content
    .split(pattern)
    .map((text, i) => ({ text, mark: i % 2 === 1 }))
    .filter((p) => p.text !== "");
}
