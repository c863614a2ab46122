import { mockBridge, type Proxy } from "../bridge";
import { filterByHealth, healthCounts, initialProxyState, medianDelay, useProxyStore } from "./proxy";

const s = () => useProxyStore.getState();
const proxy = (id: number, delay: number | null = null): Proxy => ({
  id,
  scheme: "http",
  host: `h${id}`,
  port: 8000 + id,
  username: null,
  password: null,
  delay,
  created_at: null,
  updated_at: null,
});

beforeEach(() => useProxyStore.setState(initialProxyState));

describe("proxy store", () => {
  test("fetch sends the keyword or null and never a health filter; a failure keeps the list", async () => {
    mockBridge.handle("get_proxies", () => [proxy(1)]);
    await s().fetchProxies();
    s().setKeyword("  香港 ");
    await s().fetchProxies();
    expect(mockBridge.callsOf("get_proxies")).toEqual([
      { keyword: null, health: null },
      { keyword: "  香港 ", health: null },
    ]);
    mockBridge.handle("get_proxies", () => {
      throw "请求失败: refused";
    });
    await s().fetchProxies();
    expect(s()).toMatchObject({ list: [proxy(1)], error: "请求失败: refused", isLoading: false });
    mockBridge.handle("get_proxies", () => []);
    await s().fetchProxies();
    expect(s().error).toBeNull();
  });

  test.each([
    ["createProxy", () => s().createProxy({ scheme: "http", host: "h", port: 1 }), "create_proxy", true],
    ["updateProxy", () => s().updateProxy(3, { scheme: "http", host: "h", port: 1 }), "update_proxy", true],
    ["deleteProxy", () => s().deleteProxy(3), "delete_proxy", true],
    ["importProxies", () => s().importProxies("/a.txt"), "import_proxies", true],
    ["exportProxies", () => s().exportProxies("/a.txt"), "export_proxies", false],
  ] as const)("%s refetches only on success when it should, and keeps a failure as the banner", async (_, run, cmd, refetches) => {
    mockBridge.handle("get_proxies", () => []).handle(cmd, () => null);
    await run();
    expect(mockBridge.callsOf("get_proxies")).toHaveLength(refetches ? 1 : 0);
    mockBridge.handle(cmd, () => {
      throw "代理不存在";
    });
    await expect(run()).resolves.toBeUndefined();
    expect(s().error).toBe("代理不存在");
    expect(mockBridge.callsOf("get_proxies")).toHaveLength(refetches ? 1 : 0);
  });

  test("a single check marks its id while it runs", async () => {
    let finish!: () => void;
    mockBridge.handle("check_proxy", () => new Promise<null>((r) => (finish = () => r(null)))).handle("get_proxies", () => []);
    const pending = s().checkProxy(7);
    expect(s().checkingIds).toEqual([7]);
    finish();
    await pending;
    expect(s().checkingIds).toEqual([]);
    expect(mockBridge.callsOf("get_proxies")).toHaveLength(1);
  });

  test("the batch check keeps at most three checks in flight, ignores failures and refetches once", async () => {
    useProxyStore.setState({ list: [1, 2, 3, 4, 5].map((id) => proxy(id)) });
    let inFlight = 0;
    let most = 0;
    mockBridge.handle("get_proxies", () => []).handle("check_proxy", async ({ pid }) => {
      inFlight += 1;
      most = Math.max(most, inFlight);
      await new Promise((r) => setTimeout(r, 5));
      inFlight -= 1;
      if (pid === 2) throw "超时";
      return null;
    });
    const run = s().batchCheck();
    expect(s().isChecking).toBe(true);
    await run;
    expect(most).toBe(3);
    expect(mockBridge.callsOf("check_proxy").map((a) => a.pid)).toEqual([1, 2, 3, 4, 5]);
    expect(mockBridge.callsOf("get_proxies")).toHaveLength(1);
    expect(s()).toMatchObject({ isChecking: false, checkingIds: [], error: null });
    expect(mockBridge.callsOf("batch_check_proxies")).toHaveLength(0);

    useProxyStore.setState({ list: [] });
    await s().batchCheck();
    expect(mockBridge.calls).toHaveLength(6);
  });

  test("choosing the active health filter again clears it", () => {
    s().setHealth("available");
    expect(s().filter.health).toBe("available");
    s().setHealth("available");
    expect(s().filter.health).toBe("");
  });
});

describe("proxy figures", () => {
  const list = [proxy(1, 120), proxy(2, 80), proxy(3, -1), proxy(4, 0), proxy(5, 300), proxy(6, null), proxy(7, 40)];

  test("health groups and counts cover the whole list", () => {
    expect(healthCounts(list)).toEqual({ total: 7, available: 4, unavailable: 1, unchecked: 2 });
    expect(filterByHealth(list, "unchecked").map((p) => p.id)).toEqual([4, 6]);
    expect(filterByHealth(list, "unavailable").map((p) => p.id)).toEqual([3]);
    expect(filterByHealth(list, "")).toBe(list);
  });

  test.each([
    [[120, 80, 300, 40], 120],
    [[50], 50],
    [[30, 10, 20], 20],
    [[-5, 0], null],
  ])("the median of %j is %s", (delays, median) => {
    expect(medianDelay(delays.map((d, i) => proxy(i, d)))).toBe(median);
  });
});
