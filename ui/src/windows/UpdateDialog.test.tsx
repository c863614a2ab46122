import { act, fireEvent, render, screen } from "@testing-library/react";
import { mockBridge } from "../bridge";
import { initialSettings, useSettingsStore } from "../stores/settings";
import { updateStatus } from "../test/updateStatus";
import { UpdateDialog } from "./UpdateDialog";

const notes = "## 新功能\n- 更快";
const status = (over: object = {}) =>
  updateStatus({ update_info: { version: "2.4.0", notes, pub_date: "未知日期", signature: "s", url: "u" }, ...over });
const tick = () => act(() => new Promise((r) => setTimeout(r, 0)));
const emit = (event: string, payload?: unknown) => act(() => mockBridge.emit(event, payload));

beforeEach(() => {
  useSettingsStore.getState().cleanupUpdater();
  useSettingsStore.setState(initialSettings);
});

async function openWithRelease() {
  render(<UpdateDialog />);
  await tick();
  emit("update-available", status());
  expect(screen.getByText("发现新版本")).toBeTruthy();
}

describe("update dialog", () => {
  test("opens on a found release with its versions and notes; a later up-to-date answer draws nothing", async () => {
    await openWithRelease();
    expect(screen.getByText("v2.3.2")).toBeTruthy();
    expect(screen.getByText("v2.4.0")).toBeTruthy();
    expect(screen.getByTestId("update-notes").querySelector("h4")?.textContent).toBe("新功能");
    emit("update-status", status({ available: false }));
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  test("a check that finds nothing does not open it", async () => {
    render(<UpdateDialog />);
    await tick();
    emit("update-status", status({ available: false }));
    expect(useSettingsStore.getState().showUpdateDialog).toBe(false);
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  test("while downloading it cannot be dismissed, and shows the figure only above 0", async () => {
    mockBridge.handle("install_update", () => new Promise(() => undefined));
    await openWithRelease();
    fireEvent.click(screen.getByRole("button", { name: "立即更新" }));
    expect(useSettingsStore.getState().updateState).toBe("downloading");
    expect(mockBridge.callsOf("install_update")).toHaveLength(1);
    expect(screen.getByText("正在更新中，请勿关闭窗口…")).toBeTruthy();
    expect(screen.queryByText(/%$/)).toBeNull();
    expect(screen.getByRole("progressbar").getAttribute("aria-valuenow")).toBe("0");
    emit("update-download-progress", 37);
    expect(screen.getByText("37%")).toBeTruthy();

    fireEvent.keyDown(screen.getByRole("dialog"), { key: "Escape" });
    expect((screen.getByRole("button", { name: "稍后更新" }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "稍后更新" }));
    fireEvent.pointerDown(document.body);
    expect(screen.getByRole("dialog")).toBeTruthy();
    expect(useSettingsStore.getState().showUpdateDialog).toBe(true);
  });

  test("a failure turns it into the failure view with a retry; when installed it offers the restart", async () => {
    await openWithRelease();
    emit("update-download-started");
    emit("update-download-failed", status({ error: "签名验证失败: 更新包可能已被篡改" }));
    expect(screen.getByText("更新失败", { selector: "h2" })).toBeTruthy();
    expect(screen.getByText("安装过程中出现问题")).toBeTruthy();
    expect(screen.getByText("签名验证失败: 更新包可能已被篡改")).toBeTruthy();
    expect(screen.getByRole("button", { name: "重试" })).toBeTruthy();
    // Not busy any more: it closes.
    fireEvent.keyDown(screen.getByRole("dialog"), { key: "Escape" });
    expect(useSettingsStore.getState().showUpdateDialog).toBe(false);

    act(() => useSettingsStore.getState().setShowUpdateDialog(true));
    emit("update-download-finished");
    emit("update-installed");
    expect(screen.getByText("更新已就绪")).toBeTruthy();
    expect(screen.getByText("更新安装完成，重启应用即可生效")).toBeTruthy();
    expect(screen.queryByTestId("update-notes")).toBeNull();
    mockBridge.handle("plugin:process|restart", () => null);
    fireEvent.click(screen.getByRole("button", { name: "立即重启" }));
    expect(mockBridge.callsOf("plugin:process|restart")).toHaveLength(1);
  });
});
