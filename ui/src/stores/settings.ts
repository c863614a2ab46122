import { create } from "zustand";
import { errorText, invoke, type Theme, type UpdateInfo, type UpdateStatus, type UserSysSettings } from "../bridge";
import { toast } from "../components/ui";
import { emitEvent, listenEvent } from "../events";

export const FALLBACK_VERSION = "0.1.0";

export interface BrowserReport {
  chrome: string | null;
  edge: string | null;
}

export type UpdateState = "idle" | "checking" | "done" | "downloading" | "installing";

// The last outcome of an application-update check or install, as the update events told it.
export interface AppUpdateResult {
  status: "update_available" | "up_to_date" | "check_failed";
  latest_version: string | null;
  message: string;
  current_version: string;
  update_info: UpdateInfo | null;
}

function result(status: AppUpdateResult["status"], message: string, p: UpdateStatus): AppUpdateResult {
  return {
    status,
    message,
    latest_version: p.latest_version,
    current_version: p.current_version,
    update_info: p.update_info,
  };
}

let updaterOffs: (() => void)[] = [];

// The daemon's browser and sync settings before the first read; the application answers the same
// for a user who never changed them.
export const DEFAULT_USER_SYS: UserSysSettings = {
  watchEnable: true,
  watchInterval: 30,
  browserType: 1,
  fingerBrowser: "",
  proxyCheckAddr: "https://www.baidu.com",
};

export const WATCH_INTERVAL_MIN = 10;
export const WATCH_INTERVAL_MAX = 1440;

// The interval the sync card saves for what was typed: the stored one for text that is no number,
// else clamped to the bounds (an emptied field reads as 0).
export function clampWatchInterval(typed: string, stored: number): number {
  const n = Number(typed);
  if (Number.isNaN(n)) return stored;
  return Math.min(WATCH_INTERVAL_MAX, Math.max(WATCH_INTERVAL_MIN, n));
}

interface SettingsState {
  theme: Theme;
  autostart: boolean;
  closeToTray: boolean;
  appVersion: string;
  isLoading: boolean;
  error: string | null;
  browsers: BrowserReport | null;
  updateState: UpdateState;
  updateResult: AppUpdateResult | null;
  downloadProgress: number;
  showUpdateDialog: boolean;
  isUpdaterInitialized: boolean;
  initializeUpdater(): void;
  cleanupUpdater(): void;
  checkUpdate(): Promise<void>;
  installUpdate(): Promise<void>;
  setShowUpdateDialog(open: boolean): void;
  setUpdateState(state: UpdateState): void;
  browserType: number;
  fingerBrowser: string;
  watchEnable: boolean;
  watchInterval: number;
  proxyCheckAddr: string;
  isBrowserLoading: boolean;
  installedBrowsers: number[];
  _userSys: UserSysSettings;
  loadBrowserConfig(): Promise<void>;
  setBrowserType(type: number): Promise<void>;
  setFingerBrowser(path: string): Promise<void>;
  setWatchEnable(value: boolean): Promise<void>;
  setWatchInterval(value: number): Promise<void>;
  setProxyCheckAddr(value: string): Promise<void>;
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
  updateState: "idle" as UpdateState,
  updateResult: null as AppUpdateResult | null,
  downloadProgress: 0,
  showUpdateDialog: false,
  isUpdaterInitialized: false,
  ...DEFAULT_USER_SYS,
  isBrowserLoading: false,
  installedBrowsers: [] as number[],
  _userSys: DEFAULT_USER_SYS,
};

type UserSysField = keyof UserSysSettings;

