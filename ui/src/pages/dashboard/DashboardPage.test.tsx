import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { MemoryRouter, Route, Routes, useLocation } from "react-router-dom";
import { mockBridge, type DashboardData, type Notification } from "../../bridge";
import { installRecordsWorld } from "../../test/recordsWorld";
import { useAuthStore } from "../../stores/auth";
import { useDashboardStore } from "../../stores/dashboard";
import { useNotificationStore } from "../../stores/notifications";
import { runSignOutResets } from "../../stores/resets";
import DashboardPage from "./DashboardPage";

const flush = () => act(() => new Promise((r) => setTimeout(r, 0)));
const settle = async () => {
  for (let i = 0; i < 4; i++) await flush();
};

function Where() {
  const location = useLocation();
  const state = location.state as { highlightAccount?: string } | null;
  return <div>{`at ${location.pathname} ${state?.highlightAccount ?? ""}`}</div>;
}

function show() {
  return render(
    <MemoryRouter initialEntries={["/dashboard"]}>
      <Routes>
        <Route path="/dashboard" element={<DashboardPage />} />
        <Route path="*" element={<Where />} />
      </Routes>
    </MemoryRouter>,
  );
}

const zero = { read_num: 0, comment_num: 0, share_num: 0, collect_num: 0, like_num: 0 };
const dash = (fields: Partial<DashboardData> = {}): DashboardData => ({
  article_data: { count: 12, published: 3, new_week: 2, pub_week: 1 },
  account_data: { count: 4, logged: 3, plat_count: 2 },
  publish_data: { count: 4, success: 3, part_success: 0, failed: 1 },
  record_data: zero,
  ...fields,
});

function world(d: DashboardData = dash()) {
  mockBridge.handleAll({
    get_dashboard: () => d,
    get_overview: () => ({ record_data: zero, chart_data: [] }),
    get_publish_records: () => ({ list: [], pager: null }),
    get_article: () => ({ publish_data: { title: "标题" } }),
    get_notifications: () => [],
    clear_all_notifications: () => null,
  });
}

const figure = (name: string) => screen.getByRole("group", { name }).querySelector("strong")?.textContent;

beforeAll(async () => {
  await import("../../components/line-chart/LineChart");
});

beforeEach(() => {
  useDashboardStore.getState().reset();
  useAuthStore.setState({ user: { id: 1, name: "ann", avatar: "", created_at: "", updated_at: "", open_id: "", secure: { openID: "", logged: true } } });
});

