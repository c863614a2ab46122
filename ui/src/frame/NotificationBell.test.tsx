import { act, fireEvent, render, screen } from "@testing-library/react";
import { vi } from "vitest";
import { MemoryRouter } from "react-router-dom";
import { mockBridge, type Notification } from "../bridge";
import { useNotificationStore } from "../stores/notifications";
import { badgeText, NotificationBell, notificationAge } from "./NotificationBell";

const n = (id: string, read = false, extra: Partial<Notification> = {}): Notification => ({
  id,
  kind: "info",
  title: `title ${id}`,
  body: null,
  timestamp: Date.now(),
  read,
  ...extra,
});

const flush = () => act(() => new Promise((r) => setTimeout(r, 0)));

describe("notification bell", () => {
  test.each([
    [0, null],
    [1, "1"],
    [9, "9"],
    [10, "9+"],
  ])("badge for %i is %j", (count, text) => expect(badgeText(count)).toBe(text));

  test.each([
    [59_000, "刚刚"],
    [60_000, "1 分钟前"],
    [59 * 60_000, "59 分钟前"],
    [3 * 3_600_000, "3 小时前"],
  ])("age of %i ms", (ms, text) => expect(notificationAge(1_000_000_000_000 - ms, 1_000_000_000_000)).toBe(text));

  test("new events go first, duplicates and bad payloads are ignored", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const off = useNotificationStore.getState().subscribe();
    await flush();
    mockBridge.emit("notification:new", n("a"));
    mockBridge.emit("notification:new", n("b"));
    mockBridge.emit("notification:new", n("a"));
    mockBridge.emit("notification:new", { id: 3 });
    expect(useNotificationStore.getState().items.map((x) => x.id)).toEqual(["b", "a"]);
    expect(useNotificationStore.getState().unreadCount).toBe(2);
    expect(warn).toHaveBeenCalledTimes(1);
    off();
  });

  test("a failed mark fetches the list again", async () => {
    useNotificationStore.setState({ items: [n("a")], unreadCount: 1 });
    mockBridge.handle("mark_notification_read", () => {
      throw "持久化失败：disk";
    });
    mockBridge.handle("get_notifications", () => [n("a"), n("z")]);
    await useNotificationStore.getState().markRead("a");
    expect(useNotificationStore.getState().items.map((x) => x.id)).toEqual(["a", "z"]);
  });

  test("the panel lists unread entries; a row click marks it read; closing marks all read", async () => {
    mockBridge.handleAll({ mark_notification_read: () => null, mark_all_read: () => null });
    useNotificationStore.setState({
      items: [n("a", false, { body: "body a" }), n("b", true), n("c")],
      unreadCount: 2,
    });
    render(
      <MemoryRouter>
        <NotificationBell />
      </MemoryRouter>,
    );
    const bell = screen.getByRole("button", { name: "2 条未读通知" });
    fireEvent.click(bell);
    expect(screen.getByText("body a")).toBeTruthy();
    expect(screen.queryByText("title b")).toBeNull();
    fireEvent.click(screen.getByText("body a"));
    await flush();
    expect(mockBridge.callsOf("mark_notification_read")).toEqual([{ id: "a" }]);
    expect(screen.queryByText("body a")).toBeNull();
    fireEvent.click(bell);
    await flush();
    expect(mockBridge.callsOf("mark_all_read")).toHaveLength(1);
    expect(screen.getByRole("button", { name: "通知" })).toBeTruthy();
  });

  test("Escape closes the open panel as a click outside does", async () => {
    mockBridge.handleAll({ mark_all_read: () => null });
    useNotificationStore.setState({ items: [n("a", false, { body: "body a" })], unreadCount: 1 });
    render(
      <MemoryRouter>
        <NotificationBell />
      </MemoryRouter>,
    );
    fireEvent.click(screen.getByRole("button", { name: "1 条未读通知" }));
    expect(screen.getByRole("dialog", { name: "通知" })).toBeTruthy();
    fireEvent.keyDown(document, { key: "Escape" });
    await flush();
    expect(screen.queryByRole("dialog", { name: "通知" })).toBeNull();
    expect(mockBridge.callsOf("mark_all_read")).toHaveLength(1);
  });
});
