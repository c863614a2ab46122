import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { MemoryRouter, Route, Routes } from "react-router-dom";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { mockBridge, type Account } from "../../bridge";
import { initialAccountState, useAccountStore } from "../../stores/accounts";
import { initialCategoryState, useCategoryStore } from "../../stores/categories";
import { initialPlatformState, usePlatformStore } from "../../stores/platforms";
import { initialProxyState, useProxyStore } from "../../stores/proxy";
import { useNotificationStore } from "../../stores/notifications";
import { NotificationBell } from "../../frame/NotificationBell";
import AccountsPage from "./AccountsPage";

const platforms = [
  { id: 1, name: "微信公众号", plat_type: "wechat", status: 2, article: true },
  { id: 2, name: "YouTube", plat_type: "x", status: 2, video: true },
  { id: 3, name: "开发中", status: 1 },
];

async function show(accounts: Account[], extra: Record<string, (a: Record<string, unknown>) => unknown> = {}) {
  mockBridge.handleAll({
    get_platforms: () => platforms,
    get_accounts: () => accounts,
    get_categories: () => [{ id: 1, name: "主力" }],
    get_proxies: () => [
      { id: 5, scheme: "http", host: "p.example", port: 8080, username: "u s", password: "p@w", delay: 12 },
      { id: 6, scheme: "socks5", host: "q", port: 1 },
    ],
    set_account_remark: () => null,
    set_account_sort: () => null,
    delete_account: () => null,
    login_account: () => null,
    ...extra,
  });
  render(
    <MemoryRouter>
      <AccountsPage />
    </MemoryRouter>,
  );
  await act(async () => undefined);
}

const cardNames = () => screen.getAllByRole("article").map((a) => a.getAttribute("aria-label"));

