import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { vi } from "vitest";
import { mockBridge } from "../../bridge";
import { initialPandoc, usePandocStore, handlePandocError } from "../../stores/pandoc";
import { initialSettings, useSettingsStore } from "../../stores/settings";
import { initialSidecarUpdate, useSidecarUpdateStore } from "../../stores/sidecarUpdate";
import { AppUpdateControls, BackendComponentsCard, OFFLINE_STATE, PandocCard } from "./UpdateCards";

const row = (name: string, over: object = {}) => ({
  name,
  current_version: "2.3.7",
  latest_version: "2.3.7",
  update_available: false,
  min_app_satisfied: true,
  notes: null,
  error: null,
  ...over,
});

beforeEach(() => {
  useSidecarUpdateStore.getState().cleanup();
  useSidecarUpdateStore.setState(initialSidecarUpdate);
  usePandocStore.getState().unsubscribe();
  usePandocStore.setState(initialPandoc);
  useSettingsStore.setState(initialSettings);
  mockBridge.handle("get_sidecar_versions", () => ({ server: "2.3.7", kb: null }));
  mockBridge.handle("get_pandoc_status", () => ({ installed: false, path: null, supported: true }));
});

describe("back-end components card", () => {
  test("up to date after a check: only the check button", async () => {
    mockBridge.handle("check_sidecar_update", () => [row("quorvane_server"), row("quorvane_kb", { current_version: "2.3.0", latest_version: "2.3.0" })]);
    render(<BackendComponentsCard />);
    await vi.waitFor(() => expect(screen.getByText("2.3.7")).toBeTruthy());
    expect(within(screen.getByTestId("component-kb")).getByText("未知")).toBeTruthy();
    await act(() => useSidecarUpdateStore.getState().checkBackendUpdate());
    expect(screen.getAllByText("已是最新")).toHaveLength(2);
    expect(screen.getAllByRole("button").map((b) => b.textContent)).toEqual(["检查后端更新"]);
  });

  test("row rules, the install offer and the report", async () => {
    render(<BackendComponentsCard />);
    act(() =>
      useSidecarUpdateStore.setState({
        hasChecked: true,
        phase: "done",
        components: [
          row("quorvane_server", { min_app_satisfied: false, latest_version: "2.5.0" }),
          row("quorvane_kb", { update_available: true, latest_version: "2.4.0", notes: "修复检索" }),
        ],
      }),
    );
    expect(within(screen.getByTestId("component-server")).getByText("该更新要求更高版本的应用，请使用整包升级")).toBeTruthy();
    expect(within(screen.getByTestId("component-kb")).getByText("发现新版本：修复检索")).toBeTruthy();
    expect(within(screen.getByTestId("component-kb")).getByText("→ 2.4.0")).toBeTruthy();
    expect(screen.getByText("更新期间后端服务会短暂重启")).toBeTruthy();

    let answer!: (v: unknown) => void;
    mockBridge.handle("install_sidecar_update", () => new Promise((r) => (answer = r)));
    mockBridge.handle("check_sidecar_update", () => [row("quorvane_server"), row("quorvane_kb", { current_version: "2.4.0", latest_version: "2.4.0" })]);
    fireEvent.click(screen.getByRole("button", { name: "立即更新" }));
    expect(screen.getByRole("button", { name: "更新中..." })).toHaveProperty("disabled", true);
    expect(screen.getByRole("button", { name: "检查后端更新" })).toHaveProperty("disabled", true);
    // Only the component with an update has a bar.
    expect(within(screen.getByTestId("component-server")).queryByRole("progressbar")).toBeNull();
    act(() => mockBridge.emit("sidecar-update-progress", { name: "quorvane_kb", downloaded: 5, total: 10, percent: 50 }));
    mockBridge.handle("cancel_sidecar_update", () => null);
    fireEvent.click(screen.getByRole("button", { name: "取消" }));
    await act(async () => answer({ installed: [{ name: "quorvane_kb", from: null, to: "2.4.0" }], failed: [{ name: "quorvane_server", error: "已取消更新" }] }));
    await vi.waitFor(() => expect(screen.getByTestId("install-report")).toBeTruthy());
    const lines = within(screen.getByTestId("install-report")).getAllByText(/./).map((e) => e.textContent);
    expect(lines).toEqual(["知识库 已更新到 2.4.0", "主服务 更新失败：已取消更新"]);
    expect(mockBridge.callsOf("cancel_sidecar_update")).toHaveLength(1);
  });

  test("a refusal shows in the error line", async () => {
    mockBridge.handle("install_sidecar_update", () => {
      throw "有发布任务进行中，请完成后再更新后端组件";
    });
    render(<BackendComponentsCard />);
    act(() => useSidecarUpdateStore.setState({ components: [row("quorvane_kb", { update_available: true })] }));
    fireEvent.click(screen.getByRole("button", { name: "立即更新" }));
    await vi.waitFor(() => expect(screen.getByRole("alert").textContent).toBe("有发布任务进行中，请完成后再更新后端组件"));
    expect(useSidecarUpdateStore.getState().phase).toBe("done");
  });
});

