import { act, render, screen, waitFor } from "@testing-library/react";
import { mockBridge } from "../bridge";
import { reportKbToast } from "../kb/errors";
import { resetKbStatusStore } from "../kb/status";
import { WindowRoot } from "./WindowRoot";
import { signedOutMainWindow } from "../test/mainWindow";

function world() {
  signedOutMainWindow({ kb_get_connection: () => ({ ready: false, port: null, master_key_set: false }) });
}

beforeEach(() => {
  resetKbStatusStore();
  world();
});

describe("knowledge-base reports across windows", () => {
  test("the main window shows the service's failures before anyone signs in", async () => {
    render(<WindowRoot path="/" />);
    await screen.findByRole("button", { name: "登录" }, { timeout: 10000 });
    await waitFor(() => expect(mockBridge.listenerCount("kb:fatal-error")).toBe(1));

    act(() => mockBridge.emit("kb:error", { message: "知识库服务启动失败: 找不到可执行文件" }));
    expect(screen.getByRole("alert", { name: "知识库提示" }).textContent).toContain("知识库服务启动失败: 找不到可执行文件");

    act(() => mockBridge.emit("kb:fatal-error", { message: "database is locked" }));
    const dialog = screen.getByRole("dialog", { name: "知识库提示" });
    expect(dialog.textContent).toContain("database is locked");
    expect(dialog.textContent).toContain("错误码：5031");
    expect(screen.queryByRole("alert", { name: "知识库提示" })).toBeNull();
  });

  test("the signed-in frame adds no second display", async () => {
    mockBridge.handle("get_server_status", () => ({ logged_in: true, port: 1 }));
    mockBridge.handle("get_user_info", () => ({
      id: 1,
      created_at: "",
      updated_at: "",
      name: "ann",
      avatar: "",
      open_id: "o1",
      secure: { openID: "o1", logged: true },
    }));
    render(<WindowRoot path="/" />);
    await screen.findByRole("banner", undefined, { timeout: 10000 });
    act(() => reportKbToast("加载知识库失败：boom"));
    expect(await screen.findAllByRole("alert", { name: "知识库提示" })).toHaveLength(1);
  });

  test("a child window shows its own reports and leaves the service's to the main window", async () => {
    render(<WindowRoot path="/article-editor/7" />);
    await screen.findByRole("toolbar", { name: "编辑器工具栏" }, { timeout: 10000 });
    act(() => reportKbToast("生成失败：请求超时"));
    expect((await screen.findByRole("alert", { name: "知识库提示" })).textContent).toContain("生成失败：请求超时");
    expect(mockBridge.listenerCount("kb:fatal-error")).toBe(0);
    expect(mockBridge.callsOf("kb_get_connection")).toHaveLength(0);
  });
});
