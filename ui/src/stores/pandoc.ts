import { create } from "zustand";
import { errorText, invoke, type PandocStatus } from "../bridge";
import { listenEvent } from "../events";
import { pandocStatus } from "../events/table";

export type PandocPhase = "idle" | "installing" | "done";

interface PandocState {
  status: PandocStatus | null;
  phase: PandocPhase;
  progress: number;
  error: string | null;
  isSubscribed: boolean;
  guideOpen: boolean;
  loadStatus(): Promise<void>;
  install(): Promise<void>;
  cancel(): Promise<void>;
  subscribe(): void;
  unsubscribe(): void;
  openGuide(): void;
  closeGuide(): void;
}

export const initialPandoc = {
  status: null as PandocStatus | null,
  phase: "idle" as PandocPhase,
  progress: 0,
  error: null as string | null,
  isSubscribed: false,
  guideOpen: false,
};

// The error text with which document import and export ask for the converter.
export const PANDOC_NOT_INSTALLED = "PANDOC_NOT_INSTALLED";

function status(value: unknown): PandocStatus {
  const parsed = pandocStatus.safeParse(value);
  if (!parsed.success) throw "返回数据格式错误: PandocStatus";
  return parsed.data;
}

let offs: (() => void)[] = [];

export const usePandocStore = create<PandocState>()((set, get) => ({
  ...initialPandoc,
  async loadStatus() {
    try {
      set({ status: status(await invoke("get_pandoc_status")) });
    } catch (error) {
      set({ error: errorText(error) });
    }
  },
  async install() {
    set({ phase: "installing", error: null, progress: 0 });
    try {
      set({ status: status(await invoke("install_pandoc")), phase: "done", guideOpen: false });
    } catch (error) {
      set({ phase: "idle", error: errorText(error) });
    }
  },
  async cancel() {
    try {
      await invoke("cancel_pandoc_install");
    } catch (error) {
      set({ error: errorText(error) });
    }
  },
  subscribe() {
    if (get().isSubscribed) return;
    set({ isSubscribed: true });
    offs = [
      listenEvent("pandoc-install-progress", (p) => set({ progress: p.percent })),
      listenEvent("pandoc-install-done", (s) => set({ status: s })),
    ];
  },
  unsubscribe() {
    for (const off of offs) off();
    offs = [];
    set({ isSubscribed: false });
  },
  openGuide() {
    set({ guideOpen: true });
    void get().loadStatus();
    get().subscribe();
  },
  closeGuide() {
    set({ guideOpen: false });
  },
}));

// For callers of document import and export: opens the guide in place of the usual notice.
export function handlePandocError(error: unknown): boolean {
  if (!errorText(error).includes(PANDOC_NOT_INSTALLED)) return false;
  usePandocStore.getState().openGuide();
  return true;
}
