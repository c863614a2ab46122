import { vi } from "vitest";
import { mockBridge } from "../bridge";
import { emitEvent, listenEvent } from ".";

const flush = () => new Promise((r) => setTimeout(r, 0));

describe("typed events", () => {
  test.each([
    ["app:theme-changed", { theme: "purple" }],
    ["app:navigate", { path: "" }],
    ["daemon:state-changed", { logged_in: "yes", port: null }],
    ["daemon:state-changed", { logged_in: true }],
    ["publish:queued", { taskId: "t", queuePosition: "1" }],
    ["content:deleted", {}],
  ] as const)("%s drops %j with a console warning", async (event, payload) => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const handler = vi.fn();
    listenEvent(event, handler);
    await flush();
    mockBridge.emit(event, payload);
    expect(handler).not.toHaveBeenCalled();
    expect(warn).toHaveBeenCalledWith("[events]", event, "payload 校验失败:", expect.anything());
  });

  test("a matching payload reaches the handler, optional keys may be missing or null", async () => {
    const handler = vi.fn();
    listenEvent("daemon:state-changed", handler);
    await flush();
    mockBridge.emit("daemon:state-changed", { logged_in: true, port: 1234 });
    mockBridge.emit("daemon:state-changed", { logged_in: false, port: null, chrome: null, edge: "/e" });
    expect(handler.mock.calls).toEqual([
      [{ logged_in: true, port: 1234 }],
      [{ logged_in: false, port: null, chrome: null, edge: "/e" }],
    ]);
  });

  test("ending a subscription, even before it was registered, stops delivery", async () => {
    const handler = vi.fn();
    const off = listenEvent("app:navigate", handler);
    off();
    await flush();
    mockBridge.emit("app:navigate", { path: "/kb" });
    expect(handler).not.toHaveBeenCalled();
    expect(mockBridge.listenerCount("app:navigate")).toBe(0);
  });

  test("emitting sends the payload to listeners of every window", async () => {
    const handler = vi.fn();
    listenEvent("app:theme-changed", handler);
    await flush();
    await emitEvent("app:theme-changed", { theme: "dark" });
    expect(handler).toHaveBeenCalledWith({ theme: "dark" });
  });
});
