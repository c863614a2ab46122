import { act, render } from "@testing-library/react";
import { mockBridge } from "../bridge";
import { useSettingsStore } from "../stores/settings";
import { installMatchMedia } from "../test/setup";
import { useTheme } from "./theme";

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
