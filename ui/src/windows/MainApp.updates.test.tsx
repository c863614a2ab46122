import { act, fireEvent, render, screen } from "@testing-library/react";
import { vi } from "vitest";
import { mockBridge } from "../bridge";
import { MIN_SPLASH_MS } from "../stores/auth";
import { useSettingsStore } from "../stores/settings";
import { initialSidecarUpdate, useSidecarUpdateStore } from "../stores/sidecarUpdate";
import { signedOutMainWindow } from "../test/mainWindow";
import { updateStatus } from "../test/updateStatus";
import MainApp, { SIDECAR_CHECK_DELAY_MS } from "./MainApp";

test("the main window checks the back-end components once, 8 s after it mounts, and stops on unmount", async () => {
  vi.useFakeTimers();
  useSidecarUpdateStore.setState(initialSidecarUpdate);
  signedOutMainWindow();
  const { unmount } = render(<MainApp />);
  expect(SIDECAR_CHECK_DELAY_MS).toBe(8000);
  await act(() => vi.advanceTimersByTimeAsync(7900));
  expect(mockBridge.callsOf("get_sidecar_versions")).toHaveLength(1);
  expect(mockBridge.callsOf("check_sidecar_update")).toHaveLength(0);
  expect(useSidecarUpdateStore.getState().isSubscribed).toBe(true);
  await act(() => vi.advanceTimersByTimeAsync(200));
  expect(mockBridge.callsOf("check_sidecar_update")).toHaveLength(1);
  await act(() => vi.advanceTimersByTimeAsync(60_000));
  expect(mockBridge.callsOf("check_sidecar_update")).toHaveLength(1);
  unmount();
  expect(useSidecarUpdateStore.getState().isSubscribed).toBe(false);
  vi.useRealTimers();
});

// The shell hosts the dialog whether or not anyone is signed in, and a sign-out forgets no release.
test("a found release opens the update dialog over the login page and outlives a sign-out", async () => {
  vi.useFakeTimers();
  await import("../pages/dashboard/DashboardPage");
  const settle = () => act(() => vi.advanceTimersByTimeAsync(MIN_SPLASH_MS + 1000));
  signedOutMainWindow({ get_user_info: () => null });
  render(<MainApp />);
  await settle();
  expect(screen.getByText("登录账号")).toBeTruthy();
  act(() => mockBridge.emit("update-available", updateStatus()));
  expect(screen.getByRole("dialog").textContent).toContain("发现新版本");
  expect(screen.getByText("登录账号")).toBeTruthy();
  fireEvent.click(screen.getByRole("button", { name: "稍后更新" }));
  expect(screen.queryByRole("dialog")).toBeNull();

  act(() => mockBridge.emit("daemon:state-changed", { logged_in: true, port: 1 }));
  await settle();
  expect(screen.getByRole("navigation", { name: "导航" })).toBeTruthy();
  act(() => mockBridge.emit("daemon:state-changed", { logged_in: false, port: null }));
  await settle();
  expect(screen.getByText("登录账号")).toBeTruthy();
  expect(useSettingsStore.getState().updateResult).toMatchObject({ status: "update_available", latest_version: "2.4.0" });
  vi.useRealTimers();
});
