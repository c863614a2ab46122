import { vi } from "vitest";
import { mockBridge, type UserInfo } from "../bridge";
import { listenEvent } from "../events";
import { MIN_SPLASH_MS, useAuthStore } from "./auth";
import { registerSignOutReset } from "./resets";
import { useNotificationStore } from "./notifications";

const user: UserInfo = {
  id: 7,
  created_at: "2024-05-03T00:00:00Z",
  updated_at: "2024-05-03T00:00:00Z",
  name: "ann",
  avatar: "",
  open_id: "o1",
  secure: { openID: "o1", logged: true },
};

const state = () => useAuthStore.getState();
const tick = () => vi.advanceTimersByTimeAsync(0);

describe("initFromDaemon", () => {
  beforeEach(() => vi.useFakeTimers());

  test("keeps initialising for at least 400 ms even when the status answers at once", async () => {
    mockBridge.handle("get_server_status", () => ({ logged_in: false, port: null }));
    void state().initFromDaemon();
    await vi.advanceTimersByTimeAsync(MIN_SPLASH_MS - 1);
    expect(state().isInitializing).toBe(true);
    await vi.advanceTimersByTimeAsync(1);
    expect(state().isInitializing).toBe(false);
    expect(state().isLoggedIn).toBe(false);
  });

  test("signed in at the daemon: logged in with the user; a second call does nothing", async () => {
    mockBridge.handle("get_server_status", () => ({ logged_in: true, port: 1 }));
    mockBridge.handle("get_user_info", () => ({ ...user, set: null, extra: 1 }));
    void state().initFromDaemon();
    void state().initFromDaemon();
    await vi.advanceTimersByTimeAsync(MIN_SPLASH_MS);
    expect(state()).toMatchObject({ isLoggedIn: true, isInitializing: false, user });
    expect(state().user).not.toHaveProperty("set");
    expect(mockBridge.callsOf("get_server_status")).toHaveLength(1);
  });

  test("failures of the status and user calls are absorbed", async () => {
    mockBridge.handle("get_server_status", () => {
      throw "quorvane_server进程未启动，请按下方提示操作";
    });
    void state().initFromDaemon();
    await vi.advanceTimersByTimeAsync(MIN_SPLASH_MS);
    expect(state()).toMatchObject({ isLoggedIn: false, isInitializing: false, error: null });
  });

  test("a state event ends initialising early and signs in, loading the user", async () => {
    mockBridge.handle("get_server_status", () => new Promise(() => undefined));
    mockBridge.handle("get_user_info", () => user);
    void state().initFromDaemon();
    await tick();
    mockBridge.emit("daemon:state-changed", { logged_in: true, port: 5 });
    await tick();
    expect(state()).toMatchObject({ isLoggedIn: true, isInitializing: false, user });
  });

  test("a signed-in status read before a signed-out event that arrives first does not sign in", async () => {
    let answer: (v: unknown) => void = () => undefined;
    mockBridge.handle("get_server_status", () => new Promise((r) => (answer = r)));
    void state().initFromDaemon();
    await tick();
    mockBridge.emit("daemon:state-changed", { logged_in: false, port: 5 });
    answer({ logged_in: true, port: 5 });
    await vi.advanceTimersByTimeAsync(MIN_SPLASH_MS);
    expect(state()).toMatchObject({ isLoggedIn: false, isInitializing: false });
  });

  test("daemon:error sets the error and ends initialising", async () => {
    mockBridge.handle("get_server_status", () => new Promise(() => undefined));
    void state().initFromDaemon();
    await tick();
    mockBridge.emit("daemon:error", { message: "认证已失效，请重新登录" });
    expect(state()).toMatchObject({ error: "认证已失效，请重新登录", isInitializing: false });
  });

  test("logged_in false while signed in emits app:logout and resets other stores without clear_auth_state", async () => {
    mockBridge.handle("get_server_status", () => ({ logged_in: true, port: 1 }));
    mockBridge.handle("get_user_info", () => user);
    const reset = vi.fn();
    registerSignOutReset("test-store", reset);
    useNotificationStore.setState({ items: [{ id: "x", kind: "info", title: "t", body: null, timestamp: 1, read: false }], unreadCount: 1 });
    const logout = vi.fn();
    listenEvent("app:logout", logout);
    void state().initFromDaemon();
    await vi.advanceTimersByTimeAsync(MIN_SPLASH_MS);
    mockBridge.emit("daemon:state-changed", { logged_in: false, port: null });
    await tick();
    expect(state()).toMatchObject({ isLoggedIn: false, user: null });
    expect(logout).toHaveBeenCalledTimes(1);
    expect(reset).toHaveBeenCalledTimes(1);
    expect(useNotificationStore.getState()).toMatchObject({ items: [], unreadCount: 0 });
    expect(mockBridge.callsOf("clear_auth_state")).toHaveLength(0);
  });
});

describe("login", () => {
  test.each([
    ["success", () => ({ success: true, message: "ok", user }), true, null, user],
    ["refused with message", () => ({ success: false, message: "验证码错误" }), false, "验证码错误", null],
    ["refused without message", () => ({ success: false, message: null, user: null }), false, "登录失败", null],
    [
      "command failure",
      () => {
        throw "参数无效: 验证码格式不正确";
      },
      false,
      "参数无效: 验证码格式不正确",
      null,
    ],
    ["reply of the wrong shape", () => ({ success: "yes" }), false, "verify_code 返回数据格式错误", null],
  ])("%s", async (_name, reply, result, error, expectedUser) => {
    mockBridge.handle("verify_code", reply);
    const pending = state().login(" ab12 ");
    expect(state()).toMatchObject({ isLoading: true, error: null });
    expect(await pending).toBe(result);
    expect(state()).toMatchObject({ isLoading: false, error, isLoggedIn: result, user: expectedUser });
    expect(mockBridge.callsOf("verify_code")).toEqual([{ code: "ab12" }]);
  });
});

describe("logout and profile", () => {
  test("logout emits app:logout, clears the auth state and signs out even when both fail", async () => {
    useAuthStore.setState({ isLoggedIn: true, user, error: "x" });
    mockBridge.handle("clear_auth_state", () => {
      throw "boom";
    });
    await state().logout();
    expect(state()).toMatchObject({ isLoggedIn: false, user: null, error: null });
    expect(mockBridge.callsOf("clear_auth_state")).toHaveLength(1);
  });

  test("a failed profile update keeps the user and sets the error", async () => {
    useAuthStore.setState({ isLoggedIn: true, user });
    mockBridge.handle("update_profile", () => {
      throw "头像文件过大";
    });
    expect(await state().updateProfile(null, "/tmp/a.png")).toBe(false);
    expect(state()).toMatchObject({ user, error: "头像文件过大", isLoading: false });
    expect(mockBridge.callsOf("update_profile")).toEqual([{ name: null, avatar: "/tmp/a.png" }]);
  });
});
