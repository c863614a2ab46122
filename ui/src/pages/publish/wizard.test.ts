import { describe, expect, it } from "vitest";
import type { Account, Platform } from "../../bridge";
import {
  accountSettings,
  buildRequest,
  candidates,
  contentFromSearch,
  filterAccounts,
  follow,
  followAccepted,
  followRefused,
  followStarting,
  idleFollower,
  initialWizard,
  onTaskEvent,
  setMode,
  toggleChip,
  toggleFiltered,
  type Follower,
  type TaskEvent,
} from "./wizard";

const platforms: Platform[] = [
  { id: 1, article: true, graph_text: false, video: false },
  { id: 2, article: true, graph_text: true, video: true },
];

const acc = (id: number, extra: Partial<Account> = {}): Account => ({ id, name: `a${id}`, login: true, platform_id: 2, ...extra });

describe("the window's address", () => {
  it.each([
    ["?contentId=42&contentType=article", { contentId: 42, contentType: "article" }],
    // The type arrives percent-encoded and reads back unchanged.
    [`?contentId=7&contentType=${encodeURIComponent("graph Text&x=1")}`, { contentId: 7, contentType: "graph Text&x=1" }],
    ["?contentType=article", null],
    ["?contentId=0&contentType=article", null],
    ["?contentId=abc&contentType=article", null],
    ["?contentId=3", null],
  ])("%s", (search, expected) => {
    expect(contentFromSearch(search)).toEqual(expected);
  });
});

describe("accounts to choose from", () => {
  it("keeps logged-in accounts whose platform takes the content kind", () => {
    const list = [acc(1, { platform_id: 1 }), acc(2), acc(3, { login: false }), acc(4, { platform_id: null }), acc(5, { platform_id: 9 })];
    expect(candidates(list, platforms, "graphText").map((a) => a.id)).toEqual([2]);
    expect(candidates(list, platforms, "article").map((a) => a.id)).toEqual([1, 2]);
    // Outside the three kinds every logged-in account is offered.
    expect(candidates(list, platforms, "podcast").map((a) => a.id)).toEqual([1, 2, 4, 5]);
  });

  it("filters by tag, then by the trimmed lower-cased search over name, platform and remark", () => {
    const list = [
      acc(1, { categories: [{ id: 5, name: "主力" }], remark: "Main" }),
      acc(2, { categories: [] }),
      acc(3, { categories: null, platform_name: "知乎", plat_type: "main" }),
    ];
    expect(filterAccounts(list, { kind: "none" }, "").map((a) => a.id)).toEqual([2, 3]);
    expect(filterAccounts(list, { kind: "category", id: 5 }, "").map((a) => a.id)).toEqual([1]);
    expect(filterAccounts(list, { kind: "all" }, "  MAIN ").map((a) => a.id)).toEqual([1]);
    expect(filterAccounts(list, { kind: "all" }, "知乎").map((a) => a.id)).toEqual([3]);
    expect(toggleChip({ kind: "category", id: 5 }, { kind: "category", id: 5 })).toEqual({ kind: "all" });
  });

  it("selects the filtered accounts in filter order, and removes them when all are selected", () => {
    const [a, b, c] = [acc(1), acc(2), acc(3)];
    expect(toggleFiltered([b], [a, b, c]).map((x) => x.id)).toEqual([2, 1, 3]);
    expect(toggleFiltered([c, a, b], [a, b]).map((x) => x.id)).toEqual([3]);
  });
});

