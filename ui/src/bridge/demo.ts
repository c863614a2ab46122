import type { Article, Notification, UserInfo } from "./commands";
import type { MockBridge } from "./mock";

// A small world for running the interface without the application: the browser-only development
// mode and the end-to-end tests. Any code of letters and digits signs in.
export function installDemo(bridge: MockBridge): void {
  let loggedIn = false;
  let settings = { theme: "system", autostart: false, close_to_tray: true };
  let user: UserInfo = {
    id: 1,
    created_at: "2024-05-03T08:00:00Z",
    updated_at: "2024-05-03T08:00:00Z",
    name: "demo",
    avatar: "",
    open_id: "oDemo1234567890",
    secure: { openID: "oDemo1234567890", logged: true },
  };
  const articles: Article[] = Array.from({ length: 30 }, (_, i) => ({
    id: i + 1,
    title: ["周报", "产品发布", "Vlog"][i % 3] + ` ${i + 1}`,
    desc: "",
    cover: "",
    status: 1,
    publish_status: 0,
    publish_type: (i % 3) + 1,
    created_at: "2024-06-01T10:00:00Z",
    updated_at: "2024-06-01T10:00:00Z",
  }));
  let notifications: Notification[] = [
    { id: "n1", kind: "warning", title: "账号已登出", body: "账号 demo 已退出登录", event_type: "logout", data: '{"name":"demo"}', timestamp: Date.now() - 5 * 60_000, read: false },
    { id: "n2", kind: "success", title: "同步完成", body: null, timestamp: Date.now() - 3 * 3_600_000, read: false },
  ];
  const result = (path: string) => ({ file_path: path, total_tables: 8, processed_tables: 8, total_records: 120, processing_time: "1.2s", errors: null });

  bridge.handleAll({
    get_server_status: () => ({ logged_in: loggedIn, port: 17890, chrome: "/usr/bin/chromium", edge: null }),
    show_main_window: () => null,
    verify_code: (a) => {
      loggedIn = true;
      void a;
      return { success: true, message: null, user };
    },
    get_user_info: () => (loggedIn ? user : null),
    refresh_user_info: () => (loggedIn ? user : null),
    clear_auth_state: () => {
      loggedIn = false;
      return null;
    },
    update_profile: (a) => {
      user = { ...user, name: (a.name as string | null) ?? user.name };
      return user;
    },
    get_settings: () => settings,
    update_settings: (a) => {
      settings = { ...settings, ...(a.input as object) };
      return null;
    },
    "plugin:app|version": () => "2.3.2",
    "plugin:dialog|open": () => null,
    "plugin:dialog|save": () => null,
    sys_export: (a) => result(a.path as string),
    sys_import: (a) => result(a.path as string),
    open_data_dir: () => null,
    open_external_url: () => null,
    get_article_list: (a) => {
      const size = ((a.params as { page?: { size?: number } }).page?.size ?? 10) as number;
      return { list: articles.slice(0, size), total: articles.length, page: 1 };
    },
    open_article_editor: () => null,
    open_create_graph_text: () => null,
    open_create_video: () => null,
    open_edit_graph_text: () => null,
    open_edit_video: () => null,
    open_publish_window: () => null,
    get_notifications: () => notifications,
    mark_notification_read: (a) => {
      notifications = notifications.map((n) => (n.id === a.id ? { ...n, read: true } : n));
      return null;
    },
    mark_all_read: () => {
      notifications = notifications.map((n) => ({ ...n, read: true }));
      return null;
    },
    clear_read_notifications: () => {
      notifications = notifications.filter((n) => !n.read);
      return null;
    },
    clear_all_notifications: () => {
      notifications = [];
      return null;
    },
  });
}
