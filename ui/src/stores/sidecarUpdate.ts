import { create } from "zustand";

// What the rail reads of the back-end component updates. The update issue fills the list and
// replaces the three actions; until then they leave the list empty.
export interface SidecarComponent {
  name: string;
  currentVersion: string | null;
  updateAvailable: boolean;
  minAppVersion: string | null;
}

interface SidecarUpdateState {
  components: SidecarComponent[];
  subscribe(): () => void;
  loadVersions(): Promise<void>;
  checkUpdates(): Promise<void>;
}

export const useSidecarUpdateStore = create<SidecarUpdateState>()(() => ({
  components: [],
  subscribe: () => () => undefined,
  loadVersions: async () => undefined,
  checkUpdates: async () => undefined,
}));
