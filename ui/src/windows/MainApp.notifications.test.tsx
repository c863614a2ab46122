import { act, render, screen } from "@testing-library/react";
import { vi } from "vitest";
import { mockBridge, type Notification } from "../bridge";
import { MIN_SPLASH_MS } from "../stores/auth";
import { useNotificationStore } from "../stores/notifications";
import MainApp from "./MainApp";

const n = (id: string): Notification => ({ id, kind: "warning", title: `t ${id}`, body: null, timestamp: 1, read: false });
const ids = () => useNotificationStore.getState().items.map((x) => x.id);
const settle = () => act(() => vi.advanceTimersByTimeAsync(MIN_SPLASH_MS + 1000));

// The daemon's listener outlives a sign-out it reports, so entries keep arriving after the frame has gone.
test("the notification store hears new entries across a sign-out and the next sign-in", async () => {
  vi.useFakeTimers();
  await import("../pages/dashboard/DashboardPage");
  const stored: Notification[] = [n("old")];
  const push = (x: Notification) => {
    stored.push(x);
    act(() => mockBridge.emit("notification:new", x));
  };
  mockBridge.handleAll({
    get_server_status: () => ({ logged_in: true, port: 1 }),
    get_user_info: () => null,
    show_main_window: () => null,
    get_notifications: () => stored,
    "plugin:app|version": () => "2.3.2",
    get_sidecar_versions: () => ({ server: "2.3.7", kb: "2.3.0" }),
    check_sidecar_update: () => [],
  });
  useNotificationStore.getState().reset();
  const { unmount } = render(<MainApp />);
  await settle();
  expect(ids()).toEqual(["old"]);

  act(() => mockBridge.emit("daemon:state-changed", { logged_in: false, port: null }));
  await settle();
  expect(screen.getByText("登录账号")).toBeTruthy();
  expect(ids()).toEqual([]);
  push(n("a"));
  expect(ids()).toEqual(["a"]);

  act(() => mockBridge.emit("daemon:state-changed", { logged_in: true, port: 1 }));
  await settle();
  expect(screen.getByRole("navigation", { name: "导航" })).toBeTruthy();
  push(n("b"));
  expect(ids()).toEqual(["b", "old", "a"]);
  expect(mockBridge.listenerCount("notification:new")).toBe(1);

  unmount();
  expect(mockBridge.listenerCount("notification:new")).toBe(0);
  vi.useRealTimers();
});
