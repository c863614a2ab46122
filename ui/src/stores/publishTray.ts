// The task tray's list, built only from "publish:" events. Pure functions, so every event
// sequence can be replayed in tests.

import type { EventPayload } from "../events";

export type TrayStatus =
  | "queued"
  | "connecting"
  | "publishing"
  | "cancelling"
  | "cancelled"
  | "finished"
  | "partial"
  | "error";

export const STATUS_LABELS: Record<TrayStatus, string> = {
  queued: "排队中",
  connecting: "连接中",
  publishing: "发布中",
  cancelling: "取消中",
  cancelled: "已取消",
  finished: "已完成",
  partial: "部分失败",
  error: "出错",
};

export interface LogEntry {
  id: number | null;
  event_type: string;
  data: unknown;
  timestamp: number;
  msg: string | null;
}

export interface TrayTask {
  taskId: string;
  contentId: number;
  contentType: string;
  accountCount: number;
  accountNames: string[];
  createdAt: number;
  status: TrayStatus;
  queuePosition: number | null;
  events: LogEntry[];
  // Counted over every entry, not only the kept ones, so a long run does not lose progress.
  doneCount: number;
  results: { name: string; success: boolean }[];
}

export interface TrayState {
  tasks: TrayTask[];
  // The task that last reported its connection: `publish:event` belongs to it, even after "清空".
  streamingId: string | null;
}

export const MAX_TASKS = 10;
export const MAX_ENTRIES = 50;

export const emptyTray: TrayState = { tasks: [], streamingId: null };

export function isActive(status: TrayStatus): boolean {
  return status === "connecting" || status === "publishing" || status === "cancelling";
}

export type TrayEvent =
  | { type: "task-created"; taskId: string; contentId: number; contentType: string; accountCount: number; accountNames: string[] }
  | { type: "connected"; taskId: string }
  | { type: "event"; entry: LogEntry }
  | { type: "finished"; taskId: string; data: unknown }
  | { type: "cancelled"; taskId: string }
  | { type: "error"; taskId: string; message: string }
  | { type: "queued"; taskId: string; queuePosition: number }
  | { type: "queue-started"; taskId: string }
  | { type: "cancelling"; taskId: string }
  | { type: "clear" };

function newTask(taskId: string, now: number): TrayTask {
  return {
    taskId,
    contentId: 0,
    contentType: "unknown",
    accountCount: 0,
    accountNames: [],
    createdAt: now,
    status: "connecting",
    queuePosition: null,
    events: [],
    doneCount: 0,
    results: [],
  };
}

function addTask(tasks: TrayTask[], task: TrayTask): TrayTask[] {
  const out = [task, ...tasks];
  while (out.length > MAX_TASKS) {
    let oldest = -1;
    for (let i = out.length - 1; i >= 0; i--) {
      if (!isActive(out[i].status)) {
        oldest = i;
        break;
      }
    }
    if (oldest < 0) break;
    out.splice(oldest, 1);
  }
  return out;
}

function append(task: TrayTask, entry: LogEntry): TrayTask {
  const events = [...task.events, entry].slice(-MAX_ENTRIES);
  const counts = entry.event_type === "success" || entry.event_type === "error";
  return { ...task, events, doneCount: task.doneCount + (counts ? 1 : 0) };
}

function update(state: TrayState, taskId: string, fn: (t: TrayTask) => TrayTask): TrayState {
  if (!state.tasks.some((t) => t.taskId === taskId)) return state;
  return { ...state, tasks: state.tasks.map((t) => (t.taskId === taskId ? fn(t) : t)) };
}

function finishResults(res: unknown): boolean[] | null {
  if (res === null || typeof res !== "object" || !Array.isArray((res as { res?: unknown }).res)) return null;
  const list = (res as { res: unknown[] }).res;
  return list.every((v) => typeof v === "boolean") ? (list as boolean[]) : null;
}

function finishedStatus(flags: boolean[]): TrayStatus {
  if (flags.length > 0 && flags.every((f) => f)) return "finished";
  if (!flags.some((f) => f)) return "error";
  return "partial";
}

// A line the interface writes into a task's log itself, beside the daemon's own events.
export function logEntry(type: string, msg: string, now: number): LogEntry {
  return { id: null, event_type: type, data: null, timestamp: now, msg };
}

