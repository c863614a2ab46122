import { useEffect } from "react";
import { invoke, type Theme } from "../bridge";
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

const isTheme = (v: unknown): v is Theme => v === "light" || v === "dark" || v === "system";

// How long a window's first paint waits for the stored theme; a later answer still applies.
export const STORED_THEME_WAIT_MS = 300;

// Every window opens in the theme the user stored (the store itself starts at "system"), with the
// class set before the first paint so a dark window does not flash light. A theme adopted while
// the settings are read (app:theme-changed) is newer and stays.
export async function adoptStoredTheme(waitMs = STORED_THEME_WAIT_MS): Promise<void> {
  let overtaken = false;
  const stop = useSettingsStore.subscribe((now, before) => {
    if (now.theme !== before.theme) overtaken = true;
  });
  const adopted = invoke("get_settings").then(
    (settings) => {
      stop();
      const theme = settings?.theme;
      if (overtaken || !isTheme(theme)) return;
      useSettingsStore.getState().adoptTheme(theme);
      // Painted now; the theme hook of the window's root keeps following it.
      applyTheme(theme)();
    },
    () => stop(),
  );
  await Promise.race([adopted, new Promise((r) => setTimeout(r, waitMs))]);
}

export function useTheme(): void {
  const theme = useSettingsStore((s) => s.theme);
  useEffect(() => applyTheme(theme), [theme]);
  useEffect(() => listenEvent("app:theme-changed", (p) => useSettingsStore.getState().adoptTheme(p.theme)), []);
}
