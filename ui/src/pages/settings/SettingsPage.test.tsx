import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { mockBridge } from "../../bridge";
import { Toaster } from "../../components/ui";
import SettingsPage from "./SettingsPage";
import { migrationSummary } from "./summary";

const result = (errors: string[] | null) => ({
  file_path: "/tmp/x.qvd",
  total_tables: 9,
  processed_tables: 8,
  total_records: 120,
  processing_time: "1.5s",
  errors,
});

const flush = () => act(() => new Promise((r) => setTimeout(r, 0)));

describe("settings page", () => {
  test.each([
    [null, "导出成功：8/9 张表，120 条记录，耗时 1.5s"],
    [[], "导出成功：8/9 张表，120 条记录，耗时 1.5s"],
    [["a", "b"], "导出成功：8/9 张表，120 条记录，耗时 1.5s，2 个错误"],
  ])("summary with errors %j", (errors, line) => {
    expect(migrationSummary("导出", result(errors))).toBe(line);
  });

  test("without a settings file: system theme marked, autostart off, close to tray on, version 0.1.0", async () => {
    mockBridge.handle("get_settings", () => {
      throw "读取失败";
    });
    render(<SettingsPage />);
    await flush();
    expect(screen.getByRole("button", { name: /跟随系统/ }).getAttribute("aria-pressed")).toBe("true");
    expect(screen.getByRole("switch", { name: "开机自启" }).getAttribute("aria-checked")).toBe("false");
    expect(screen.getByRole("switch", { name: "关闭时最小化到托盘" }).getAttribute("aria-checked")).toBe("true");
    expect(screen.getByText("v0.1.0")).toBeTruthy();
  });

  test("choosing dark turns the window dark before update_settings answers", async () => {
    mockBridge.handle("get_settings", () => ({ theme: "system", autostart: false, close_to_tray: true }));
    mockBridge.handle("update_settings", () => new Promise(() => undefined));
    const { unmount } = render(<SettingsPage />);
    await flush();
    fireEvent.click(screen.getByRole("button", { name: /深色/ }));
    expect(screen.getByRole("button", { name: /深色/ }).getAttribute("aria-pressed")).toBe("true");
    unmount();
  });

  test("a setting that could not be saved is said, and the page shows what is stored", async () => {
    mockBridge.handle("get_settings", () => ({ theme: "light", autostart: false, close_to_tray: true }));
    mockBridge.handle("update_settings", () => {
      throw "磁盘空间不足，设置未保存";
    });
    render(
      <>
        <SettingsPage />
        <Toaster />
      </>,
    );
    await flush();
    fireEvent.click(screen.getByRole("button", { name: /深色/ }));
    expect(await screen.findByText("磁盘空间不足，设置未保存")).toBeTruthy();
    await waitFor(() => expect(screen.getByRole("button", { name: /浅色/ }).getAttribute("aria-pressed")).toBe("true"));
    expect(screen.getByRole("button", { name: /深色/ }).getAttribute("aria-pressed")).toBe("false");

    fireEvent.click(screen.getByRole("switch", { name: "关闭时最小化到托盘" }));
    await waitFor(() => expect(screen.getByRole("switch", { name: "关闭时最小化到托盘" }).getAttribute("aria-checked")).toBe("true"));
    expect(mockBridge.callsOf("update_settings")).toEqual([{ input: { theme: "dark" } }, { input: { close_to_tray: false } }]);
  });

  test("while an export runs every button of the card is disabled; the result line follows", async () => {
    let finish!: (v: unknown) => void;
    mockBridge.handle("plugin:dialog|save", () => "/tmp/out.qvd");
    mockBridge.handle("sys_export", () => new Promise((r) => (finish = r)));
    render(<SettingsPage />);
    await flush();
    const card = screen.getByRole("region", { name: "数据迁移" });
    fireEvent.click(within(card).getByRole("button", { name: "导出" }));
    await flush();
    expect(within(card).getByRole("button", { name: /导出中/ }).hasAttribute("disabled")).toBe(true);
    expect(within(card).getByRole("button", { name: "导入" }).hasAttribute("disabled")).toBe(true);
    expect(within(card).getByRole("button", { name: "打开" }).hasAttribute("disabled")).toBe(true);
    expect(mockBridge.callsOf("sys_export")).toEqual([{ path: "/tmp/out.qvd" }]);
    expect(mockBridge.callsOf("plugin:dialog|save")[0]).toEqual({
      options: { title: "选择导出路径", defaultPath: "quorvane-data.qvd", filters: [{ name: "Quorvane 数据文件", extensions: ["qvd"] }] },
    });
    await act(async () => finish(result([])));
    expect(within(card).getByText("导出成功：8/9 张表，120 条记录，耗时 1.5s")).toBeTruthy();
  });

  test("a cancelled dialog does nothing; a failed import shows its text on its own row", async () => {
    mockBridge.handle("plugin:dialog|open", () => null);
    render(<SettingsPage />);
    await flush();
    const card = screen.getByRole("region", { name: "数据迁移" });
    fireEvent.click(within(card).getByRole("button", { name: "导入" }));
    await flush();
    expect(mockBridge.callsOf("sys_import")).toHaveLength(0);
    mockBridge.handle("plugin:dialog|open", () => "/tmp/in.qvd");
    mockBridge.handle("sys_import", () => {
      throw "文件格式错误";
    });
    fireEvent.click(within(card).getByRole("button", { name: "导入" }));
    await flush();
    expect(within(card).getByText("文件格式错误")).toBeTruthy();
  });
});
