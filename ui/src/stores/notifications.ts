import { create } from "zustand";
import { invoke, type Notification } from "../bridge";
import { listenEvent } from "../events";
import { registerSignOutReset } from "./resets";
import { z } from "zod";

const notificationSchema = z.object({
  id: z.string(),
  kind: z.string(),
  title: z.string(),
  body: z.string().nullish(),
  event_type: z.string().nullish(),
  data: z.string().nullish(),
  timestamp: z.number(),
  read: z.boolean(),
});

function toNotification(value: z.infer<typeof notificationSchema>): Notification {
  return {
    ...value,
    kind: value.kind as Notification["kind"],
    body: value.body ?? null,
    event_type: value.event_type ?? undefined,
    data: value.data ?? undefined,
  };
}

interface NotificationState {
  items: Notification[];
  unreadCount: number;
  load(): Promise<void>;
  subscribe(): () => void;
  markRead(id: string): Promise<void>;
  markAllRead(): Promise<void>;
  clearRead(): Promise<void>;
  clearAll(): Promise<void>;
  reset(): void;
}

// Runs `fn` on each notification of a platform account the daemon logged out.
export function listenAccountLogout(fn: () => void): () => void {
  return listenEvent("notification:new", (n) => {
    if ((n as { event_type?: unknown } | null)?.event_type === "logout") fn();
  });
}

// The application's stored list never holds more (kNotificationCap in app/server/notifications.hpp);
// the page keeps no more than that, newest first, so a long-running window does not hoard every event.
export const NOTIFICATION_CAP = 100;

const unread = (items: Notification[]) => items.filter((n) => !n.read).length;

export const useNotificationStore = create<NotificationState>()((set, get) => {
  const withItems = (items: Notification[]) => set({ items, unreadCount: unread(items) });
  // Local change first; when the application refuses, take its list again.
  const change = async (next: Notification[], call: () => Promise<unknown>) => {
    withItems(next);
    try {
      await call();
    } catch {
      await get().load();
    }
  };
  return {
    items: [],
    unreadCount: 0,
    async load() {
      try {
        const list = await invoke("get_notifications");
        if (Array.isArray(list)) withItems(list);
      } catch {
        // The bell keeps what it has.
      }
    },
    subscribe() {
      return listenEvent("notification:new", (payload) => {
        const parsed = notificationSchema.safeParse(payload);
        if (!parsed.success) {
          console.warn("[events]", "notification:new", "payload 校验失败:", parsed.error.issues);
          return;
        }
        const items = get().items;
        if (items.some((n) => n.id === parsed.data.id)) return;
        withItems([toNotification(parsed.data), ...items.slice(0, NOTIFICATION_CAP - 1)]);
      });
    },
    markRead(id) {
      const next = get().items.map((n) => (n.id === id ? { ...n, read: true } : n));
      return change(next, () => invoke("mark_notification_read", { id }));
    },
    markAllRead() {
      return change(
        get().items.map((n) => ({ ...n, read: true })),
        () => invoke("mark_all_read"),
      );
    },
    clearRead() {
      return change(
        get().items.filter((n) => !n.read),
        () => invoke("clear_read_notifications"),
      );
    },
    clearAll() {
      return change([], () => invoke("clear_all_notifications"));
    },
    reset() {
      set({ items: [], unreadCount: 0 });
    },
  };
});

registerSignOutReset("notifications", () => useNotificationStore.getState().reset());
