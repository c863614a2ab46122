import { beforeEach, describe, expect, it, vi } from "vitest";
import { mockBridge } from "../bridge";
import { initialAccountState, OAUTH_POLLS, useAccountStore } from "./accounts";

describe("OAuth flow", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    useAccountStore.setState(initialAccountState);
    mockBridge.handleAll({ x_auth_url: () => null, youtube_auth_url: () => null, get_accounts: () => [{ id: 1 }] });
  });

  const run = (platType: string, proxy?: string) => {
    const outcome = useAccountStore
      .getState()
      .oauthLogin(platType, proxy)
      .then(
        () => "ok",
        (e: unknown) => e,
      );
    return outcome;
  };

  it("ends at once when the first poll reports done, and reads the accounts", async () => {
    mockBridge.handle("oauth_auth_res", () => ({ authing: false, error: "" }));
    await expect(run("youtube", "http://h:1")).resolves.toBe("ok");
    expect(mockBridge.callsOf("youtube_auth_url")).toEqual([{ proxy: "http://h:1" }]);
    expect(mockBridge.callsOf("get_accounts")).toHaveLength(1);
    expect(useAccountStore.getState().list).toEqual([{ id: 1 }]);
  });

  it("polls once a second and reports the daemon's failure with the Error prefix", async () => {
    let polls = 0;
    mockBridge.handle("oauth_auth_res", () => (++polls < 3 ? { authing: true, error: "" } : { authing: false, error: "用户拒绝" }));
    const outcome = run("x");
    await vi.advanceTimersByTimeAsync(999);
    expect(polls).toBe(1);
    await vi.advanceTimersByTimeAsync(1001);
    await expect(outcome).resolves.toBe("Error: 用户拒绝");
    expect(polls).toBe(3);
    expect(mockBridge.callsOf("x_auth_url")).toEqual([{}]);
    expect(mockBridge.callsOf("get_accounts")).toHaveLength(0);
    expect(useAccountStore.getState().error).toBe("Error: 用户拒绝");
  });

  it("gives up after 300 polls", async () => {
    mockBridge.handle("oauth_auth_res", () => ({ authing: true, error: "" }));
    const outcome = run("x");
    await vi.advanceTimersByTimeAsync((OAUTH_POLLS - 1) * 1000);
    await expect(outcome).resolves.toBe("Error: 授权超时，请重试");
    expect(mockBridge.callsOf("oauth_auth_res")).toHaveLength(300);
  });

  it("starts no polling when the address command fails, and shows its text alone", async () => {
    mockBridge.handle("x_auth_url", () => {
      throw "请根据操作手册完成 X API Key & Secret 的配置";
    });
    await expect(run("x")).resolves.toBe("请根据操作手册完成 X API Key & Secret 的配置");
    expect(mockBridge.callsOf("oauth_auth_res")).toHaveLength(0);
    expect(useAccountStore.getState().error).toBe("请根据操作手册完成 X API Key & Secret 的配置");
  });
});

describe("account changes", () => {
  beforeEach(() => useAccountStore.setState(initialAccountState));

  it("read the list again after success and keep a failure for the banner", async () => {
    mockBridge.handleAll({ get_accounts: () => [], set_account_sort: () => null });
    await useAccountStore.getState().setSort(3, 9);
    expect(mockBridge.callsOf("set_account_sort")).toEqual([{ aid: 3, sort: 9 }]);
    expect(mockBridge.callsOf("get_accounts")).toHaveLength(1);
    mockBridge.handle("bind_proxy", () => {
      throw "代理不存在";
    });
    await useAccountStore.getState().bindProxy(3, 4);
    expect(mockBridge.callsOf("bind_proxy")).toEqual([{ accountId: 3, proxyId: 4 }]);
    expect(mockBridge.callsOf("get_accounts")).toHaveLength(1);
    expect(useAccountStore.getState().error).toBe("代理不存在");
    expect(await useAccountStore.getState().openManager([])).toBe(false);
    expect(mockBridge.callsOf("open_account_manager")).toHaveLength(0);
  });
});