// A daemon's event as the log keeps it; an id that is not a number is not kept.
export function toLogEntry(p: EventPayload<"publish:event">): LogEntry {
  return {
    id: typeof p.id === "number" ? p.id : null,
    event_type: p.event_type,
    data: p.data ?? null,
    timestamp: p.timestamp,
    msg: p.msg ?? null,
  };
}

export const connectedEntry = (now: number) => logEntry("info", "SSE 连接已建立，等待发布事件...", now);

export function reduce(state: TrayState, ev: TrayEvent, now: number): TrayState {
  switch (ev.type) {
    case "task-created": {
      const listed = state.tasks.find((t) => t.taskId === ev.taskId);
      const fill = (t: TrayTask): TrayTask => ({
        ...t,
        contentId: ev.contentId,
        contentType: ev.contentType,
        accountCount: ev.accountCount,
        accountNames: ev.accountNames,
      });
      if (listed) return listed.contentId === 0 ? update(state, ev.taskId, fill) : state;
      return { ...state, tasks: addTask(state.tasks, fill(newTask(ev.taskId, now))) };
    }
    case "connected": {
      let tasks = state.tasks;
      if (!tasks.some((t) => t.taskId === ev.taskId)) tasks = addTask(tasks, newTask(ev.taskId, now));
      const next = update({ tasks, streamingId: ev.taskId }, ev.taskId, (t) =>
        append({ ...t, status: "publishing" }, connectedEntry(now)),
      );
      return { ...next, streamingId: ev.taskId };
    }
    case "event":
      return state.streamingId ? update(state, state.streamingId, (t) => append(t, ev.entry)) : state;
    case "finished":
      return update(state, ev.taskId, (t) => {
        const res = finishResults(ev.data);
        const results = t.accountNames.map((name, i) => ({ name, success: res?.[i] ?? false }));
        // Without names the daemon's own results decide.
        const flags = t.accountNames.length > 0 ? results.map((r) => r.success) : (res ?? []);
        return { ...t, results, status: finishedStatus(flags) };
      });
    case "cancelled":
      return update(state, ev.taskId, (t) => ({ ...t, status: "cancelled" }));
    case "error":
      return update(state, ev.taskId, (t) => append({ ...t, status: "error" }, logEntry("error", ev.message, now)));
    case "queued":
      return update(state, ev.taskId, (t) => ({ ...t, status: "queued", queuePosition: ev.queuePosition }));
    case "queue-started":
      return update(state, ev.taskId, (t) => ({ ...t, status: "connecting", queuePosition: null }));
    case "cancelling":
      return update(state, ev.taskId, (t) => (t.status === "queued" || !isActive(t.status) ? t : { ...t, status: "cancelling" }));
    case "clear":
      return { ...state, tasks: [] };
  }
}

export function doneCount(t: TrayTask): number {
  if (t.accountCount <= 0) return 0;
  return Math.min(t.doneCount, t.accountCount);
}

function percentOf(done: number, total: number): number {
  if (total <= 0) return 0;
  return Math.max(0, Math.min(100, Math.round((done / total) * 100)));
}

export function taskPercent(t: TrayTask): number {
  return percentOf(doneCount(t), t.accountCount);
}

export function overallPercent(tasks: TrayTask[]): number {
  const active = tasks.filter((t) => isActive(t.status));
  return percentOf(
    active.reduce((n, t) => n + doneCount(t), 0),
    active.reduce((n, t) => n + Math.max(0, t.accountCount), 0),
  );
}

export function contentTypeName(type: string): string {
  return type === "article" ? "文章" : type === "graphText" ? "图文" : type === "video" ? "视频" : type;
}

export function accountSummary(names: string[]): string {
  if (names.length <= 2) return names.join("、");
  return `${names[0]}等${names.length}个`;
}

// What the row shows at its right end.
export function rowTail(t: TrayTask): string {
  if (isActive(t.status)) return `${taskPercent(t)}%`;
  if (t.status === "finished" || t.status === "partial") {
    return `${t.results.filter((r) => r.success).length}/${t.results.length}`;
  }
  return STATUS_LABELS[t.status];
}
