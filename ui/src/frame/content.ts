import { FileText, Image, Video, type LucideIcon } from "lucide-react";
import { toast } from "sonner";
import { errorText, invoke, type Article, type PublishContentType } from "../bridge";

export interface ContentType {
  label: string;
  name: PublishContentType;
  icon: LucideIcon;
}

const TYPES: Record<number, ContentType> = {
  1: { label: "文章", name: "article", icon: FileText },
  2: { label: "图文", name: "graphText", icon: Image },
  3: { label: "视频", name: "video", icon: Video },
};

export function contentType(publishType: number): ContentType {
  return TYPES[publishType] ?? TYPES[1];
}

export const SEARCH_POOL = 50;
export const SEARCH_SHOWN = 20;
export const SEARCH_DEBOUNCE_MS = 300;

export async function searchContent(query: string): Promise<Article[]> {
  const q = query.trim().toLowerCase();
  if (!q) return [];
  try {
    const reply = await invoke("get_article_list", { params: { page: { current: 1, size: SEARCH_POOL } } });
    return reply.list
      .filter((a) => (a.title ?? "").toLowerCase().includes(q))
      .slice(0, SEARCH_SHOWN);
  } catch {
    return [];
  }
}

export function openContent(item: Pick<Article, "id" | "publish_type">): void {
  if (item.id === undefined || item.id === null) return;
  const done = (p: Promise<unknown>) => p.catch(() => undefined);
  if (item.publish_type === 2) done(invoke("open_edit_graph_text", { id: item.id }));
  else if (item.publish_type === 3) done(invoke("open_edit_video", { id: item.id }));
  else done(invoke("open_article_editor", { id: item.id }));
}

// The new-article window, the editor that saves, as 创作 → 文章 opens it.
export function openNewArticle(): void {
  invoke("open_article_editor").catch((e) => toast.error(`打开编辑器失败：${errorText(e)}`));
}

const pad = (n: number) => String(n).padStart(2, "0");

export function shortDate(text: string): string {
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return "";
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}
