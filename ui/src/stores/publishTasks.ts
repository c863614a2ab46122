import { create } from "zustand";
import { invoke, listenRaw } from "../bridge";
import { emptyTray, isActive, reduce, type LogEntry, type TrayEvent, type TrayState, type TrayTask } from "./publishTray";

export type PublishTask = TrayTask;

interface PublishTaskState extends TrayState {
  dispatch(ev: TrayEvent): void;
  subscribe(): () => void;
  cancel(taskId: string): Promise<void>;
}

const isObj = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const str = (v: unknown): v is string => typeof v === "string";
const num = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

// Each payload is checked against its record; one that does not fit is dropped.
export function toTrayEvent(event: string, p: unknown): TrayEvent | null {
  if (!isObj(p)) return null;
  const name = event.slice("publish:".length);
  if (name === "event") {
    if (!str(p.event_type) || !num(p.timestamp)) return null;
    const entry: LogEntry = {
      id: num(p.id) ? p.id : null,
      event_type: p.event_type,
      data: p.data ?? null,
      timestamp: p.timestamp,
      msg: str(p.msg) ? p.msg : null,
    };
    return { type: "event", entry };
  }
  if (!str(p.taskId)) return null;
  const taskId = p.taskId;
  switch (name) {
    case "task-created":
      if (!num(p.contentId) || !str(p.contentType) || !num(p.accountCount) || !Array.isArray(p.accountNames)) return null;
      if (!p.accountNames.every(str)) return null;
      return {
        type: "task-created",
        taskId,
        contentId: p.contentId,
        contentType: p.contentType,
        accountCount: p.accountCount,
        accountNames: p.accountNames as string[],
      };
    case "connected":
    case "cancelled":
    case "queue-started":
      return { type: name, taskId };
    case "finished":
      return { type: "finished", taskId, data: p.data ?? null };
    case "error":
      return str(p.message) ? { type: "error", taskId, message: p.message } : null;
    case "queued":
      return num(p.queuePosition) ? { type: "queued", taskId, queuePosition: p.queuePosition } : null;
    default:
      return null;
  }
}

export const PUBLISH_EVENTS = [
  "publish:task-created",
  "publish:connected",
  "publish:event",
  "publish:finished",
  "publish:cancelled",
  "publish:error",
  "publish:queued",
  "publish:queue-started",
];

export const usePublishTaskStore = create<PublishTaskState>()((set, get) => ({
  ...emptyTray,
  dispatch: (ev) => set((s) => reduce({ tasks: s.tasks, streamingId: s.streamingId }, ev, Date.now())),
  subscribe: () => {
    let offs: (() => void)[] = [];
    let closed = false;
    for (const event of PUBLISH_EVENTS) {
      void listenRaw(event, (payload) => {
        const ev = toTrayEvent(event, payload);
        if (!ev) {
          console.warn(`[publish] 忽略格式不符的事件 ${event}`, payload);
          return;
        }
        get().dispatch(ev);
      }).then((off) => {
        if (closed) off();
        else offs.push(off);
      });
    }
    return () => {
      closed = true;
      offs.forEach((off) => off());
      offs = [];
    };
  },
  cancel: async (taskId) => {
    const task = get().tasks.find((t) => t.taskId === taskId);
    if (!task || !(isActive(task.status) || task.status === "queued")) return;
    get().dispatch({ type: "cancelling", taskId });
    try {
      await invoke("cancel_publish", { taskId });
    } catch {
      // The final status comes with the events.
    }
  },
}));

export function anyTaskBusy(tasks: PublishTask[]): boolean {
  return tasks.some((t) => isActive(t.status));
}
