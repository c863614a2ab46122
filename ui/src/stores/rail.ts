import { create } from "zustand";

interface RailState {
  openPanel: string | null;
  toggle(id: string): void;
  close(): void;
}

export const useRailStore = create<RailState>()((set) => ({
  openPanel: null,
  toggle: (id) => set((s) => ({ openPanel: s.openPanel === id ? null : id })),
  close: () => set({ openPanel: null }),
}));
