import { create } from "zustand";
import { z } from "zod";
import { errorText, invoke, type Platform } from "../bridge";

const platformSchema = z.object({
  id: z.number().nullish(),
  name: z.string().nullish(),
  plat_type: z.string().nullish(),
  icon: z.string().nullish(),
  status: z.number().nullish(),
  article: z.boolean().nullish(),
  graph_text: z.boolean().nullish(),
  video: z.boolean().nullish(),
});
const platformList = z.array(platformSchema);

export const PLATFORM_SUPPORTED = 2;
export const PLATFORM_IN_DEVELOPMENT = 1;
export const OAUTH_PLAT_TYPES = ["youtube", "x"];

interface PlatformState {
  list: Platform[];
  isLoading: boolean;
  error: string | null;
  fetchPlatforms(): Promise<void>;
}

export const initialPlatformState = { list: [] as Platform[], isLoading: false, error: null as string | null };

// One list per window; every page that shows platforms loads it again when it is shown.
export const usePlatformStore = create<PlatformState>()((set) => ({
  ...initialPlatformState,
  async fetchPlatforms() {
    set({ isLoading: true, error: null });
    try {
      const reply = await invoke("get_platforms", {});
      const parsed = platformList.safeParse(reply);
      if (!parsed.success) throw `平台列表格式无效: ${parsed.error.issues[0]?.message ?? ""}`;
      set({ list: parsed.data, isLoading: false });
    } catch (error) {
      set({ error: errorText(error), isLoading: false });
    }
  },
}));
