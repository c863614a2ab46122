import { create } from "zustand";
import { errorText, invoke, type FingerprintTemplate, type TemplateArgs } from "../../bridge";

interface TemplateState {
  list: FingerprintTemplate[];
  isLoading: boolean;
  error: string | null;
  fetchTemplates(): Promise<void>;
  // Both reject with the error text, so the dialog can stay open and show it.
  createTemplate(args: TemplateArgs): Promise<void>;
  updateTemplate(id: string, args: TemplateArgs): Promise<void>;
  // A failed delete changes nothing and says nothing.
  deleteTemplate(id: string): Promise<void>;
}

export const initialTemplateState = { list: [] as FingerprintTemplate[], isLoading: false, error: null as string | null };

export const useFingerprintTemplateStore = create<TemplateState>()((set, get) => ({
  ...initialTemplateState,
  async fetchTemplates() {
    set({ isLoading: true, error: null });
    try {
      set({ list: await invoke("get_fingerprint_templates") });
    } catch (error) {
      set({ error: errorText(error) });
    } finally {
      set({ isLoading: false });
    }
  },
  async createTemplate(args) {
    await invoke("create_fingerprint_template", args);
    await get().fetchTemplates();
  },
  async updateTemplate(id, args) {
    await invoke("update_fingerprint_template", { id, ...args });
    await get().fetchTemplates();
  },
  async deleteTemplate(id) {
    try {
      await invoke("delete_fingerprint_template", { id });
    } catch {
      return;
    }
    await get().fetchTemplates();
  },
}));
