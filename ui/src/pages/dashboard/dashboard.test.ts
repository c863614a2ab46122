import { describe, expect, it } from "vitest";
import type { DashboardData } from "../../bridge";
import { greetingLine, loggedOut, loggedPercent, publishShares, recordAge, ringTone, successRate, weekLine } from "./dashboard";

const zero = { read_num: 0, comment_num: 0, share_num: 0, collect_num: 0, like_num: 0 };
const data = (publish: Partial<DashboardData["publish_data"]>, new_week = 2): DashboardData => ({
  article_data: { count: 9, published: 1, new_week, pub_week: 0 },
  account_data: { count: 0, logged: 0, plat_count: 0 },
  publish_data: { count: 0, success: 0, part_success: 0, failed: 0, ...publish },
  record_data: zero,
});

describe("greeting", () => {
  it.each([
    [4, "晚上好"],
    [5, "早上好"],
    [11, "早上好"],
    [12, "中午好"],
    [13, "中午好"],
    [14, "下午好"],
    [17, "下午好"],
    [18, "晚上好"],
    [0, "晚上好"],
  ])("at %d o'clock", (hour, word) => {
    expect(greetingLine(hour, "ann")).toBe(`${word}，ann`);
  });

  it("calls a user without a name 用户", () => {
    expect(greetingLine(9, "")).toBe("早上好，用户");
    expect(greetingLine(9, undefined)).toBe("早上好，用户");
  });
});

describe("rates", () => {
  it("gives 0 % without publish tasks and rounds otherwise", () => {
    expect(weekLine(data({}))).toBe("本周新增 2 篇 · 发布 0 次 · 成功率 0%");
    expect(weekLine(data({ count: 4, success: 3, failed: 1 }))).toBe("本周新增 2 篇 · 发布 4 次 · 成功率 75%");
    expect(successRate({ count: 3, success: 2, part_success: 0, failed: 1 })).toBe(67);
  });

  it("splits the bar into the whole-percent shares of the three figures", () => {
    expect(publishShares({ count: 4, success: 3, part_success: 0, failed: 1 }).map((s) => [s.label, s.percent])).toEqual([
      ["成功", 75],
      ["部分成功", 0],
      ["失败", 25],
    ]);
  });

  it.each([
    [{ count: 5, logged: 4 }, 80, "success", 1],
    [{ count: 4, logged: 2 }, 50, "warning", 2],
    [{ count: 3, logged: 1 }, 33, "error", 2],
    [{ count: 0, logged: 0 }, 0, "error", 0],
  ])("logged in %j", (a, percent, tone, out) => {
    const accounts = { ...a, plat_count: 1 };
    expect(loggedPercent(accounts)).toBe(percent);
    expect(ringTone(loggedPercent(accounts))).toBe(tone);
    expect(loggedOut(accounts)).toBe(out);
  });
});

describe("recent records", () => {
  const now = Date.UTC(2026, 5, 10, 12, 0);
  it.each([
    ["2026-06-10T11:59:30Z", "刚刚"],
    ["2026-06-10T11:15:00Z", "45 分钟前"],
    ["2026-06-10T09:00:00Z", "3 小时前"],
    ["soon", "—"],
  ])("created %s reads %s", (created_at, text) => {
    const r = { id: 1, created_at, updated_at: null, content_id: 1, publish_type: 1, status: 4, since: null };
    expect(recordAge(r, now)).toBe(text);
  });
});
