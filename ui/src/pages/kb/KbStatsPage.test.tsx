import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { mockBridge } from "../../bridge";
import type { StatsSummary } from "../../kb/schemas";
import { resetKbStatusStore, useKbStatusStore } from "../../kb/status";
import KbStatsPage from "./KbStatsPage";
import { averageLatency, costTone, failureRate } from "./stats";

const summary = (over: Partial<StatsSummary> = {}): StatsSummary => ({
  total: 4,
  failed_total: 1,
  cost_usd: 0.5,
  total_tokens: 12345,
  by_type: [
    { type: "title", count: 1, prompt_tokens: 1, completion_tokens: 1, total_tokens: 2, cost_usd: 0.1, avg_latency_ms: 100, failed_count: 0 },
    { type: "summary", count: 3, prompt_tokens: 1, completion_tokens: 1, total_tokens: 2, cost_usd: 0.4, avg_latency_ms: 200, failed_count: 1 },
  ],
  ...over,
});

const record = (i: number, over: Record<string, unknown> = {}) => ({
  id: `g${i}`,
  type: "summary",
  prompt_tokens: 10,
  completion_tokens: 5,
  total_tokens: 15,
  cost_usd: 0.0012,
  latency_ms: 321,
  status: "ok",
  created_at: "2026-01-01T00:00:00Z",
  topic: `主题${i}`,
  ...over,
});

function serve(total: number, list = [record(1)], sum = summary()) {
  mockBridge.handleAll({
    kb_generation_stats: () => sum,
    kb_list_generations: (a) => {
      const q = a.query as { current: number; size: number };
      return { total, list, page: { total, size: q.size, current: q.current } };
    },
  });
}

beforeEach(() => resetKbStatusStore());

describe("stats figures", () => {
  test.each([
    [100, 5, "5.0%", "emerald"],
    [1000, 51, "5.1%", "rose"],
    [0, 0, "0.0%", "emerald"],
  ])("failure rate %d/%d", (total, failed, text, tone) => {
    expect(failureRate(summary({ total, failed_total: failed }))).toEqual({ text, tone });
  });

  test.each([
    [0.0999, "emerald"],
    [0.1, "amber"],
    [0.999, "amber"],
    [1, "rose"],
  ])("cost %d is %s", (cost, tone) => expect(costTone(cost)).toBe(tone));

  test("average latency is weighted by count", () => {
    expect(averageLatency(summary())).toBe("175 ms");
    expect(averageLatency(summary({ total: 0, by_type: [] }))).toBe("0 ms");
  });
});

