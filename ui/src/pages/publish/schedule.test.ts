import { describe, expect, it } from "vitest";
import { canPick, dayButtonText, monthGrid, scheduleWarning, withDay, withTime } from "./schedule";

// A fixed local clock: 2030-03-10 21:30.
const now = new Date(2030, 2, 10, 21, 30, 0);
const day = (d: number) => new Date(2030, 2, d);

describe("scheduled publish time", () => {
  it("offers the days from the one 5 hours ahead to the one 8 days ahead", () => {
    // 5 hours from 21:30 is already the next day.
    expect([9, 10, 11, 18, 19].map((d) => canPick(day(d), now))).toEqual([false, false, true, true, false]);
    const morning = new Date(2030, 2, 10, 8, 0, 0);
    expect(canPick(day(10), morning)).toBe(true);
  });

  it.each([
    ["2030-03-11 02:29:00", "定时发布时间需至少在 5 小时后"],
    ["2030-03-11 02:30:00", null],
    ["2030-03-17 21:30:00", null],
    ["2030-03-17 21:31:00", "定时发布时间不能超过 7 天"],
    ["", null],
  ])("%s", (text, expected) => {
    expect(scheduleWarning(text, now)).toBe(expected);
  });

  it("a new day keeps the chosen time; a time without a day goes to today", () => {
    expect(withDay("", day(12))).toBe("2030-03-12 09:00:00");
    expect(withDay("2030-03-12 14:05:00", day(13))).toBe("2030-03-13 14:05:00");
    expect(withTime("", "23:15", now)).toBe("2030-03-10 23:15:00");
    expect(withTime("2030-03-12 09:00:00", "07:45", now)).toBe("2030-03-12 07:45:00");
    expect(withTime("2030-03-12 09:00:00", "", now)).toBe("2030-03-12 09:00:00");
    expect([dayButtonText(""), dayButtonText("2030-03-05 09:00:00")]).toEqual(["选择日期", "2030年3月5日"]);
  });

  it("lays a month out in weeks from Monday", () => {
    // 1 March 2030 is a Friday.
    const grid = monthGrid(2030, 2);
    expect(grid.slice(0, 5)).toEqual([null, null, null, null, day(1)]);
    expect(grid.length % 7).toBe(0);
    expect(grid.filter(Boolean)).toHaveLength(31);
  });
});
