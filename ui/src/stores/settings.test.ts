import { vi } from "vitest";
import { mockBridge } from "../bridge";
import { listenEvent } from "../events";
import { clampWatchInterval, useSettingsStore } from "./settings";

const s = () => useSettingsStore.getState();

describe("settings store", () => {
  test("setTheme changes at once, tells every window, then saves only its key", async () => {
    let answer!: (v: unknown) => void;
    mockBridge.handle("update_settings", () => new Promise((r) => (answer = r)));
    const heard = vi.fn();
    listenEvent("app:theme-changed", heard);
    await new Promise((r) => setTimeout(r, 0));
    const pending = s().setTheme("dark");
    expect(s().theme).toBe("dark");
    await vi.waitFor(() => expect(mockBridge.callsOf("update_settings")).toEqual([{ input: { theme: "dark" } }]));
    expect(heard).toHaveBeenCalledWith({ theme: "dark" });
    answer(null);
    await pending;
    expect(s()).toMatchObject({ theme: "dark", error: null });
  });

  // A save that failed is never shown as done: the stored theme comes back, in every window.
  test("a theme that could not be saved gives way to the stored one, in every window", async () => {
    mockBridge.handle("get_settings", () => ({ theme: "light", autostart: false, close_to_tray: true }));
    mockBridge.handle("update_settings", () => {
      throw "磁盘空间不足，设置未保存";
    });
    const heard = vi.fn();
    listenEvent("app:theme-changed", heard);
    await new Promise((r) => setTimeout(r, 0));
    await s().setTheme("dark");
    expect(s()).toMatchObject({ theme: "light", error: "磁盘空间不足，设置未保存" });
    await vi.waitFor(() => expect(heard).toHaveBeenLastCalledWith({ theme: "light" }));
    expect(heard.mock.calls).toEqual([[{ theme: "dark" }], [{ theme: "light" }]]);
  });

  test("a later choice is not undone by the stored value an earlier failure reads", async () => {
    let readStored!: (v: unknown) => void;
    mockBridge.handle("get_settings", () => new Promise((r) => (readStored = r)));
    mockBridge.handle("update_settings", (args) => {
      if ((args.input as { theme?: string }).theme === "dark") throw "磁盘空间不足，设置未保存";
      return null;
    });
    const failed = s().setTheme("dark");
    await vi.waitFor(() => expect(mockBridge.callsOf("get_settings")).toHaveLength(1));
    await s().setTheme("system");
    readStored({ theme: "light", autostart: false, close_to_tray: true });
    await failed;
    expect(s().theme).toBe("system");
  });

  test.each([
    ["setAutostart", true, { autostart: true }, "autostart"],
    ["setCloseToTray", false, { close_to_tray: false }, "closeToTray"],
  ] as const)("%s is optimistic, sends only its key, and shows the stored value when it fails", async (action, value, input, field) => {
    let answer!: (v: unknown) => void;
    mockBridge.handle("update_settings", () => new Promise((_, reject) => (answer = reject)));
    mockBridge.handle("get_settings", () => ({ theme: "system", autostart: false, close_to_tray: true }));
    const pending = s()[action](value);
    expect(s()[field]).toBe(value);
    await vi.waitFor(() => expect(mockBridge.callsOf("update_settings")).toEqual([{ input }]));
    answer("磁盘空间不足，设置未保存");
    await pending;
    expect(s()[field]).toBe(!value);
    expect(s().error).toBe("磁盘空间不足，设置未保存");
  });

  test("loadSettings copies the values; a failure keeps the previous ones", async () => {
    mockBridge.handle("get_settings", () => ({ theme: "light", autostart: true, close_to_tray: false }));
    await s().loadSettings();
    expect(s()).toMatchObject({ theme: "light", autostart: true, closeToTray: false, isLoading: false });
    mockBridge.handle("get_settings", () => {
      throw "读取设置失败";
    });
    await s().loadSettings();
    expect(s()).toMatchObject({ theme: "light", autostart: true, closeToTray: false, isLoading: false, error: "读取设置失败" });
  });

  test("the version falls back to 0.1.0 when the framework cannot tell", async () => {
    await s().loadAppVersion();
    expect(s().appVersion).toBe("0.1.0");
    mockBridge.handle("plugin:app|version", () => "2.3.2");
    await s().loadAppVersion();
    expect(s().appVersion).toBe("2.3.2");
  });
});

