import { create } from "zustand";
import { errorText, invoke, type Theme } from "../bridge";
import { emitEvent, listenEvent } from "../events";

export const FALLBACK_VERSION = "0.1.0";

export interface BrowserReport {
  chrome: string | null;
  edge: string | null;
}

// The last result of an application-update check; the update controls fill it.
export interface AppUpdateResult {
  status: string;
  [key: string]: unknown;
}

interface SettingsState {
  theme: Theme;
  autostart: boolean;
  closeToTray: boolean;
  appVersion: string;
  isLoading: boolean;
  error: string | null;
  browsers: BrowserReport | null;
  lastAppUpdate: AppUpdateResult | null;
  loadSettings(): Promise<void>;
  loadAppVersion(): Promise<void>;
  setTheme(value: Theme): Promise<void>;
  adoptTheme(value: Theme): void;
  setAutostart(value: boolean): Promise<void>;
  setCloseToTray(value: boolean): Promise<void>;
  subscribeBrowserReport(): () => void;
}

export const initialSettings = {
  theme: "system" as Theme,
  autostart: false,
  closeToTray: true,
  appVersion: "",
  isLoading: false,
  error: null,
  browsers: null,
  lastAppUpdate: null,
};

export const useSettingsStore = create<SettingsState>()((set) => {
  const save = async (input: Parameters<typeof invoke<"update_settings">>[1]) => {
    try {
      await invoke("update_settings", input);
    } catch (error) {
      set({ error: errorText(error) });
    }
  };
  return {
    ...initialSettings,
    async loadSettings() {
      set({ isLoading: true });
      try {
        const s = await invoke("get_settings");
        set({ theme: s.theme, autostart: s.autostart, closeToTray: s.close_to_tray });
      } catch (error) {
        set({ error: errorText(error) });
      } finally {
        set({ isLoading: false });
      }
    },
    async loadAppVersion() {
      try {
        set({ appVersion: await invoke("plugin:app|version") });
      } catch {
        set({ appVersion: FALLBACK_VERSION });
      }
    },
    async setTheme(value) {
      set({ theme: value });
      await emitEvent("app:theme-changed", { theme: value }).catch(() => undefined);
      await save({ input: { theme: value } });
    },
    adoptTheme(value) {
      set({ theme: value });
    },
    async setAutostart(value) {
      set({ autostart: value });
      await save({ input: { autostart: value } });
    },
    async setCloseToTray(value) {
      set({ closeToTray: value });
      await save({ input: { close_to_tray: value } });
    },
    subscribeBrowserReport() {
      const take = (s: { chrome?: string | null; edge?: string | null }) =>
        set({ browsers: { chrome: s.chrome ?? null, edge: s.edge ?? null } });
      invoke("get_server_status").then(take, () => undefined);
      return listenEvent("daemon:state-changed", take);
    },
  };
});