describe("update failures the user can do nothing about", () => {
  const offline = "拉取后端清单失败: Could not resolve host: release.quorvane.app";
  test("offline, the card shows one neutral state line in place of a red failure under each component", async () => {
    render(<BackendComponentsCard />);
    act(() =>
      useSidecarUpdateStore.setState({
        hasChecked: true,
        phase: "done",
        components: [row("quorvane_server", { error: offline }), row("quorvane_kb", { error: offline })],
      }),
    );
    expect(screen.getAllByText(OFFLINE_STATE)).toHaveLength(1);
    expect(screen.queryByText(/拉取后端清单失败/)).toBeNull();
    const line = screen.getByTestId("offline-state");
    expect(line.className).not.toMatch(/error/);
    expect(line.getAttribute("title")).toBe("Could not resolve host: release.quorvane.app");
    expect(screen.queryByRole("alert")).toBeNull();
  });

  test("another failure beside it keeps its own line", async () => {
    render(<BackendComponentsCard />);
    act(() =>
      useSidecarUpdateStore.setState({
        hasChecked: true,
        phase: "done",
        components: [row("quorvane_server", { error: offline }), row("quorvane_kb", { error: "拉取后端清单失败: HTTP 404 Not Found" })],
      }),
    );
    expect(within(screen.getByTestId("component-server")).queryByText(/拉取后端清单失败/)).toBeNull();
    expect(within(screen.getByTestId("component-kb")).getByText("拉取后端清单失败: HTTP 404 Not Found")).toBeTruthy();
    expect(screen.getAllByText(OFFLINE_STATE)).toHaveLength(1);
  });
});

describe("about row", () => {
  test.each([
    ["downloading", null, "正在下载更新...", ["更新中..."]],
    ["installing", null, "更新已就绪，重启后生效", ["重启应用"]],
    ["done", { status: "update_available", message: "发现新版本", latest_version: "2.4.0" }, "发现新版本 (2.4.0)", ["立即更新", "检查更新"]],
    ["done", { status: "check_failed", message: "检查更新失败: x", latest_version: null }, "检查更新失败: x", ["检查更新"]],
    // A build without an update key has nothing to check.
    ["done", { status: "check_failed", message: "初始化更新器失败: 未配置更新公钥", latest_version: null }, "此版本未配置更新公钥，不提供在线更新", []],
    [
      "done",
      { status: "check_failed", message: "检查更新失败: Could not resolve host: release.quorvane.app", latest_version: null },
      "检查更新失败: 无法连接更新服务器，请检查网络",
      ["检查更新"],
    ],
  ] as const)("%s %j", (state, result, text, buttons) => {
    useSettingsStore.setState({ updateState: state, updateResult: result as never });
    render(<AppUpdateControls />);
    expect(screen.getByText(text)).toBeTruthy();
    expect(screen.queryAllByRole("button").map((b) => b.textContent)).toEqual(buttons);
  });
});

describe("converter", () => {
  test("the card installs; the guide opens for the missing-converter error and closes after the install", async () => {
    render(<PandocCard />);
    await vi.waitFor(() => expect(screen.getByText("未安装")).toBeTruthy());
    expect(handlePandocError("导出失败")).toBe(false);
    expect(handlePandocError("PANDOC_NOT_INSTALLED")).toBe(true);
    expect(usePandocStore.getState().guideOpen).toBe(true);
    mockBridge.handle("install_pandoc", () => ({ installed: true, path: "/h/.Quorvane/bin/pandoc", supported: true }));
    fireEvent.click(screen.getByRole("button", { name: "安装 pandoc" }));
    await vi.waitFor(() => expect(screen.getByText("已安装")).toBeTruthy());
    expect(usePandocStore.getState()).toMatchObject({ phase: "done", guideOpen: false });
    expect(screen.getByRole("button", { name: "重新安装" })).toBeTruthy();

    mockBridge.handle("install_pandoc", () => {
      throw "已有 pandoc 安装进行中，请勿重复触发";
    });
    fireEvent.click(screen.getByRole("button", { name: "重新安装" }));
    await vi.waitFor(() => expect(screen.getByRole("alert").textContent).toBe("已有 pandoc 安装进行中，请勿重复触发"));
    expect(usePandocStore.getState().phase).toBe("idle");
  });
});
