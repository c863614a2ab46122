import { create } from "zustand";
import { errorText, invoke, type Article } from "../bridge";
import { registerSignOutReset } from "./resets";

export const ARTICLE_PAGE_SIZE = 15;

export type StatusFilter = 0 | 1 | 2;

export interface ArticleFilters {
  status: StatusFilter;
}

interface ArticleState {
  list: Article[];
  total: number;
  page: number;
  pageSize: number;
  isLoading: boolean;
  error: string | null;
  filters: ArticleFilters;
  fetchArticles(page?: number, filters?: ArticleFilters): Promise<void>;
  setFilters(filters: ArticleFilters): Promise<void>;
}

// Numbers every request, so a reply that a newer request has overtaken writes nothing.
let latest = 0;

export const useArticleStore = create<ArticleState>()((set, get) => ({
  list: [],
  total: 0,
  page: 1,
  pageSize: ARTICLE_PAGE_SIZE,
  isLoading: false,
  error: null,
  filters: { status: 0 },
  async fetchArticles(page, filters) {
    const f = filters ?? get().filters;
    const current = page ?? get().page;
    const mine = ++latest;
    set({ isLoading: true, error: null });
    try {
      const reply = await invoke("get_article_list", {
        params: { page: { current, size: ARTICLE_PAGE_SIZE }, status: f.status },
      });
      if (mine === latest) set({ list: reply.list, total: reply.total, page: reply.page, isLoading: false });
    } catch (e) {
      if (mine === latest) set({ error: errorText(e), isLoading: false });
    }
  },
  async setFilters(filters) {
    set({ filters });
    await get().fetchArticles(1, filters);
  },
}));

registerSignOutReset("articles", () => {
  latest += 1;
  useArticleStore.setState({ list: [], error: null, isLoading: false });
});

export function pageCount(total: number): number {
  return Math.max(1, Math.ceil(total / ARTICLE_PAGE_SIZE));
}
