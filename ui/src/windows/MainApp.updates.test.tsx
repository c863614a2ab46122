import { act, render } from "@testing-library/react";
import { vi } from "vitest";
import { mockBridge } from "../bridge";
import { initialSidecarUpdate, useSidecarUpdateStore } from "../stores/sidecarUpdate";
import { signedOutMainWindow } from "../test/mainWindow";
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
