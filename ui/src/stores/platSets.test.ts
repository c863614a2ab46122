import { beforeEach, describe, expect, it } from "vitest";
import { mockBridge } from "../bridge";
import { initialPlatSetState, usePlatSetStore } from "./platSets";

describe("publish-setting set store", () => {
  beforeEach(() => usePlatSetStore.setState(initialPlatSetState));

  it("drops a late list reply for a platform the user has left", async () => {
    const pending = new Map<number, (v: unknown) => void>();
    mockBridge.handle("get_plat_sets", (a) => new Promise((resolve) => pending.set(a.platformId as number, resolve)));
    const first = usePlatSetStore.getState().fetchPlatSets(1);
    const second = usePlatSetStore.getState().fetchPlatSets(2);
    pending.get(2)!([{ id: 20, platform_id: 2 }]);
    await second;
    pending.get(1)!([{ id: 10, platform_id: 1 }]);
    await first;
    const s = usePlatSetStore.getState();
    expect(s.activePlatformId).toBe(2);
    expect(s.list).toEqual([{ id: 20, platform_id: 2 }]);
    expect(s.isLoading).toBe(false);
  });

  it("reloads the active platform after a change, and keeps the list when a change fails", async () => {
    mockBridge.handleAll({ get_plat_sets: () => [{ id: 1 }], toggle_plat_set_enable: () => null });
    await usePlatSetStore.getState().fetchPlatSets(4);
    await usePlatSetStore.getState().toggleEnable(1);
    expect(mockBridge.callsOf("get_plat_sets")).toEqual([{ platformId: 4 }, { platformId: 4 }]);
    mockBridge.handle("delete_plat_set", () => {
      throw "默认配置不能删除";
    });
    await usePlatSetStore.getState().deletePlatSet(1);
    expect(mockBridge.callsOf("get_plat_sets")).toHaveLength(2);
    expect(usePlatSetStore.getState().error).toBe("默认配置不能删除");
    expect(usePlatSetStore.getState().list).toEqual([{ id: 1 }]);
  });

  it("refuses a reply of another shape", async () => {
    mockBridge.handle("get_plat_sets", () => [{ id: "1" }]);
    await usePlatSetStore.getState().fetchPlatSets(4);
    expect(usePlatSetStore.getState().error).toMatch(/^发布配置格式无效/);
  });
});
