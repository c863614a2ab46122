import { afterEach, describe, expect, it } from "vitest";

import { nativeInvoke } from "./transport";
import { MockBridge } from "./mock";

function nativeReplying(reply: unknown): void {
  window.webkit = { messageHandlers: { quorvane: { postMessage: () => Promise.resolve(reply) } } };
}

afterEach(() => {
  delete window.webkit;
});

describe("native replies", () => {
  it("read the result text with its key order", async () => {
    nativeReplying({ ok: true, json: '{"theme":"dark","autostart":false,"close_to_tray":true}' });
    const result = await nativeInvoke<Record<string, unknown>>("get_settings");
    expect(Object.keys(result)).toEqual(["theme", "autostart", "close_to_tray"]);
    expect(result.theme).toBe("dark");
  });

  it.each([
    ["null", null],
    ['"text"', "text"],
    ["[2,1]", [2, 1]],
  ])("carry any JSON value: %s", async (json, value) => {
    nativeReplying({ ok: true, json });
    await expect(nativeInvoke("x")).resolves.toEqual(value);
  });

  it("reject with the error as a plain string", async () => {
    nativeReplying({ ok: false, error: "尚未实现: kb_health" });
    await expect(nativeInvoke("kb_health")).rejects.toBe("尚未实现: kb_health");
  });
});

describe("the mock bridge", () => {
  it("hands out copies in the handler's key order, null for nothing", async () => {
    const shared = { z: 1, a: { y: 2, b: 3 } };
    const bridge = new MockBridge().handle("get", () => shared).handle("none", () => undefined);
    const got = (await bridge.invoke("get")) as typeof shared;
    expect(got).toEqual(shared);
    expect(got).not.toBe(shared);
    expect(Object.keys(got)).toEqual(["z", "a"]);
    expect(Object.keys(got.a)).toEqual(["y", "b"]);
    await expect(bridge.invoke("none")).resolves.toBeNull();
  });
});
