import { act, render } from "@testing-library/react";
import { mockBridge } from "../bridge";
import { useSettingsStore } from "../stores/settings";
import { installMatchMedia } from "../test/setup";
import { adoptStoredTheme, useTheme } from "./theme";

function Probe() {
  useTheme();
  return null;
}

const isDark = () => document.documentElement.classList.contains("dark");
const flush = () => act(() => new Promise((r) => setTimeout(r, 0)));

describe("theme", () => {
  test("dark and light set and remove the class", () => {
    render(<Probe />);
    act(() => useSettingsStore.setState({ theme: "dark" }));
    expect(isDark()).toBe(true);
    act(() => useSettingsStore.setState({ theme: "light" }));
    expect(isDark()).toBe(false);
  });

  test("system follows the desktop preference and its changes, and stops following on leaving system", () => {
    const media = installMatchMedia(true);
    render(<Probe />);
    expect(isDark()).toBe(true);
    act(() => media.set(false));
    expect(isDark()).toBe(false);
    act(() => media.set(true));
    expect(isDark()).toBe(true);
    act(() => useSettingsStore.setState({ theme: "light" }));
    act(() => media.set(true));
    expect(isDark()).toBe(false);
  });

  test("a window adopts the theme of app:theme-changed", async () => {
    render(<Probe />);
    await flush();
    act(() => mockBridge.emit("app:theme-changed", { theme: "dark" }));
    expect(useSettingsStore.getState().theme).toBe("dark");
    expect(isDark()).toBe(true);
  });
});

describe("stored theme at a window's start", () => {
  beforeEach(() => document.documentElement.classList.remove("dark"));

  test("is adopted and painted before anything renders", async () => {
    mockBridge.handle("get_settings", () => ({ theme: "dark", autostart: false, close_to_tray: true }));
    await adoptStoredTheme();
    expect(useSettingsStore.getState().theme).toBe("dark");
    expect(isDark()).toBe(true);
  });

  test("gives way to a theme adopted while the settings were read, and to a value it does not know", async () => {
    let answer: (v: unknown) => void = () => undefined;
    mockBridge.handle("get_settings", () => new Promise((r) => (answer = r)));
    const started = adoptStoredTheme(5_000);
    await Promise.resolve();
    act(() => useSettingsStore.getState().adoptTheme("light"));
    answer({ theme: "dark", autostart: false, close_to_tray: true });
    await started;
    expect(useSettingsStore.getState().theme).toBe("light");
    expect(isDark()).toBe(false);

    mockBridge.handle("get_settings", () => ({ theme: "purple", autostart: false, close_to_tray: true }));
    await adoptStoredTheme();
    expect(useSettingsStore.getState().theme).toBe("light");
  });

  test("does not hold the first paint for a slow answer, which still applies when it comes", async () => {
    let answer: (v: unknown) => void = () => undefined;
    mockBridge.handle("get_settings", () => new Promise((r) => (answer = r)));
    await adoptStoredTheme(10);
    expect(useSettingsStore.getState().theme).toBe("system");
    answer({ theme: "dark", autostart: false, close_to_tray: true });
    await flush();
    expect(useSettingsStore.getState().theme).toBe("dark");
  });
});
