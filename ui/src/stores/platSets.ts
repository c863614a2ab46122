import { create } from "zustand";
import { z } from "zod";
import { errorText, invoke, type PlatSet, type PlatSetArgs } from "../bridge";

const platSetList = z.array(
  z.object({
    id: z.number().nullish(),
    name: z.string().nullish(),
    description: z.string().nullish(),
    default: z.boolean().nullish(),
    enable: z.boolean().nullish(),
    setting: z.unknown().optional(),
    platform_id: z.number().nullish(),
    platform_name: z.string().nullish(),
    platform_icon: z.string().nullish(),
    created_at: z.string().nullish(),
    updated_at: z.string().nullish(),
  }),
);

interface PlatSetState {
  list: PlatSet[];
  activePlatformId: number | null;
  isLoading: boolean;
  error: string | null;
  fetchPlatSets(platformId: number): Promise<void>;
  createPlatSet(args: PlatSetArgs): Promise<void>;
  updatePlatSet(id: number, args: PlatSetArgs): Promise<void>;
  setDefault(id: number): Promise<void>;
  toggleEnable(id: number): Promise<void>;
  deletePlatSet(id: number): Promise<void>;
}

export const initialPlatSetState = {
  list: [] as PlatSet[],
  activePlatformId: null as number | null,
  isLoading: false,
  error: null as string | null,
};

// Kept for the whole interface, so a return to the page shows the last platform at once.
export const usePlatSetStore = create<PlatSetState>()((set, get) => {
  // Only the newest list request may write: a reply for a platform the user has left is dropped.
  let latest = 0;
  const change = async (run: () => Promise<unknown>) => {
    try {
      await run();
    } catch (error) {
      set({ error: errorText(error) });
      return;
    }
    const active = get().activePlatformId;
    if (active !== null) await get().fetchPlatSets(active);
  };
  return {
    ...initialPlatSetState,
    async fetchPlatSets(platformId) {
      const request = ++latest;
      set({ isLoading: true, error: null, activePlatformId: platformId });
      try {
        const parsed = platSetList.safeParse(await invoke("get_plat_sets", { platformId }));
        if (!parsed.success) throw `发布配置格式无效: ${parsed.error.issues[0]?.message ?? ""}`;
        if (request === latest) set({ list: parsed.data, isLoading: false });
      } catch (error) {
        if (request === latest) set({ error: errorText(error), isLoading: false });
      }
    },
    createPlatSet: (args) => change(() => invoke("create_plat_set", args)),
    updatePlatSet: (id, args) => change(() => invoke("update_plat_set", { id, ...args })),
    setDefault: (id) => change(() => invoke("set_plat_set_default", { id })),
    toggleEnable: (id) => change(() => invoke("toggle_plat_set_enable", { id })),
    deletePlatSet: (id) => change(() => invoke("delete_plat_set", { id })),
  };
});