describe("KbStatsPage", () => {
  test("cards, ring slices and table from one load of the last 7 days", async () => {
    serve(1);
    const { container } = render(<KbStatsPage />);
    expect(await screen.findByText("175 ms")).toBeTruthy();
    expect(within(screen.getByRole("region", { name: "失败率" })).getByText("25.0%").dataset.tone).toBe("rose");
    expect(within(screen.getByRole("region", { name: "累计成本 USD" })).getByText("$0.5000").dataset.tone).toBe("amber");
    expect(screen.getByText("12,345 tokens")).toBeTruthy();
    const slices = container.querySelectorAll(".recharts-pie-sector path");
    expect([...slices].map((p) => p.getAttribute("fill"))).toEqual(["#60a5fa", "#fbbf24"]);
    fireEvent.mouseEnter(container.querySelectorAll(".recharts-pie-sector")[1]);
    await waitFor(() => expect(container.textContent).toContain("写摘要 3 次 · $0.4000"));
    expect(mockBridge.callsOf("kb_generation_stats")).toEqual([{ query: { since: "604800" } }]);
    expect(mockBridge.callsOf("kb_list_generations")).toEqual([{ query: { since: "604800", current: 1, size: 10 } }]);
  });

  test("an empty history shows its placeholders and no paging", async () => {
    serve(0, [], summary({ total: 0, failed_total: 0, cost_usd: 0, total_tokens: 0, by_type: [] }));
    render(<KbStatsPage />);
    expect(await screen.findByText("没有匹配的记录")).toBeTruthy();
    expect(screen.getAllByText("暂无数据")).toHaveLength(2);
    expect(screen.getByText("$0.0000")).toBeTruthy();
    expect(screen.queryByRole("navigation", { name: "分页" })).toBeNull();
  });

  test.each([
    [10, false],
    [11, true],
  ])("%d records: paging %s", async (total, shown) => {
    serve(total);
    render(<KbStatsPage />);
    await screen.findByText("主题1");
    expect(!!screen.queryByRole("navigation", { name: "分页" })).toBe(shown);
    if (shown) expect(screen.getByText("共 11 条，第 1 / 2 页")).toBeTruthy();
  });

  test("a filter change on page 3 returns to page 1 with one load; 全部 sends no since", async () => {
    const user = userEvent.setup();
    serve(35);
    render(<KbStatsPage />);
    await screen.findByText("共 35 条，第 1 / 4 页");
    await user.click(screen.getByRole("button", { name: "下一页" }));
    await user.click(await screen.findByRole("button", { name: "下一页" }));
    await screen.findByText("共 35 条，第 3 / 4 页");
    await user.selectOptions(screen.getByLabelText("状态筛选"), "failed");
    await screen.findByText("共 35 条，第 1 / 4 页");
    await user.click(screen.getByRole("tab", { name: "全部" }));
    await waitFor(() => expect(mockBridge.callsOf("kb_list_generations")).toHaveLength(5));
    const queries = mockBridge.callsOf("kb_list_generations").map((c) => c.query);
    expect(queries.slice(3)).toEqual([
      { since: "604800", status: "failed", current: 1, size: 10 },
      { status: "failed", current: 1, size: 10 },
    ]);
  });

  test("a failed load toasts and keeps what was shown", async () => {
    const user = userEvent.setup();
    serve(1);
    render(<KbStatsPage />);
    await screen.findByText("主题1");
    mockBridge.handle("kb_generation_stats", () => {
      throw "down";
    });
    await user.click(screen.getByRole("tab", { name: "全部" }));
    await waitFor(() => expect(useKbStatusStore.getState().lastError?.message).toBe("加载统计失败：down"));
    expect(screen.getByText("主题1")).toBeTruthy();
  });

  test("a superseded load that fails says nothing", async () => {
    const user = userEvent.setup();
    serve(1);
    render(<KbStatsPage />);
    await screen.findByText("主题1");
    let refuse: (why: string) => void = () => undefined;
    mockBridge.handle("kb_generation_stats", () => new Promise((_, reject) => (refuse = reject)));
    await user.click(screen.getByRole("tab", { name: "全部" }));
    await waitFor(() => expect(mockBridge.callsOf("kb_generation_stats")).toHaveLength(2));
    const first = refuse;
    mockBridge.handle("kb_generation_stats", () => summary());
    await user.selectOptions(screen.getByLabelText("状态筛选"), "failed");
    await waitFor(() => expect(mockBridge.callsOf("kb_generation_stats")).toHaveLength(3));
    await act(async () => first("down"));
    await screen.findByText("主题1");
    expect(useKbStatusStore.getState().lastError).toBeNull();
  });

  test.each([
    [4012, "quota", "账户余额不足，请充值后重试", "code 4012 · quota"],
    [7, "", "操作失败（7）", "code 7 · 无详细信息"],
  ])("the drawer of a failed record with code %d", async (code, message, shown, line) => {
    const user = userEvent.setup();
    serve(1, [record(1, { status: "failed", error_code: code, error_message: message })]);
    render(<KbStatsPage />);
    await user.click(await screen.findByText("主题1"));
    const drawer = screen.getByRole("dialog", { name: "生成记录" });
    expect(within(drawer).getByText(shown)).toBeTruthy();
    expect(within(drawer).getByText(line)).toBeTruthy();
    expect(within(drawer).getByText("$0.001200")).toBeTruthy();
    await user.click(within(drawer).getByRole("button", { name: "关闭" }));
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});
