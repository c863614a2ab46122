import { vi } from "vitest";
import { mockBridge } from "../bridge";
import { initialSidecarUpdate, useSidecarUpdateStore } from "./sidecarUpdate";

const s = () => useSidecarUpdateStore.getState();
const row = (name: string, over: object = {}) => ({
  name,
  current_version: "2.3.7",
  latest_version: "2.3.8",
  update_available: true,
  min_app_satisfied: true,
  notes: null,
  error: null,
  ...over,
});
const report = { installed: [{ name: "quorvane_kb", from: null, to: "2.4.0" }], failed: [] };
const tick = () => new Promise((r) => setTimeout(r, 0));

beforeEach(() => {
  s().cleanup();
  useSidecarUpdateStore.setState(initialSidecarUpdate);
});

describe("sidecar update store", () => {
  test("a check sets the rows and done; a failed one keeps them and goes back to idle", async () => {
    mockBridge.handle("check_sidecar_update", () => [row("quorvane_server"), row("quorvane_kb")]);
    const pending = s().checkBackendUpdate();
    expect(s().phase).toBe("checking");
    await pending;
    expect(s()).toMatchObject({ phase: "done", hasChecked: true, error: null });
    expect(s().components).toHaveLength(2);
    // A reply of another shape is a failure too.
    for (const answer of [() => [{ name: 1 }], () => { throw "拉取失败"; }]) {
      mockBridge.handle("check_sidecar_update", answer);
      await s().checkBackendUpdate();
      expect(s().phase).toBe("idle");
      expect(s().error).toBeTruthy();
      expect(s().components).toHaveLength(2);
      expect(s().hasChecked).toBe(true);
    }
  });

  test("an install clears, reports, reloads the versions and checks again; a refusal ends in done", async () => {
    useSidecarUpdateStore.setState({ progress: { quorvane_kb: 40 }, lastReport: report });
    mockBridge.handleAll({
      install_sidecar_update: () => report,
      get_sidecar_versions: () => ({ server: "2.3.7", kb: "2.4.0" }),
      check_sidecar_update: () => [row("quorvane_server", { update_available: false }), row("quorvane_kb", { update_available: false })],
    });
    const pending = s().installBackendUpdate();
    expect(s()).toMatchObject({ phase: "installing", progress: {}, lastReport: null });
    await pending;
    expect(s()).toMatchObject({ phase: "done", lastReport: report, versions: { server: "2.3.7", kb: "2.4.0" } });
    expect(s().components.every((c) => !c.update_available)).toBe(true);
    expect(mockBridge.calls.map((c) => c.cmd)).toEqual(["install_sidecar_update", "get_sidecar_versions", "check_sidecar_update"]);

    mockBridge.handle("install_sidecar_update", () => {
      throw "有发布任务进行中，请完成后再更新后端组件";
    });
    await s().installBackendUpdate();
    expect(s()).toMatchObject({ phase: "done", error: "有发布任务进行中，请完成后再更新后端组件" });
  });

  test("events: progress per component, the report; payloads of other shapes are dropped; once only", async () => {
    mockBridge.handle("get_sidecar_versions", () => ({ server: "2.4.0", kb: null }));
    s().subscribeProgress();
    s().subscribeProgress();
    await tick();
    const cases: [string, unknown, object][] = [
      ["sidecar-update-progress", { name: "quorvane_server", downloaded: 40, total: 100, percent: 40 }, { progress: { quorvane_server: 40 } }],
      ["sidecar-update-progress", { name: "quorvane_kb", downloaded: 1, total: null, percent: 3 }, { progress: { quorvane_server: 40, quorvane_kb: 3 } }],
      ["sidecar-update-progress", { name: "quorvane_kb", percent: "x" }, { progress: { quorvane_server: 40, quorvane_kb: 3 } }],
      ["sidecar-update-installed", { installed: "no" }, { lastReport: null }],
      ["sidecar-update-installed", report, { lastReport: report }],
    ];
    for (const [event, payload, expected] of cases) {
      mockBridge.emit(event, payload);
      expect(s()).toMatchObject(expected);
    }
    await vi.waitFor(() => expect(s().versions).toEqual({ server: "2.4.0", kb: null }));
    expect(mockBridge.callsOf("get_sidecar_versions")).toHaveLength(1);

    s().cleanup();
    expect(s().isSubscribed).toBe(false);
    mockBridge.emit("sidecar-update-progress", { name: "quorvane_server", downloaded: 90, total: 100, percent: 90 });
    expect(s().progress.quorvane_server).toBe(40);
  });

  test("cancel does not end the installing phase; its failure is shown", async () => {
    useSidecarUpdateStore.setState({ phase: "installing" });
    mockBridge.handle("cancel_sidecar_update", () => null);
    await s().cancelBackendUpdate();
    expect(s().phase).toBe("installing");
    mockBridge.handle("cancel_sidecar_update", () => {
      throw "失败";
    });
    await s().cancelBackendUpdate();
    expect(s().error).toBe("失败");
  });
});
