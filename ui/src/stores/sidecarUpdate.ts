import { create } from "zustand";
import { z } from "zod";
import { errorText, invoke, type ComponentStatus, type InstallReport, type SidecarVersions } from "../bridge";
import { listenEvent } from "../events";
import { componentStatus, installReport, sidecarVersions } from "../events/table";

export type SidecarPhase = "idle" | "checking" | "installing" | "done";

interface SidecarUpdateState {
  versions: SidecarVersions;
  components: ComponentStatus[];
  phase: SidecarPhase;
  progress: Record<string, number>;
  lastReport: InstallReport | null;
  error: string | null;
  hasChecked: boolean;
  isSubscribed: boolean;
  loadVersions(): Promise<void>;
  checkBackendUpdate(): Promise<void>;
  installBackendUpdate(): Promise<void>;
  cancelBackendUpdate(): Promise<void>;
  subscribeProgress(): void;
  cleanup(): void;
}

export const initialSidecarUpdate = {
  versions: { server: null, kb: null } as SidecarVersions,
  components: [] as ComponentStatus[],
  phase: "idle" as SidecarPhase,
  progress: {} as Record<string, number>,
  lastReport: null as InstallReport | null,
  error: null as string | null,
  hasChecked: false,
  isSubscribed: false,
};

// A reply of another shape counts as a failure of the call.
function checked<T>(schema: z.ZodType<T>, value: unknown): T {
  const parsed = schema.safeParse(value);
  if (!parsed.success) throw `返回数据格式错误: ${parsed.error.issues[0]?.message ?? ""}`;
  return parsed.data;
}

const rows = z.array(componentStatus);

// The removal handles live beside the store, not in it.
let offProgress: (() => void) | null = null;
let offInstalled: (() => void) | null = null;

// A component whose update the rail may announce: offered, allowed by the application's version,
// and on a sidecar that has reported what it runs.
export function hasAnnouncableUpdate(components: ComponentStatus[]): boolean {
  return components.some((c) => c.update_available && c.min_app_satisfied && c.current_version !== null);
}

export const useSidecarUpdateStore = create<SidecarUpdateState>()((set, get) => ({
  ...initialSidecarUpdate,
  async loadVersions() {
    try {
      set({ versions: checked(sidecarVersions, await invoke("get_sidecar_versions")) });
    } catch (error) {
      set({ error: errorText(error) });
    }
  },
  async checkBackendUpdate() {
    set({ phase: "checking", error: null });
    try {
      const found = checked(rows, await invoke("check_sidecar_update"));
      set({ components: found, phase: "done", hasChecked: true });
    } catch (error) {
      set({ phase: "idle", error: errorText(error) });
    }
  },
  async installBackendUpdate() {
    set({ phase: "installing", error: null, progress: {}, lastReport: null });
    try {
      const report = checked(installReport, await invoke("install_sidecar_update"));
      set({ lastReport: report, phase: "done" });
      await get().loadVersions();
      set({ components: checked(rows, await invoke("check_sidecar_update")) });
    } catch (error) {
      set({ phase: "done", error: errorText(error) });
    }
  },
  async cancelBackendUpdate() {
    try {
      await invoke("cancel_sidecar_update");
    } catch (error) {
      set({ error: errorText(error) });
    }
  },
  subscribeProgress() {
    if (get().isSubscribed) return;
    set({ isSubscribed: true });
    try {
      offProgress = listenEvent("sidecar-update-progress", (p) =>
        set((s) => ({ progress: { ...s.progress, [p.name]: p.percent } })),
      );
      offInstalled = listenEvent("sidecar-update-installed", (report) => {
        set({ lastReport: report });
        void get().loadVersions();
      });
    } catch {
      offProgress?.();
      offInstalled?.();
      offProgress = offInstalled = null;
      set({ isSubscribed: false });
    }
  },
  cleanup() {
    offProgress?.();
    offInstalled?.();
    offProgress = offInstalled = null;
    set({ isSubscribed: false });
  },
}));