describe("accounts page", () => {
  beforeEach(() => {
    useAccountStore.setState(initialAccountState);
    useCategoryStore.setState(initialCategoryState);
    usePlatformStore.setState(initialPlatformState);
    useProxyStore.setState(initialProxyState);
  });

  it("counts, filters by counter and category, and lists larger order values first", async () => {
    await show([
      { id: 1, name: "甲", sort: 1, login: true, platform_id: 1, categories: [{ id: 1, name: "主力" }] },
      { id: 2, name: "乙", sort: 5, platform_id: 2, proxy_id: 5 },
      { id: 3, name: "丙", sort: 1, platform_id: 9 },
    ]);
    expect(cardNames()).toEqual(["乙", "甲", "丙"]);
    const statuses = screen.getByRole("group", { name: "状态筛选" });
    expect(within(statuses).getAllByRole("button").map((b) => b.textContent)).toEqual(["3总数", "1在线", "2离线", "1代理", "0指纹"]);
    fireEvent.click(within(statuses).getByRole("button", { name: /离线/ }));
    expect(cardNames()).toEqual(["乙", "丙"]);
    fireEvent.click(within(statuses).getByRole("button", { name: /离线/ }));
    expect(cardNames()).toHaveLength(3);
    fireEvent.click(within(screen.getByRole("group", { name: "发布类型筛选" })).getByRole("button", { name: /视频/ }));
    expect(cardNames()).toEqual(["乙"]);
    fireEvent.click(within(screen.getByRole("group", { name: "发布类型筛选" })).getByRole("button", { name: /视频/ }));
    fireEvent.click(within(screen.getByRole("group", { name: "分类筛选" })).getByRole("button", { name: "主力" }));
    expect(cardNames()).toEqual(["甲"]);
    expect(screen.getByRole("button", { name: "批量添加账号" })).toBeTruthy();
    // The bound proxy's chip names the pool entry.
    fireEvent.click(within(screen.getByRole("group", { name: "分类筛选" })).getByRole("button", { name: "未分类" }));
    expect(within(screen.getByRole("article", { name: "乙" })).getByText("http·p.example")).toBeTruthy();
    fireEvent.change(screen.getByRole("textbox", { name: "搜索账号" }), { target: { value: "无此" } });
    expect(screen.getByText("无匹配账号")).toBeTruthy();
  });

  it("sends a remark or an order value only when it changed", async () => {
    await show([{ id: 4, name: "丁", sort: 3, remark: "" }]);
    fireEvent.click(screen.getByRole("button", { name: "+ 添加备注" }));
    fireEvent.change(screen.getByRole("textbox", { name: "备注" }), { target: { value: "   " } });
    fireEvent.blur(screen.getByRole("textbox", { name: "备注" }));
    expect(mockBridge.callsOf("set_account_remark")).toHaveLength(0);
    fireEvent.click(screen.getByRole("button", { name: "+ 添加备注" }));
    fireEvent.change(screen.getByRole("textbox", { name: "备注" }), { target: { value: " 主号 " } });
    fireEvent.keyDown(screen.getByRole("textbox", { name: "备注" }), { key: "Enter" });
    await act(async () => undefined);
    expect(mockBridge.callsOf("set_account_remark")).toEqual([{ aid: 4, remark: "主号" }]);

    fireEvent.click(screen.getByRole("button", { name: "3" }));
    fireEvent.change(screen.getByRole("spinbutton", { name: "排序值" }), { target: { value: "3.2" } });
    fireEvent.keyDown(screen.getByRole("spinbutton", { name: "排序值" }), { key: "Enter" });
    expect(mockBridge.callsOf("set_account_sort")).toHaveLength(0);
    fireEvent.click(screen.getByRole("button", { name: "3" }));
    fireEvent.change(screen.getByRole("spinbutton", { name: "排序值" }), { target: { value: "123.6" } });
    fireEvent.keyDown(screen.getByRole("spinbutton", { name: "排序值" }), { key: "Escape" });
    expect(mockBridge.callsOf("set_account_sort")).toHaveLength(0);
    fireEvent.click(screen.getByRole("button", { name: "3" }));
    fireEvent.change(screen.getByRole("spinbutton", { name: "排序值" }), { target: { value: "123.6" } });
    fireEvent.keyDown(screen.getByRole("spinbutton", { name: "排序值" }), { key: "Enter" });
    await act(async () => undefined);
    expect(mockBridge.callsOf("set_account_sort")).toEqual([{ aid: 4, sort: 124 }]);
  });

  it("deletes after a confirmation that lapses in 3 s, and logs an account in again without proxy", async () => {
    await show([{ id: 4, name: "丁", platform_id: 1, login: false }]);
    vi.useFakeTimers();
    const card = screen.getByRole("article", { name: "丁" });
    fireEvent.click(within(card).getByRole("button", { name: "删除" }));
    await act(() => vi.advanceTimersByTimeAsync(3000));
    expect(within(card).queryByText("删除?")).toBeNull();
    fireEvent.click(within(card).getByRole("button", { name: "删除" }));
    fireEvent.click(within(card).getByRole("button", { name: "确认" }));
    fireEvent.click(within(card).getByRole("button", { name: "重新登录" }));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(mockBridge.callsOf("delete_account")).toEqual([{ aid: 4 }]);
    expect(mockBridge.callsOf("login_account")).toEqual([{ platformId: 1, aid: 4 }]);
  });

  it("adds an account with a pool or a typed proxy", async () => {
    await show([]);
    expect(screen.getByText("暂无账号")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "添加账号" }));
    const dialog = screen.getByRole("dialog");
    expect(within(dialog).getAllByRole("option").map((o) => o.textContent)).toEqual(["微信公众号", "YouTube"]);
    const confirm = within(dialog).getByRole("button", { name: "确认登录" });
    expect(confirm.hasAttribute("disabled")).toBe(true);
    fireEvent.click(within(dialog).getByRole("option", { name: "微信公众号" }));
    fireEvent.click(within(dialog).getByRole("radio", { name: "手动输入" }));
    fireEvent.change(within(dialog).getByRole("textbox", { name: "代理地址" }), { target: { value: "http://h:80" } });
    expect(within(dialog).getByText("格式不正确，示例：http://user:pass@127.0.0.1:8080")).toBeTruthy();
    expect(confirm.hasAttribute("disabled")).toBe(true);
    fireEvent.click(within(dialog).getByRole("radio", { name: "代理池" }));
    await act(async () => undefined);
    expect((within(dialog).getByRole("combobox", { name: "代理池" }) as HTMLSelectElement).selectedOptions[0].textContent).toBe(
      "http://u s@p.example:8080 (12ms)",
    );
    fireEvent.click(confirm);
    await act(async () => undefined);
    expect(mockBridge.callsOf("login_account")).toEqual([{ platformId: 1, proxy: "http://u%20s:p%40w@p.example:8080" }]);
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("keeps an OAuth failure in the dialog", async () => {
    await show([], {
      x_auth_url: () => null,
      oauth_auth_res: () => ({ authing: false, error: "授权被拒绝" }),
    });
    fireEvent.click(screen.getByRole("button", { name: "添加账号" }));
    const dialog = screen.getByRole("dialog");
    fireEvent.click(within(dialog).getByRole("option", { name: "YouTube" }));
    expect(within(dialog).getByText(/采用 OAuth 授权/).textContent).toBe(
      "X 采用 OAuth 授权(需设置代理)：确认后将打开浏览器完成授权，授权完成后自动返回（最长 5 分钟）",
    );
    fireEvent.click(within(dialog).getByRole("button", { name: "确认登录" }));
    await act(async () => undefined);
    expect(within(screen.getByRole("dialog")).getByText("Error: 授权被拒绝")).toBeTruthy();
    expect(mockBridge.callsOf("x_auth_url")).toEqual([{}]);
  });

  it("binds a pool proxy, preselecting the bound one, and unbinds it", async () => {
    await show([{ id: 4, name: "丁", proxy_id: 6 }], { bind_proxy: () => null, unbind_proxy: () => null });
    fireEvent.click(within(screen.getByRole("article", { name: "丁" })).getByRole("button", { name: /socks5·q/ }));
    await act(async () => undefined);
    const dialog = screen.getByRole("dialog");
    expect(within(dialog).getByText("为「丁」选择代理节点")).toBeTruthy();
    expect((within(dialog).getByRole("radio", { name: "socks5://q:1" }) as HTMLInputElement).checked).toBe(true);
    expect(within(dialog).queryByText(/p@w/)).toBeNull();
    fireEvent.click(within(dialog).getByRole("radio", { name: "http://u s@p.example:8080 (12ms)" }));
    fireEvent.click(within(dialog).getByRole("button", { name: "确定绑定" }));
    await act(async () => undefined);
    expect(mockBridge.callsOf("bind_proxy")).toEqual([{ accountId: 4, proxyId: 5 }]);
    expect(screen.queryByRole("dialog")).toBeNull();
    fireEvent.click(within(screen.getByRole("article", { name: "丁" })).getByRole("button", { name: /socks5·q/ }));
    await act(async () => undefined);
    fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "解除绑定" }));
    await act(async () => undefined);
    expect(mockBridge.callsOf("unbind_proxy")).toEqual([{ aid: 4 }]);
  });

  it("pulses the account named by the bell for 4 s", async () => {
    mockBridge.handleAll({ get_platforms: () => [], get_accounts: () => [{ id: 1, name: "甲" }, { id: 2, name: "乙" }], get_categories: () => [] });
    vi.useFakeTimers();
    render(
      <MemoryRouter initialEntries={[{ pathname: "/accounts/manage", state: { highlightAccount: "乙" } }]}>
        <Routes>
          <Route path="/accounts/manage" element={<AccountsPage />} />
        </Routes>
      </MemoryRouter>,
    );
    await act(() => vi.advanceTimersByTimeAsync(0));
    const pulsing = () => screen.getAllByRole("article").filter((a) => a.className.includes("pulse")).map((a) => a.getAttribute("aria-label"));
    expect(pulsing()).toEqual(["乙"]);
    await act(() => vi.advanceTimersByTimeAsync(3999));
    expect(pulsing()).toEqual(["乙"]);
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(pulsing()).toEqual([]);
  });

  it("follows a logout the daemon reports, and reads again when the bell's 查看 lands on the open page", async () => {
    const daemon = { accounts: [{ id: 1, name: "甲", login: true, platform_id: 1 }] as Account[] };
    mockBridge.handleAll({
      get_platforms: () => platforms,
      get_accounts: () => daemon.accounts,
      get_categories: () => [],
      mark_notification_read: () => null,
      mark_all_read: () => null,
    });
    render(
      <MemoryRouter initialEntries={["/accounts/manage"]}>
        <Routes>
          <Route
            path="/accounts/manage"
            element={
              <>
                <AccountsPage />
                <NotificationBell />
              </>
            }
          />
        </Routes>
      </MemoryRouter>,
    );
    await act(async () => undefined);
    const online = () => within(screen.getByRole("group", { name: "状态筛选" })).getByRole("button", { name: /在线/ }).textContent;
    expect(screen.getByText("已登录")).toBeTruthy();
    expect(online()).toBe("1在线");

    const logout = (id: string, name: string) => ({
      id,
      kind: "warning",
      title: "平台账号登出",
      body: `${name} 已登出`,
      event_type: "logout",
      data: JSON.stringify({ name }),
      timestamp: Date.now(),
      read: false,
    });
    daemon.accounts = [{ id: 1, name: "甲", login: false, platform_id: 1 }];
    await act(async () => mockBridge.emit("notification:new", logout("n1", "甲")));
    expect(screen.queryByText("已登录")).toBeNull();
    expect(online()).toBe("0在线");

    // A change the page did not hear of: the bell's entry brings the page up to date.
    daemon.accounts = [{ id: 1, name: "甲", login: true, platform_id: 1 }];
    act(() => useNotificationStore.setState({ items: [logout("n2", "甲") as never], unreadCount: 1 }));
    fireEvent.click(screen.getByRole("button", { name: "1 条未读通知" }));
    fireEvent.click(screen.getByRole("button", { name: "查看" }));
    await act(async () => undefined);
    expect(screen.getByText("已登录")).toBeTruthy();
    expect(online()).toBe("1在线");
  });
});
