import { useEffect } from "react";
import type { Theme } from "../bridge";
import { listenEvent } from "../events";
import { useSettingsStore } from "../stores/settings";

const DARK_QUERY = "(prefers-color-scheme: dark)";

function setDark(on: boolean): void {
  document.documentElement.classList.toggle("dark", on);
}

// Applies a theme; for "system" keeps following the desktop's preference until the returned
// function is called.
export function applyTheme(theme: Theme): () => void {
  if (theme !== "system") {
    setDark(theme === "dark");
    return () => undefined;
  }
  const media = typeof window.matchMedia === "function" ? window.matchMedia(DARK_QUERY) : null;
  setDark(media?.matches ?? false);
  if (!media) return () => undefined;
  const onChange = (e: MediaQueryListEvent) => setDark(e.matches);
  media.addEventListener("change", onChange);
  return () => media.removeEventListener("change", onChange);
}

export function useTheme(): void {
  const theme = useSettingsStore((s) => s.theme);
  useEffect(() => applyTheme(theme), [theme]);
  useEffect(() => listenEvent("app:theme-changed", (p) => useSettingsStore.getState().adoptTheme(p.theme)), []);
}
