import { beforeEach, describe, expect, it, vi } from "vitest";
import { mockBridge } from ".";
import { installDemo } from "./demo";
import { HANDOVER_MS } from "./demoPublish";

const EVENTS = ["task-created", "queued", "connected", "event", "finished", "cancelled", "error", "queue-started"];

function record() {
  const seen: string[] = [];
  for (const e of EVENTS) {
    mockBridge.listen(`publish:${e}`, (p) => {
      const x = p as Record<string, unknown>;
      seen.push(e === "event" ? `event:${String(x.event_type)}` : `${e}:${String(x.taskId).slice(0, 4)}`);
    });
  }
  return seen;
}

const request = (ids: number[]) => ({
  headless: false,
  syncDraft: false,
  closeBrowser: true,
  postAccounts: ids.map((id) => ({ id, platName: `p - a${id}`, settings: null })),
});

describe("demo publishing", () => {
  beforeEach(async () => {
    vi.useFakeTimers();
    localStorage.setItem("quorvane.demo.step_ms", "100");
    installDemo(mockBridge);
    await mockBridge.invoke("login_account", { platformId: 2, aid: 2 });
    await mockBridge.invoke("set_account_remark", { aid: 2, remark: "fail" });
  });

  it("streams one task at a time, queues the next and records the outcome for the pages", async () => {
    const seen = record();
    const first = (await mockBridge.invoke("start_publish", { contentType: " article ", contentId: 1, request: request([1, 2]) })) as string;
    const second = (await mockBridge.invoke("start_publish", { contentType: "article", contentId: 2, request: request([1]) })) as string;
    await vi.advanceTimersByTimeAsync(7 * 100);
    const a = first.slice(0, 4);
    const b = second.slice(0, 4);
    expect(seen).toEqual([
      `task-created:${a}`,
      `task-created:${b}`,
      `queued:${b}`,
      `connected:${a}`,
      "event:info",
      "event:info",
      "event:success",
      "event:info",
      "event:info",
      "event:error",
      "event:finish",
      `finished:${a}`,
    ]);
    await vi.advanceTimersByTimeAsync(HANDOVER_MS + 1);
    expect(seen.slice(-2)).toEqual([`queue-started:${b}`, `connected:${b}`]);

    const page = (await mockBridge.invoke("get_publish_records", { status: null, recordType: null, size: 12, current: 1 })) as {
      list: { id: number; status: number }[];
      pager: { total: number };
    };
    expect(page.list.map((r) => r.status)).toEqual([1, 3, 4]);
    const infos = (await mockBridge.invoke("get_record_info", { prid: page.list[1].id })) as Record<string, unknown>[];
    expect(infos.map((i) => [i.success, i.reason])).toEqual([
      [true, ""],
      [false, "平台返回错误"],
    ]);
    expect(Object.keys(infos[0])).toHaveLength(44);
    const dash = (await mockBridge.invoke("get_dashboard")) as { publish_data: Record<string, number> };
    expect(dash.publish_data).toEqual({ count: 3, success: 1, part_success: 1, failed: 0 });
  });

  it("refuses a sixth waiting task with an error event, and sign-out cancels running and waiting tasks", async () => {
    const seen = record();
    const ids: string[] = [];
    for (let i = 0; i < 6; i++) ids.push((await mockBridge.invoke("start_publish", { contentType: "article", contentId: 1, request: request([1]) })) as string);
    await expect(mockBridge.invoke("start_publish", { contentType: "article", contentId: 1, request: request([1]) })).rejects.toBe(
      "参数无效: 排队已满（最多 5 个），请稍后再试",
    );
    expect(seen.filter((s) => s.startsWith("error:"))).toHaveLength(1);
    await mockBridge.invoke("cancel_publish", { taskId: ` ${ids[2]} ` });
    seen.length = 0;
    await mockBridge.invoke("clear_auth_state");
    expect(seen).toEqual([ids[0], ids[1], ids[3], ids[4], ids[5]].map((id) => `cancelled:${id.slice(0, 4)}`));
    await vi.advanceTimersByTimeAsync(HANDOVER_MS * 2);
    expect(seen.some((s) => s.startsWith("connected") || s.startsWith("queue-started"))).toBe(false);
  });
});