describe("dashboard page", () => {
  it("asks for the three at once and shows the figures, the rate and the cards", async () => {
    world();
    show();
    await settle();
    expect(mockBridge.callsOf("get_publish_records")).toEqual([{ status: null, recordType: null, size: 5, current: 1 }]);
    expect(screen.getByRole("heading", { level: 1 }).textContent).toMatch(/^(早上好|中午好|下午好|晚上好)，ann$/);
    expect(screen.getByText("本周新增 2 篇 · 发布 4 次 · 成功率 75%")).toBeTruthy();
    expect(["内容总数", "本周新增", "发布次数", "成功发布"].map(figure)).toEqual(["12", "2", "4", "3"]);
    const publish = screen.getByRole("region", { name: "发布状态" });
    expect(within(publish).getByText("75%")).toBeTruthy();
    expect(within(publish).getByText("发布成功率 · 共 4 次")).toBeTruthy();
    const bar = within(publish).getByRole("img");
    expect(bar.getAttribute("aria-label")).toBe("成功 75%，部分成功 0%，失败 25%");
    expect([...bar.children].map((c) => (c as HTMLElement).style.width)).toEqual(["75%", "25%"]);
    const accounts = screen.getByRole("region", { name: "账号状态" });
    expect(within(accounts).getByText("3 / 4")).toBeTruthy();
    expect(within(accounts).getByRole("img", { name: "已登录 75%" }).querySelector("circle:last-of-type")?.getAttribute("class")).toMatch(/ringWarning/);
    expect(within(accounts).getByText("未登录账号")).toBeTruthy();
    expect(screen.queryByRole("region", { name: "近7日趋势" })).toBeNull();
    expect(screen.getByText("暂无发布记录")).toBeTruthy();
    expect(screen.getByText("暂无动态")).toBeTruthy();
    fireEvent.click(publish);
    await flush();
    expect(screen.getByText("at /publish")).toBeTruthy();
  });

  it("invites to publish and to add accounts when there are none, with a 0 % greeting", async () => {
    world(dash({ publish_data: { count: 0, success: 0, part_success: 0, failed: 0 }, account_data: { count: 0, logged: 0, plat_count: 0 } }));
    show();
    await settle();
    expect(screen.getByText("还没有发布记录")).toBeTruthy();
    expect(screen.getByText("本周新增 2 篇 · 发布 0 次 · 成功率 0%")).toBeTruthy();
    expect(screen.getByText("还没有添加账号")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "添加账号" }));
    await flush();
    expect(screen.getByText("at /accounts/manage")).toBeTruthy();
  });

  it("shows a failing dashboard as a banner; a failing overview only leaves the chart out", async () => {
    world();
    mockBridge.handle("get_dashboard", () => {
      throw "quorvane_server进程未启动，请按下方提示操作";
    });
    mockBridge.handle("get_overview", () => {
      throw "请求失败: refused";
    });
    show();
    await settle();
    expect(screen.getAllByRole("alert").map((a) => a.textContent)).toEqual(["quorvane_server进程未启动，请按下方提示操作"]);
    expect(screen.queryByRole("region", { name: "近7日趋势" })).toBeNull();
    expect(figure("发布次数")).toBe("—");
  });

  it("draws the week's trend of the chosen counter", async () => {
    world();
    mockBridge.handle("get_overview", () => ({
      record_data: zero,
      chart_data: [
        { ...zero, date: "6-1", read_num: 10, like_num: 1 },
        { ...zero, date: "6-2", read_num: 20, like_num: 2 },
      ],
    }));
    show();
    await settle();
    const trend = screen.getByRole("region", { name: "近7日趋势" });
    const chart = await within(trend).findByRole("figure", { name: "近7日趋势" });
    expect(chart.textContent).toContain("6-1");
    expect(chart.querySelectorAll(".recharts-line").length).toBe(1);
    const yTicks = () => [...within(trend).getByRole("figure").querySelectorAll(".recharts-yAxis-tick-labels .recharts-cartesian-axis-tick-value")].map((t) => t.textContent);
    expect(yTicks()).toContain("20");
    fireEvent.click(within(trend).getByRole("button", { name: "点赞" }));
    expect(within(trend).getByRole("button", { name: "点赞" }).getAttribute("aria-pressed")).toBe("true");
    expect(yTicks()).toContain("2");
    expect(yTicks()).not.toContain("20");
  });

  it("lists the recent records with their titles, and opens one", async () => {
    installRecordsWorld(mockBridge);
    mockBridge.handleAll({
      get_article: (a) => {
        if (a.id === 1) throw "文章不存在";
        return { publish_data: { title: "写作清单" } };
      },
      get_notifications: () => [],
    });
    show();
    await settle();
    const recent = screen.getByRole("region", { name: "最近发布" });
    const items = within(recent).getAllByRole("listitem").map((l) => l.textContent);
    expect(items[0]).toMatch(/^写作清单文章 · .+ · 用时 1m30s部分成功$/);
    expect(items[1]).toMatch(/^文章 #1文章 · .+ · 用时 0m45s全部成功$/);
    expect(mockBridge.callsOf("get_article")).toEqual([{ id: 2 }, { id: 1 }]);
    fireEvent.click(within(recent).getByText("写作清单"));
    await flush();
    expect(screen.getByText("at /publish/2")).toBeTruthy();
  });

  it("shows three notifications, up to eight after 查看更多, and a logout one leads to its account", async () => {
    world();
    const items: Notification[] = Array.from({ length: 10 }, (_, i) => ({
      id: `n${i}`,
      kind: "info",
      title: `标题${i}`,
      body: i === 1 ? null : `正文${i}`,
      timestamp: Date.now() - i * 60_000,
      read: false,
      ...(i === 0 ? { event_type: "logout", data: '{"name":"知乎写作者"}' } : {}),
    }));
    mockBridge.handle("get_notifications", () => items);
    useNotificationStore.setState({ items, unreadCount: 10 });
    show();
    await settle();
    const activity = screen.getByRole("region", { name: "最近动态" });
    expect(within(activity).getAllByRole("listitem").map((l) => l.firstElementChild?.firstElementChild?.textContent)).toEqual([
      "正文0",
      "标题1",
      "正文2",
    ]);
    fireEvent.click(within(activity).getByRole("button", { name: "查看更多" }));
    expect(within(activity).getAllByRole("listitem")).toHaveLength(8);
    expect(within(activity).queryByRole("button", { name: "查看更多" })).toBeNull();
    fireEvent.click(within(activity).getByRole("button", { name: "查看" }));
    await flush();
    expect(screen.getByText("at /accounts/manage 知乎写作者")).toBeTruthy();
  });

  it("refresh asks again and reloads the notifications; 全部清除 empties them", async () => {
    world();
    mockBridge.handle("get_notifications", () => [{ id: "a", kind: "info", title: "t", body: "新动态", timestamp: Date.now(), read: false }]);
    show();
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "刷新" }));
    await settle();
    expect(mockBridge.callsOf("get_dashboard")).toHaveLength(2);
    expect(mockBridge.callsOf("get_overview")).toHaveLength(2);
    expect(mockBridge.callsOf("get_publish_records")).toHaveLength(2);
    expect(screen.getByText("新动态")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "全部清除" }));
    await flush();
    expect(mockBridge.callsOf("clear_all_notifications")).toHaveLength(1);
    expect(screen.getByText("暂无动态")).toBeTruthy();
  });

  // The content library and the publish window live in other windows; the shown figures follow them.
  it.each([
    ["content:created", { type: "article" }],
    ["content:updated", { id: 3, type: "article" }],
    ["content:deleted", { id: 3 }],
    ["publish:finished", { taskId: "t", data: null }],
  ] as const)("reads the figures again on %s while shown, and not once gone", async (event, payload) => {
    let count = 12;
    world();
    mockBridge.handle("get_dashboard", () => dash({ article_data: { count, published: 3, new_week: 2, pub_week: 1 } }));
    const shown = show();
    await settle();
    count = 13;
    act(() => mockBridge.emit(event, payload));
    await settle();
    expect(figure("内容总数")).toBe("13");
    shown.unmount();
    act(() => mockBridge.emit(event, payload));
    await settle();
    expect(mockBridge.callsOf("get_dashboard")).toHaveLength(2);
  });

  it("keeps the answer of the latest load when an earlier one answers after it", async () => {
    const answers: ((v: unknown) => void)[] = [];
    world();
    mockBridge.handle("get_dashboard", () => new Promise((r) => answers.push(r)));
    const first = useDashboardStore.getState().load();
    const second = useDashboardStore.getState().load();
    answers[1](dash({ publish_data: { count: 9, success: 9, part_success: 0, failed: 0 } }));
    answers[0](dash());
    await Promise.all([first, second]);
    expect(useDashboardStore.getState().dashboard?.publish_data.count).toBe(9);
    expect(useDashboardStore.getState().dashboardLoading).toBe(false);
  });

  it("is emptied by a sign-out, and answers of the old session are dropped", async () => {
    let answer: (v: unknown) => void = () => undefined;
    world();
    mockBridge.handle("get_dashboard", () => new Promise((r) => (answer = r)));
    const loading = useDashboardStore.getState().load();
    runSignOutResets();
    answer(dash());
    await loading;
    expect(useDashboardStore.getState().dashboard).toBeNull();
    expect(useDashboardStore.getState().recent).toEqual([]);
  });
});
