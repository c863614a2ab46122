import { mockBridge } from "../bridge";
import { initialSettings, useSettingsStore } from "./settings";
import { updateStatus } from "../test/updateStatus";

const s = () => useSettingsStore.getState();
const status = updateStatus;
const tick = () => new Promise((r) => setTimeout(r, 0));

beforeEach(() => {
  s().cleanupUpdater();
  useSettingsStore.setState(initialSettings);
});

describe("application update part of the settings store", () => {
  test("the event table", async () => {
    s().initializeUpdater();
    s().initializeUpdater();
    await tick();
    const rows: [string, unknown, object][] = [
      ["update-status", status({ checking: true, available: false }), { updateState: "checking", updateResult: { status: "up_to_date", message: "已是最新版本" } }],
      ["update-status", status(), { updateState: "done", updateResult: { status: "update_available", message: "发现新版本", latest_version: "2.4.0" } }],
      ["update-available", status(), { updateState: "done", showUpdateDialog: true, updateResult: { status: "update_available", message: "发现新版本，可立即更新" } }],
      ["update-download-started", null, { updateState: "downloading", downloadProgress: 0 }],
      ["update-download-progress", 37, { downloadProgress: 37 }],
      ["update-download-finished", null, { updateState: "done", downloadProgress: 100 }],
      ["update-installed", null, { updateState: "installing" }],
      ["update-error", status({ error: "检查更新失败: x" }), { updateState: "done", updateResult: { status: "check_failed", message: "检查更新失败: x" } }],
      ["update-error", status({ error: "" }), { updateResult: { status: "check_failed", message: "检查更新失败" } }],
      ["update-download-failed", status({ error: null }), { downloadProgress: 0, updateResult: { status: "check_failed", message: "更新下载失败" } }],
    ];
    for (const [event, payload, expected] of rows) {
      mockBridge.emit(event, payload);
      expect(s()).toMatchObject(expected);
    }
    // Every result copies the versions and the release from the payload.
    expect(s().updateResult).toMatchObject({ current_version: "2.3.2", latest_version: "2.4.0", update_info: { url: "u" } });

    s().cleanupUpdater();
    mockBridge.emit("update-download-progress", 80);
    expect(s().downloadProgress).toBe(0);
  });

  test("a check ignores its answer; an install refused without an event leaves the downloading state", async () => {
    mockBridge.handleAll({
      check_for_update: () => {
        throw "检查更新失败: x";
      },
      install_update: () => {
        throw "没有可用的更新";
      },
    });
    await expect(s().checkUpdate()).resolves.toBeUndefined();
    expect(s().updateState).toBe("idle");

    s().initializeUpdater();
    mockBridge.emit("update-available", status());
    s().setUpdateState("downloading");  // as the install button does
    await expect(s().installUpdate()).resolves.toBeUndefined();
    expect(mockBridge.callsOf("install_update")).toHaveLength(1);
    expect(s()).toMatchObject({
      updateState: "done",
      updateResult: { status: "check_failed", message: "没有可用的更新", latest_version: "2.4.0", current_version: "2.3.2" },
    });

    // A failure the events already told keeps their result.
    mockBridge.handleAll({
      install_update: () => {
        mockBridge.emit("update-download-failed", status({ error: "签名验证失败: 更新包可能已被篡改" }));
        throw "签名验证失败: 更新包可能已被篡改";
      },
    });
    s().setUpdateState("downloading");
    await s().installUpdate();
    expect(s()).toMatchObject({ updateState: "done", updateResult: { message: "签名验证失败: 更新包可能已被篡改" } });
  });
});
