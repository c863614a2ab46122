import { act, fireEvent, render, screen } from "@testing-library/react";
import { vi } from "vitest";
import { mockBridge } from "../bridge";
import { MIN_SPLASH_MS, useAuthStore } from "../stores/auth";
import MainApp from "./MainApp";

const user = {
  id: 1,
  created_at: "2024-05-03T00:00:00Z",
  updated_at: "",
  name: "ann",
  avatar: "",
  open_id: "o1",
  secure: { openID: "o1", logged: true },
};

function world(loggedIn: boolean) {
  mockBridge.handleAll({
    get_server_status: () => ({ logged_in: loggedIn, port: 1 }),
    get_user_info: () => user,
    show_main_window: () => null,
    get_notifications: () => [],
    "plugin:app|version": () => "2.3.2",
    verify_code: () => ({ success: true, message: null, user }),
    clear_auth_state: () => null,
  });
}

async function settle() {
  await act(() => vi.advanceTimersByTimeAsync(MIN_SPLASH_MS + 1000));
}

describe("main window routes", () => {
  // Pages load on demand; having their modules loaded keeps the fake clock in charge.
  beforeAll(async () => {
    await Promise.all([
      import("../pages/kb/StudioGuidePage"),
      import("../pages/dashboard/DashboardPage"),
      import("../pages/settings/SettingsPage"),
      import("../pages/profile/ProfilePage"),
      import("../pages/accounts/AccountsPage"),
    ]);
  });
  beforeEach(() => vi.useFakeTimers());

  test("the splash shows first and asks for the window once", async () => {
    world(false);
    render(<MainApp />);
    expect(screen.getByRole("status", { name: "Quorvane" })).toBeTruthy();
    await settle();
    expect(mockBridge.callsOf("show_main_window")).toHaveLength(1);
    expect(screen.queryByRole("status", { name: "Quorvane" })).toBeNull();
  });

  test.each([false, true])(
    "signed in %s: the first page is laid out hidden under the splash and shown as the splash fades",
    async (loggedIn) => {
      world(loggedIn);
      render(<MainApp />);
      // The status call has answered; the splash's minimum time has not passed.
      await act(() => vi.advanceTimersByTimeAsync(MIN_SPLASH_MS / 2));
      const splash = screen.getByRole("status", { name: "Quorvane" });
      const page = loggedIn ? () => screen.queryByRole("navigation", { name: "导航" }) : () => screen.queryByRole("textbox", { name: "验证码" });
      expect(screen.getByText(loggedIn ? "内容总数" : "登录账号")).toBeTruthy();
      expect(page()).toBeNull();

      await act(() => vi.advanceTimersByTimeAsync(MIN_SPLASH_MS / 2 + 1));
      expect(page()).toBeTruthy();
      // The same element fades out, so its opacity change is a transition and not a new mount.
      expect(screen.getByRole("status", { name: "Quorvane" })).toBe(splash);
      await settle();
      expect(screen.queryByRole("status", { name: "Quorvane" })).toBeNull();
      expect(mockBridge.callsOf("show_main_window")).toHaveLength(1);
    },
  );

  test.each([
    [false, "/dashboard", "登录账号"],
    [false, "/settings", "登录账号"],
    [true, "/login", "内容总数"],
    [true, "/no/such/page", "内容总数"],
    [true, "/kb/studio", "AI 写作工具就在写作的地方："],
    [true, "/settings", "管理应用偏好、浏览器配置与数据"],
  ])("signed in %s at %s shows %s", async (loggedIn, path, text) => {
    world(loggedIn);
    render(<MainApp initialPath={path} />);
    await settle();
    expect(screen.getByText(text)).toBeTruthy();
  });

  test("signing in leads to the dashboard and the daemon reporting a logout leads back", async () => {
    world(false);
    render(<MainApp />);
    await settle();
    fireEvent.change(screen.getByLabelText("验证码"), { target: { value: "abc123" } });
    fireEvent.click(screen.getByRole("button", { name: "登录" }));
    await settle();
    expect(screen.getByText("内容总数")).toBeTruthy();
    expect(screen.getByRole("navigation", { name: "导航" })).toBeTruthy();
    act(() => mockBridge.emit("daemon:state-changed", { logged_in: false, port: null }));
    await settle();
    expect(screen.getByText("登录账号")).toBeTruthy();
    expect(useAuthStore.getState().isLoggedIn).toBe(false);
  });

  test("app:navigate moves the router", async () => {
    world(true);
    render(<MainApp />);
    await settle();
    act(() => mockBridge.emit("app:navigate", { path: "/settings" }));
    await settle();
    expect(screen.getByRole("heading", { name: "设置" })).toBeTruthy();
  });

  test("the rail toggles panels, keeps them open on navigation and closes them on a narrow window", async () => {
    world(true);
    render(<MainApp />);
    await settle();
    const accounts = screen.getByRole("button", { name: "账号库" });
    fireEvent.click(accounts);
    expect(accounts.getAttribute("aria-pressed")).toBe("true");
    fireEvent.click(screen.getByRole("button", { name: "账号管理" }));
    await settle();
    expect(accounts.getAttribute("aria-current")).toBe("page");
    expect(screen.getByRole("complementary", { name: "账号库" })).toBeTruthy();
    fireEvent.click(accounts);
    expect(screen.queryByRole("complementary", { name: "账号库" })).toBeNull();

    fireEvent.click(accounts);
    window.innerWidth = 700;
    fireEvent(window, new Event("resize"));
    await act(() => vi.advanceTimersByTimeAsync(99));
    expect(screen.getByRole("complementary", { name: "账号库" })).toBeTruthy();
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(screen.queryByRole("complementary", { name: "账号库" })).toBeNull();
    window.innerWidth = 1200;
    fireEvent(window, new Event("resize"));
    await act(() => vi.advanceTimersByTimeAsync(200));
    expect(screen.queryByRole("complementary", { name: "账号库" })).toBeNull();
  });
});