describe("browser and sync settings", () => {
  const sys = { watchEnable: false, watchInterval: 60, browserType: 2, fingerBrowser: "/opt/fb", proxyCheckAddr: "https://c.test" };
  const sent = () => mockBridge.callsOf("set_user_sys").map((a) => a.settings);

  test("loadBrowserConfig copies the record; a failure keeps the defaults and stores the text", async () => {
    mockBridge.handle("get_user_sys", () => {
      throw "请先登录";
    });
    await s().loadBrowserConfig();
    expect(s()).toMatchObject({ browserType: 1, watchEnable: true, error: "请先登录", isBrowserLoading: false });
    mockBridge.handle("get_user_sys", () => sys);
    await s().loadBrowserConfig();
    expect(s()).toMatchObject({ ...sys, _userSys: sys });
  });

  test("setBrowserType: 3 without a path only shows; the first path saves both; 1 and 2 send an empty path", async () => {
    mockBridge.handle("get_user_sys", () => ({ ...sys, fingerBrowser: "" })).handle("set_user_sys", () => null);
    await s().loadBrowserConfig();
    await s().setBrowserType(3);
    expect(s().browserType).toBe(3);
    expect(sent()).toEqual([]);
    await s().setFingerBrowser("/opt/fb2");
    expect(sent()).toEqual([{ ...sys, browserType: 3, fingerBrowser: "/opt/fb2" }]);
    await s().setBrowserType(1);
    expect(sent()[1]).toEqual({ ...sys, browserType: 1, fingerBrowser: "" });
    expect(s().fingerBrowser).toBe("/opt/fb2");
    await s().setBrowserType(3);
    expect(sent()[2]).toEqual({ ...sys, browserType: 3, fingerBrowser: "/opt/fb2" });
  });

  test("a refused change puts the shown value and the record back", async () => {
    mockBridge.handle("get_user_sys", () => sys).handle("set_user_sys", () => {
      throw "invalid args `settings`";
    });
    await s().loadBrowserConfig();
    const pending = s().setWatchInterval(12.5);
    expect(s().watchInterval).toBe(12.5);
    await pending;
    expect(s()).toMatchObject({ watchInterval: 60, _userSys: sys, error: "invalid args `settings`" });
  });

  test.each([
    ["5000", 1440],
    ["", 10],
    ["5", 10],
    ["45", 45],
    ["abc", 30],
  ])("the interval typed as %j is saved as %d", (typed, saved) => expect(clampWatchInterval(typed, 30)).toBe(saved));

  test("the browser report lists the installed browsers", async () => {
    mockBridge.handle("get_server_status", () => ({ logged_in: true, port: 1, chrome: "", edge: "/usr/bin/edge" }));
    const off = s().subscribeBrowserReport();
    await vi.waitFor(() => expect(s().installedBrowsers).toEqual([2]));
    mockBridge.emit("daemon:state-changed", { logged_in: true, port: 1, chrome: "/c", edge: "/e" });
    expect(s().installedBrowsers).toEqual([1, 2]);
    off();
  });

  test("a status read before an event that arrives first does not undo that event's report", async () => {
    let answer: (v: unknown) => void = () => undefined;
    mockBridge.handle("get_server_status", () => new Promise((r) => (answer = r)));
    const off = s().subscribeBrowserReport();
    mockBridge.emit("daemon:state-changed", { logged_in: false, port: 1, chrome: "", edge: "" });
    answer({ logged_in: false, port: null, chrome: null, edge: null });
    await new Promise((r) => setTimeout(r, 0));
    expect(s().browsers).toEqual({ chrome: "", edge: "" });
    off();
  });
});
