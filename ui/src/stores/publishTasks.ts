import { create } from "zustand";

// What the status bar reads of the publish tasks. The publishing issue adds the event handling.
export type PublishTaskStatus = "queued" | "connecting" | "publishing" | "cancelling" | "done" | "error" | "cancelled";

export interface PublishTask {
  taskId: string;
  status: PublishTaskStatus;
}

interface PublishTaskState {
  tasks: PublishTask[];
  subscribe(): () => void;
}

export const usePublishTaskStore = create<PublishTaskState>()(() => ({
  tasks: [],
  subscribe: () => () => undefined,
}));

export function anyTaskBusy(tasks: PublishTask[]): boolean {
  return tasks.some((t) => t.status === "connecting" || t.status === "publishing" || t.status === "cancelling");
}
