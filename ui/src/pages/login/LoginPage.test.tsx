import { act, fireEvent, render, screen } from "@testing-library/react";
import { MemoryRouter } from "react-router-dom";
import { mockBridge } from "../../bridge";
import { useAuthStore } from "../../stores/auth";
import { LoginPage } from "./LoginPage";

function renderPage() {
  render(
    <MemoryRouter initialEntries={["/login"]}>
      <LoginPage />
    </MemoryRouter>,
  );
  return screen.getByLabelText("验证码") as HTMLInputElement;
}

describe("login page", () => {
  test.each([
    ["   ", "验证码不能为空"],
    ["码1", "验证码只能包含字母和数字"],
  ])("input %j shows %s and sends nothing", (value, message) => {
    const input = renderPage();
    fireEvent.change(input, { target: { value } });
    fireEvent.click(screen.getByRole("button", { name: "登录" }));
    expect(screen.getByRole("alert").textContent).toBe(message);
    expect(mockBridge.callsOf("verify_code")).toHaveLength(0);
  });

  test("the input takes at most 32 characters", () => {
    expect(renderPage().maxLength).toBe(32);
  });

  test("a command failure shows its text and typing clears it", async () => {
    mockBridge.handle("verify_code", () => {
      throw "参数无效: 验证码格式不正确";
    });
    const input = renderPage();
    fireEvent.change(input, { target: { value: "abc" } });
    await act(async () => {
      fireEvent.submit(input.form!);
    });
    expect(screen.getByRole("alert").textContent).toBe("参数无效: 验证码格式不正确");
    fireEvent.change(input, { target: { value: "abcd" } });
    expect(screen.getByRole("alert").textContent).toBe("");
    expect(useAuthStore.getState().error).toBeNull();
  });

  test("shows a daemon error from the store", () => {
    useAuthStore.setState({ error: "认证已失效，请重新登录" });
    renderPage();
    expect(screen.getByRole("alert").textContent).toBe("认证已失效，请重新登录");
  });

  test("busy while signing in", async () => {
    mockBridge.handle("verify_code", () => new Promise(() => undefined));
    const input = renderPage();
    fireEvent.change(input, { target: { value: "abc" } });
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "登录" }));
    });
    expect(screen.getByRole("button", { name: /登录中/ }).hasAttribute("disabled")).toBe(true);
    expect(input.disabled).toBe(true);
  });

  test("the help names the data folder and the daemon's file as they are on Linux", () => {
    renderPage();
    const help = screen.getByLabelText("登录常见问题提示");
    const codes = Array.from(help.querySelectorAll("code"), (c) => c.textContent);
    expect(codes).toEqual(["~/.Quorvane", "quorvane_server"]);
  });

  test("a daemon that stopped by itself is started again from the page, and only then", async () => {
    let answer: (v: null) => void = () => undefined;
    mockBridge.handle("get_server_status", () => ({ logged_in: false, port: null }));
    mockBridge.handle("restart_sidecar", () => new Promise<null>((r) => (answer = r)));
    void useAuthStore.getState().initFromDaemon();
    renderPage();
    const stopped = "后台服务已停止运行，请重新启动 Quorvane 以恢复";
    act(() => mockBridge.emit("daemon:error", { message: "认证已失效，请重新登录" }));
    expect(screen.queryByRole("button", { name: "重新启动后台服务" })).toBeNull();

    act(() => mockBridge.emit("daemon:error", { message: stopped, restartable: true }));
    expect(screen.getByRole("alert").textContent).toBe(stopped);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "重新启动后台服务" })));
    expect(mockBridge.callsOf("restart_sidecar")).toEqual([{ sidecar: "quorvane_server" }]);
    expect(screen.getByRole("button", { name: /正在重新启动/ }).hasAttribute("disabled")).toBe(true);
    await act(async () => answer(null));
    expect(screen.queryByRole("button", { name: /重新启动/ })).toBeNull();

    // Ended again too soon: the reason stays and nothing is offered.
    const given_up = "后台服务重新启动后不到一分钟再次停止运行，不再重新启动；请完全退出 Quorvane 后重新打开";
    act(() => mockBridge.emit("daemon:error", { message: stopped, restartable: true }));
    act(() => mockBridge.emit("daemon:error", { message: given_up, restartable: false }));
    expect(screen.getByRole("alert").textContent).toBe(given_up);
    expect(screen.queryByRole("button", { name: "重新启动后台服务" })).toBeNull();
  });
});
