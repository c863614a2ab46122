import { mockBridge } from "../bridge";
import type { MockHandler } from "../bridge/mock";

// What the main window asks for on start, signed out, with nothing to update.
export function signedOutMainWindow(extra: Record<string, MockHandler> = {}): void {
  mockBridge.handleAll({
    get_server_status: () => ({ logged_in: false, port: 1 }),
    show_main_window: () => null,
    get_notifications: () => [],
    "plugin:app|version": () => "2.3.2",
    get_sidecar_versions: () => ({ server: "2.3.7", kb: "2.3.0" }),
    check_sidecar_update: () => [],
    ...extra,
  });
}
