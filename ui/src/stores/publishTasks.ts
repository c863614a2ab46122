import { create } from "zustand";
import { invoke, listenRaw } from "../bridge";
import { eventSchemas, type EventName, type EventPayload } from "../events";
import { emptyTray, isActive, reduce, toLogEntry, type TrayEvent, type TrayState, type TrayTask } from "./publishTray";

export type PublishTask = TrayTask;

interface PublishTaskState extends TrayState {
  dispatch(ev: TrayEvent): void;
  subscribe(): () => void;
  cancel(taskId: string): Promise<void>;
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
] as const satisfies readonly EventName[];

function read<E extends EventName>(event: E, payload: unknown): EventPayload<E> | null {
  const parsed = eventSchemas[event].safeParse(payload);
  return parsed.success ? (parsed.data as EventPayload<E>) : null;
}

// Each payload is checked against the event table; one that does not fit is dropped.
export function toTrayEvent(event: string, payload: unknown): TrayEvent | null {
  switch (event) {
    case "publish:event": {
      const p = read(event, payload);
      return p && { type: "event", entry: toLogEntry(p) };
    }
    case "publish:task-created": {
      const p = read(event, payload);
      return p && { type: "task-created", ...p };
    }
    case "publish:connected":
    case "publish:cancelled":
    case "publish:queue-started": {
      const p = read(event, payload);
      const type = event === "publish:connected" ? "connected" : event === "publish:cancelled" ? "cancelled" : "queue-started";
      return p && { type, taskId: p.taskId };
    }
    case "publish:finished": {
      const p = read(event, payload);
      return p && { type: "finished", taskId: p.taskId, data: p.data ?? null };
    }
    case "publish:error": {
      const p = read(event, payload);
      return p && { type: "error", taskId: p.taskId, message: p.message };
    }
    case "publish:queued": {
      const p = read(event, payload);
      return p && { type: "queued", taskId: p.taskId, queuePosition: p.queuePosition };
    }
    default:
      return null;
  }
}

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
