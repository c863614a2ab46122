import { mockBridge, type Notification } from "../bridge";
import { NOTIFICATION_CAP, useNotificationStore } from "./notifications";

const n = (i: number): Notification => ({
  id: `n${i}`,
  kind: "info",
  title: `t ${i}`,
  body: null,
  timestamp: i,
  read: false,
});

test("the page's list stays at the stored list's cap, keeping the newest", async () => {
  useNotificationStore.getState().reset();
  const off = useNotificationStore.getState().subscribe();
  await new Promise((r) => setTimeout(r, 0));
  const total = NOTIFICATION_CAP * 3 + 7;
  for (let i = 0; i < total; i++) mockBridge.emit("notification:new", n(i));
  const { items, unreadCount } = useNotificationStore.getState();
  expect(items).toHaveLength(NOTIFICATION_CAP);
  expect(unreadCount).toBe(NOTIFICATION_CAP);
  expect(items[0].id).toBe(`n${total - 1}`);
  expect(items[NOTIFICATION_CAP - 1].id).toBe(`n${total - NOTIFICATION_CAP}`);
  // A repeat of an entry that has already dropped out comes back first, still within the cap.
  mockBridge.emit("notification:new", n(0));
  expect(useNotificationStore.getState().items).toHaveLength(NOTIFICATION_CAP);
  expect(useNotificationStore.getState().items[0].id).toBe("n0");
  off();
});
