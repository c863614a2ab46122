import { beforeEach, describe, expect, it } from "vitest";
import { mockBridge } from "../bridge";
import { initialAccountState, useAccountStore } from "./accounts";
import { initialCategoryState, useCategoryStore } from "./categories";
import { initialProxyState, useProxyStore } from "./proxy";
import { runSignOutResets } from "./resets";

// A reply the test lets go of when it chooses.
function held<T>() {
  let release!: (value: T) => void;
  const reply = new Promise<T>((resolve) => (release = resolve));
  return { reply, release };
}

describe("sign-out", () => {
  beforeEach(() => {
    useAccountStore.setState(initialAccountState);
    useCategoryStore.setState(initialCategoryState);
    useProxyStore.setState(initialProxyState);
  });

  it("empties the proxy pool, its keyword and its error, so the next user's first read sends none", async () => {
    mockBridge.handle("get_proxies", () => [{ id: 1, host: "old" }]);
    useProxyStore.getState().setKeyword("香港");
    await useProxyStore.getState().fetchProxies();
    useProxyStore.setState({ error: "请求失败" });

    runSignOutResets();
    expect(useProxyStore.getState()).toMatchObject({ list: [], error: null, filter: { keyword: "", health: "" } });
    await useProxyStore.getState().fetchProxies();
    expect(mockBridge.callsOf("get_proxies").at(-1)).toEqual({ keyword: null, health: null });
  });

  it.each([
    ["accounts", "get_accounts", () => useAccountStore.getState().fetchAccounts(), () => useAccountStore.getState()],
    ["categories", "get_categories", () => useCategoryStore.getState().fetchCategories(), () => useCategoryStore.getState()],
    ["proxies", "get_proxies", () => useProxyStore.getState().fetchProxies(), () => useProxyStore.getState()],
  ] as const)("drops the %s reply that comes back after it", async (_, command, fetch, state) => {
    for (const outcome of ["answer", "failure"] as const) {
      const late = held<unknown>();
      mockBridge.handle(command, async () => {
        const value = await late.reply;
        if (outcome === "failure") throw "请求失败: refused";
        return value;
      });
      const pending = fetch();
      runSignOutResets();
      late.release([{ id: 9, name: "上一位用户的" }]);
      await pending;
      expect(state()).toMatchObject({ list: [], error: null });
    }
  });
});
