import { create } from "zustand";
import { z } from "zod";
import {
  errorText,
  invoke,
  type AddAccountsToCategoryResult,
  type Category,
  type DeleteAccountsInCategoryResult,
} from "../bridge";
import { registerSignOutReset, sameSession } from "./resets";

const categorySchema = z.object({
  id: z.number().nullish(),
  name: z.string().nullish(),
  description: z.string().nullish(),
  account_count: z.number().nullish(),
  created_at: z.string().nullish(),
  updated_at: z.string().nullish(),
});
const addResult = z.object({ total: z.number(), added: z.number(), skipped: z.number() });
const deleteResult = z.object({ total: z.number(), deleted: z.number() });

function checked<T>(schema: z.ZodType<T>, value: unknown): T {
  const parsed = schema.safeParse(value);
  if (!parsed.success) throw `分类数据格式无效: ${parsed.error.issues[0]?.message ?? ""}`;
  return parsed.data;
}

export interface CategoryForm {
  name: string;
  description: string;
}

interface CategoryState {
  list: Category[];
  isLoading: boolean;
  error: string | null;
  fetchCategories(): Promise<void>;
  createCategory(form: CategoryForm): Promise<Category | null>;
  updateCategory(cid: number, form: CategoryForm): Promise<Category | null>;
  deleteCategory(cid: number): Promise<boolean>;
  setAccountCategories(aid: number, cids: number[]): Promise<boolean>;
  addAccountsToCategory(cid: number, aids: number[]): Promise<AddAccountsToCategoryResult | null>;
  deleteAccountsInCategory(cid: number, aids: number[]): Promise<DeleteAccountsInCategoryResult | null>;
  clearError(): void;
}

export const initialCategoryState = { list: [] as Category[], isLoading: false, error: null as string | null };

// No action passes its failure on: it lands in `error`, which the open dialog shows.
export const useCategoryStore = create<CategoryState>()((set, get) => {
  async function attempt<T>(run: () => Promise<T>, refetch: boolean, failed: T): Promise<T> {
    set({ error: null });
    try {
      const out = await run();
      if (refetch) await get().fetchCategories();
      return out;
    } catch (error) {
      set({ error: errorText(error) });
      return failed;
    }
  }
  return {
    ...initialCategoryState,
    async fetchCategories() {
      const live = sameSession();
      set({ isLoading: true, error: null });
      try {
        const list = checked(z.array(categorySchema), await invoke("get_categories"));
        if (live()) set({ list, isLoading: false });
      } catch (error) {
        if (live()) set({ error: errorText(error), isLoading: false });
      }
    },
    createCategory: (form) =>
      attempt(async () => checked(categorySchema, await invoke("create_category", form)), true, null),
    updateCategory: (cid, form) =>
      attempt(async () => checked(categorySchema, await invoke("update_category", { cid, ...form })), true, null),
    deleteCategory: (cid) =>
      attempt(async () => (await invoke("delete_category", { cid }), true), true, false),
    setAccountCategories: (aid, cids) =>
      attempt(async () => (await invoke("set_account_categories", { aid, cids }), true), false, false),
    addAccountsToCategory: (cid, aids) =>
      attempt(async () => checked(addResult, await invoke("add_accounts_to_category", { cid, aids })), true, null),
    deleteAccountsInCategory: (cid, aids) =>
      attempt(async () => checked(deleteResult, await invoke("delete_accounts_in_category", { cid, aids })), true, null),
    clearError: () => set({ error: null }),
  };
});

registerSignOutReset("categories", () => useCategoryStore.setState(initialCategoryState));