describe("the request", () => {
  it("lays the kind's section over common over the schema's defaults, then adds platType and timerPublish", () => {
    const s = { ...initialWizard(1, "graphText"), time: "scheduled" as const, scheduledAt: "2030-01-02 09:30:00" };
    const douyin = acc(1, { plat_type: "douyin" });
    const out = accountSettings(douyin, { common: { a: 1, lookScope: 2, allowSave: false }, gt: { b: 2, lookScope: 1 }, video: { c: 3 } }, s);
    expect(out).toEqual({
      source: 0,
      allowSave: false,
      lookScope: 1,
      a: 1,
      b: 2,
      platType: "douyin",
      timerPublish: { enable: true, timer: "2030-01-02 09:30:00" },
    });
  });

  it("sends the options and one entry per account in selection order", () => {
    const s = {
      ...setMode(initialWizard(3, "article"), "headless"),
      type: "draft" as const,
      selected: [acc(2, { platform_name: "知乎" }), acc(1, { name: null, plat_type: null })],
    };
    const body = buildRequest(s);
    expect(body).toMatchObject({ headless: true, syncDraft: true, closeBrowser: true });
    expect(body.postAccounts.map((p) => [p.id, p.platName])).toEqual([
      [2, "知乎 - a2"],
      [1, " - "],
    ]);
    expect(body.postAccounts[1].settings).toEqual({ timeout: 30, platType: "", timerPublish: { enable: false, timer: null } });
  });

  it("keeps close-browser on when leaving headless mode", () => {
    const s = setMode(setMode({ ...initialWizard(1, "article"), closeBrowser: false }, "headless"), "browser");
    expect(s.closeBrowser).toBe(true);
  });
});

describe("task events", () => {
  it("takes each result from the same position of res, false where missing", () => {
    const s = { ...initialWizard(1, "article"), selected: [acc(1, { name: "" }), acc(2, { name: null, platform_name: "知乎" }), acc(3, { name: null })] };
    const done = onTaskEvent(s, { type: "finished", taskId: "t", data: { res: [true] } }, 0);
    expect(done.results).toEqual([
      { name: "", success: true },
      { name: "知乎", success: false },
      { name: "账号 3", success: false },
    ]);
    expect([done.status, done.step]).toEqual(["finished", 5]);
    expect(onTaskEvent(s, { type: "finished", taskId: "t", data: null }, 0).results.every((r) => !r.success)).toBe(true);
  });

  it("an error moves a lower step to 4 and logs the message", () => {
    const s = onTaskEvent({ ...initialWizard(1, "article"), step: 3 }, { type: "error", taskId: "t", message: "boom" }, 5);
    expect([s.status, s.step, s.events.at(-1)?.msg]).toEqual(["error", 4, "boom"]);
  });
});

describe("following only this window's task", () => {
  const entry = (msg: string): TaskEvent => ({ type: "event", entry: { id: null, event_type: "info", data: null, timestamp: 0, msg } });
  const run = (f: Follower, events: TaskEvent[]) => {
    const taken: TaskEvent[] = [];
    for (const ev of events) {
      const r = follow(f, ev);
      f = r.follower;
      taken.push(...r.deliver);
    }
    return { f, taken };
  };

  it("holds what comes while the start is in flight and judges it once the id is known", () => {
    const { f, taken } = run(followStarting(idleFollower), [
      { type: "finished", taskId: "old", data: null },
      entry("old block"),
      { type: "connected", taskId: "mine" },
      entry("mine 1"),
    ]);
    expect(taken).toEqual([]);
    const r = followAccepted(f, "mine");
    expect(r.deliver.map((e) => (e.type === "event" ? e.entry.msg : e.type))).toEqual(["connected", "mine 1"]);
    const later = run(r.follower, [entry("mine 2"), { type: "finished", taskId: "mine", data: null }, { type: "connected", taskId: "next" }, entry("next 1"), { type: "error", taskId: "next", message: "x" }]);
    expect(later.taken.map((e) => (e.type === "event" ? e.entry.msg : e.type))).toEqual(["mine 2", "finished"]);
  });

  it("takes no block before its own connection, and nothing after a refused start", () => {
    const accepted = followAccepted(followStarting(idleFollower), "mine").follower;
    const other = run(accepted, [{ type: "connected", taskId: "other" }, entry("other's"), { type: "cancelled", taskId: "other" }]);
    expect(other.taken).toEqual([]);
    const refused = followRefused(run(followStarting(idleFollower), [{ type: "connected", taskId: "x" }]).f);
    expect(run(refused, [entry("x block"), { type: "error", taskId: "x", message: "m" }]).taken).toEqual([]);
  });
});
