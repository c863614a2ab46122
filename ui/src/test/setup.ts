import { cleanup, configure } from "@testing-library/react";
import { afterEach, beforeEach, vi } from "vitest";
import { mockBridge } from "../bridge";
import { resetAuthStore } from "../stores/auth";
import { initialSettings, useSettingsStore } from "../stores/settings";
import { useNotificationStore } from "../stores/notifications";
import { useRailStore } from "../stores/rail";
import { resetDaemonPortForTests } from "../stores/daemonPort";

// Lazy windows and CodeMirror can take seconds to mount on a loaded machine.
configure({ asyncUtilTimeout: 5000 });

export interface FakeMedia {
  matches: boolean;
  set(dark: boolean): void;
}

// A controllable desktop colour-scheme preference.
export function installMatchMedia(dark: boolean): FakeMedia {
  const listeners = new Set<(e: MediaQueryListEvent) => void>();
  const state = {
    matches: dark,
    set(next: boolean) {
      state.matches = next;
      for (const l of listeners) l({ matches: next } as MediaQueryListEvent);
    },
  };
  window.matchMedia = ((query: string) => ({
    get matches() {
      return state.matches;
    },
    media: query,
    addEventListener: (_: string, l: (e: MediaQueryListEvent) => void) => listeners.add(l),
    removeEventListener: (_: string, l: (e: MediaQueryListEvent) => void) => listeners.delete(l),
  })) as unknown as typeof window.matchMedia;
  return state;
}

// jsdom measures no text; the code editor asks for rectangles of ranges while it draws.
if (typeof Range !== "undefined" && !Range.prototype.getClientRects) {
  const none = { length: 0, item: () => null, [Symbol.iterator]: [][Symbol.iterator] };
  Range.prototype.getClientRects = () => none as unknown as DOMRectList;
  Range.prototype.getBoundingClientRect = () => new DOMRect();
}

beforeEach(() => {
  mockBridge.reset();
  resetAuthStore();
  useSettingsStore.setState(initialSettings);
  useNotificationStore.setState({ items: [], unreadCount: 0 });
  useRailStore.setState({ openPanel: null });
  resetDaemonPortForTests();
  document.documentElement.classList.remove("dark");
  installMatchMedia(false);
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
});
