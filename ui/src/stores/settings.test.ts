import { vi } from "vitest";
import { mockBridge } from "../bridge";
import { listenEvent } from "../events";
import { useSettingsStore } from "./settings";

const s = () => useSettingsStore.getState();

describe("settings store", () => {
  test("setTheme changes at once, tells every window, then saves only its key; a failure keeps the value", async () => {
    let answer!: (v: unknown) => void;
    mockBridge.handle("update_settings", () => new Promise((_, reject) => (answer = reject)));
    const heard = vi.fn();
    listenEvent("app:theme-changed", heard);
    await new Promise((r) => setTimeout(r, 0));
    const pending = s().setTheme("dark");
    expect(s().theme).toBe("dark");
    await vi.waitFor(() => expect(mockBridge.callsOf("update_settings")).toEqual([{ input: { theme: "dark" } }]));
    expect(heard).toHaveBeenCalledWith({ theme: "dark" });
    answer("写入设置失败");
    await pending;
    expect(s()).toMatchObject({ theme: "dark", error: "写入设置失败" });
  });

  test.each([
    ["setAutostart", true, { autostart: true }, "autostart"],
    ["setCloseToTray", false, { close_to_tray: false }, "closeToTray"],
  ] as const)("%s is optimistic and sends only its key", async (action, value, input, field) => {
    mockBridge.handle("update_settings", () => {
      throw "失败";
    });
    await s()[action](value);
    expect(s()[field]).toBe(value);
    expect(s().error).toBe("失败");
    expect(mockBridge.callsOf("update_settings")).toEqual([{ input }]);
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