export const useSettingsStore = create<SettingsState>()((set, get) => {
  // Shows the change at once and sends the whole record; a failure puts the old values back.
  const sendUserSys = async (change: Partial<UserSysSettings>, shown: Partial<UserSysSettings> = change) => {
    const before = get();
    const old: Partial<SettingsState> = { _userSys: before._userSys };
    for (const key of Object.keys(shown) as UserSysField[]) (old as Record<string, unknown>)[key] = before[key];
    const next = { ...before._userSys, ...change };
    set({ ...shown, _userSys: next });
    try {
      await invoke("set_user_sys", { settings: next });
    } catch (error) {
      set({ ...old, error: errorText(error) });
    }
  };
  // Each change of the application's settings is numbered, so the stored values an earlier failure
  // reads back never undo a later choice.
  let saves = 0;
  // A setting the application could not save is never shown as chosen: the failure is said (in
  // whichever window chose it) and every window shows what is stored again.
  const save = async (input: Parameters<typeof invoke<"update_settings">>[1]) => {
    const mine = ++saves;
    try {
      await invoke("update_settings", input);
    } catch (error) {
      const text = errorText(error);
      set({ error: text });
      toast.error(text);
      try {
        const stored = await invoke("get_settings");
        if (mine !== saves) return;
        set({ theme: stored.theme, autostart: stored.autostart, closeToTray: stored.close_to_tray });
        if (input.input.theme !== undefined && input.input.theme !== stored.theme) {
          await emitEvent("app:theme-changed", { theme: stored.theme }).catch(() => undefined);
        }
      } catch {
        // What is stored cannot be read either; the page keeps what it shows, the failure said.
      }
    }
  };
  return {
    ...initialSettings,
    initializeUpdater() {
      if (get().isUpdaterInitialized) return;
      updaterOffs = [
        listenEvent("update-status", (p) =>
          set({
            updateState: p.checking ? "checking" : "done",
            updateResult: p.available ? result("update_available", "发现新版本", p) : result("up_to_date", "已是最新版本", p),
          }),
        ),
        listenEvent("update-available", (p) =>
          set({ updateState: "done", updateResult: result("update_available", "发现新版本，可立即更新", p), showUpdateDialog: true }),
        ),
        listenEvent("update-error", (p) =>
          set({ updateState: "done", updateResult: result("check_failed", p.error || "检查更新失败", p) }),
        ),
        listenEvent("update-download-failed", (p) =>
          set({ updateState: "done", downloadProgress: 0, updateResult: result("check_failed", p.error || "更新下载失败", p) }),
        ),
        listenEvent("update-download-progress", (n) => set({ downloadProgress: n })),
        listenEvent("update-download-started", () => set({ updateState: "downloading", downloadProgress: 0 })),
        listenEvent("update-download-finished", () => set({ updateState: "done", downloadProgress: 100 })),
        listenEvent("update-installed", () => set({ updateState: "installing" })),
      ];
      set({ isUpdaterInitialized: true });
    },
    cleanupUpdater() {
      for (const off of updaterOffs) off();
      updaterOffs = [];
      set({ isUpdaterInitialized: false });
    },
    async checkUpdate() {
      await invoke("check_for_update").catch(() => undefined);
    },
    async installUpdate() {
      try {
        await invoke("install_update");
      } catch (error) {
        // Early failures send no event; without this the dialog would stay busy and undismissable.
        const { updateState, updateResult } = get();
        if (updateState !== "downloading") return;
        set({
          updateState: "done",
          updateResult: {
            status: "check_failed",
            message: errorText(error),
            latest_version: updateResult?.latest_version ?? null,
            current_version: updateResult?.current_version ?? "",
            update_info: updateResult?.update_info ?? null,
          },
        });
      }
    },
    setShowUpdateDialog(open) {
      set({ showUpdateDialog: open });
    },
    setUpdateState(state) {
      set({ updateState: state });
    },
    async loadBrowserConfig() {
      set({ isBrowserLoading: true });
      try {
        const sys = await invoke("get_user_sys");
        set({
          browserType: sys.browserType,
          fingerBrowser: sys.fingerBrowser,
          watchEnable: sys.watchEnable,
          watchInterval: sys.watchInterval,
          proxyCheckAddr: sys.proxyCheckAddr,
          _userSys: sys,
        });
      } catch (error) {
        set({ error: errorText(error) });
      } finally {
        set({ isBrowserLoading: false });
      }
    },
    async setBrowserType(type) {
      const path = get().fingerBrowser;
      // The fingerprint browser is saved with its first path, not before.
      if (type === 3 && path === "") {
        set({ browserType: 3 });
        return;
      }
      await sendUserSys({ browserType: type, fingerBrowser: type === 3 ? path : "" }, { browserType: type });
    },
    async setFingerBrowser(path) {
      await sendUserSys({ browserType: get().browserType, fingerBrowser: path }, { fingerBrowser: path });
    },
    setWatchEnable: (value) => sendUserSys({ watchEnable: value }),
    setWatchInterval: (value) => sendUserSys({ watchInterval: value }),
    setProxyCheckAddr: (value) => sendUserSys({ proxyCheckAddr: value }),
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
        set({
          browsers: { chrome: s.chrome ?? null, edge: s.edge ?? null },
          installedBrowsers: [...(s.chrome ? [1] : []), ...(s.edge ? [2] : [])],
        });
      // The snapshot may have been read before an event that reaches us first; it must not
      // undo that newer report (a report that flips back and forth reopens the browser dialog).
      let heard = false;
      invoke("get_server_status").then(
        (s) => {
          if (!heard) take(s);
        },
        () => undefined,
      );
      return listenEvent("daemon:state-changed", (s) => {
        heard = true;
        take(s);
      });
    },
  };
});
