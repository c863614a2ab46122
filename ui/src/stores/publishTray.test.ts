import { describe, expect, it } from "vitest";
import { emptyTray, overallPercent, reduce, rowTail, taskPercent, accountSummary, type TrayEvent, type TrayState } from "./publishTray";
import { toTrayEvent } from "./publishTasks";

const created = (taskId: string, names: string[] = ["甲", "乙"]): TrayEvent => ({
  type: "task-created",
  taskId,
  contentId: 1,
  contentType: "article",
  accountCount: names.length,
  accountNames: names,
});
const log = (event_type: string, msg: string | null = null): TrayEvent => ({
  type: "event",
  entry: { id: null, event_type, data: null, timestamp: 1, msg },
});
const run = (events: TrayEvent[], from: TrayState = emptyTray) => events.reduce((s, e) => reduce(s, e, 1000), from);

describe("task tray", () => {
  it("follows one task from creation to a partial finish", () => {
    const s = run([
      created("a"),
      { type: "connected", taskId: "a" },
      log("info", "登录"),
      log("success"),
      { type: "finished", taskId: "a", data: { msg: null, res: [true, false] } },
    ]);
    const t = s.tasks[0];
    expect(t.status).toBe("partial");
    expect(t.results).toEqual([
      { name: "甲", success: true },
      { name: "乙", success: false },
    ]);
    expect(rowTail(t)).toBe("1/2");
    expect(t.events.map((e) => e.msg)).toEqual(["SSE 连接已建立，等待发布事件...", "登录", null]);
  });

  it.each([
    ["null data fails every account", ["甲", "乙"], null, "error"],
    ["all true", ["甲"], { res: [true] }, "finished"],
    ["no names: the results decide", [], { res: [true, false] }, "partial"],
    ["no names and all false", [], { res: [false] }, "error"],
    ["no names and no data", [], null, "error"],
  ])("finish: %s", (_, names, data, status) => {
    const s = run([created("a", names as string[]), { type: "connected", taskId: "a" }, { type: "finished", taskId: "a", data }]);
    expect(s.tasks[0].status).toBe(status);
  });

  it("creates a task on connection and fills it in when its creation arrives late", () => {
    const s = run([{ type: "connected", taskId: "a" }, created("a")]);
    expect(s.tasks).toHaveLength(1);
    expect(s.tasks[0].contentId).toBe(1);
    expect(s.tasks[0].accountNames).toEqual(["甲", "乙"]);
    expect(s.tasks[0].status).toBe("publishing");
  });

  it("gives events to the task that last connected, and to none after clearing", () => {
    let s = run([created("a"), created("b"), { type: "connected", taskId: "b" }, log("info", "x")]);
    expect(s.tasks.find((t) => t.taskId === "b")!.events).toHaveLength(2);
    expect(s.tasks.find((t) => t.taskId === "a")!.events).toHaveLength(0);
    s = run([{ type: "clear" }, created("c"), log("success")], s);
    expect(s.tasks[0].events).toHaveLength(0);
    expect(run([log("info")]).tasks).toHaveLength(0);
  });

  it("keeps the progress of a long run beyond the kept entries", () => {
    const names = Array.from({ length: 60 }, (_, i) => `n${i}`);
    const events: TrayEvent[] = [created("a", names), { type: "connected", taskId: "a" }];
    for (let i = 0; i < 60; i++) events.push(log("info"), log("success"));
    const t = run(events).tasks[0];
    expect(t.events).toHaveLength(50);
    expect(taskPercent(t)).toBe(100);
  });

  it("computes percentages over the active tasks", () => {
    const s = run([created("a", ["1", "2", "3"]), { type: "connected", taskId: "a" }, log("success"), log("error"), log("info")]);
    expect(taskPercent(s.tasks[0])).toBe(67);
    expect(overallPercent(s.tasks)).toBe(67);
    expect(rowTail(s.tasks[0])).toBe("67%");
  });

  it("drops the oldest inactive task beyond ten, never an active one", () => {
    let s = run([created("old"), { type: "connected", taskId: "old" }, { type: "finished", taskId: "old", data: { res: [true, true] } }]);
    for (let i = 0; i < 10; i++) s = run([created(`t${i}`)], s);
    expect(s.tasks.map((t) => t.taskId)).not.toContain("old");
    expect(s.tasks).toHaveLength(10);
    s = run([created("t10")], s);
    expect(s.tasks).toHaveLength(11);
  });

  it("marks cancelling only for active tasks; queued and finished stay", () => {
    let s = run([created("a"), { type: "connected", taskId: "a" }, created("b"), { type: "queued", taskId: "b", queuePosition: 1 }]);
    s = run([{ type: "cancelling", taskId: "a" }, { type: "cancelling", taskId: "b" }], s);
    expect(s.tasks.find((t) => t.taskId === "a")!.status).toBe("cancelling");
    expect(s.tasks.find((t) => t.taskId === "b")!.status).toBe("queued");
    s = run([{ type: "cancelled", taskId: "b" }, { type: "queue-started", taskId: "x" }], s);
    expect(s.tasks.find((t) => t.taskId === "b")!.status).toBe("cancelled");
  });

  it("reads payloads strictly", () => {
    expect(toTrayEvent("publish:queued", { taskId: "a", queuePosition: "1" })).toBeNull();
    expect(toTrayEvent("publish:error", { taskId: "a", message: "m" })).toEqual({ type: "error", taskId: "a", message: "m" });
    expect(toTrayEvent("publish:event", { id: null, event_type: "info", data: null, timestamp: 5, msg: "x" })).toMatchObject({
      type: "event",
    });
    expect(toTrayEvent("publish:event", { event_type: "info" })).toBeNull();
    expect(accountSummary(["a", "b", "c"])).toBe("a等3个");
    expect(accountSummary(["a", "b"])).toBe("a、b");
  });

  it.each([
    ["publish:connected", { taskId: "a" }, { type: "connected", taskId: "a" }],
    ["publish:queue-started", { taskId: "a" }, { type: "queue-started", taskId: "a" }],
    ["publish:cancelled", { taskId: "a", extra: 1 }, { type: "cancelled", taskId: "a" }],
    ["publish:finished", { taskId: "a", data: { res: [true] } }, { type: "finished", taskId: "a", data: { res: [true] } }],
    [
      "publish:task-created",
      { taskId: "a", contentId: 3, contentType: "article", accountCount: 1, accountNames: ["甲"], stray: true },
      { type: "task-created", taskId: "a", contentId: 3, contentType: "article", accountCount: 1, accountNames: ["甲"] },
    ],
    ["publish:event", { id: "7", event_type: "info", timestamp: 5 }, { type: "event", entry: { id: null, event_type: "info", data: null, timestamp: 5, msg: null } }],
    ["publish:task-created", { taskId: "a", contentId: 3, contentType: "article", accountCount: 1, accountNames: [1] }, null],
    ["publish:connected", {}, null],
    ["publish:content-changed", { contentId: 1, contentType: "article" }, null],
  ])("%s %j reads as %j", (event, payload, expected) => {
    expect(toTrayEvent(event, payload)).toEqual(expected);
  });
});
