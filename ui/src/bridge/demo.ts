import type { Article, FingerprintTemplate, Notification, Proxy, UserInfo, UserSysSettings } from "./commands";
import type { MockBridge } from "./mock";
import { installAccountsDemo } from "./demoAccounts";
import { installKbDemo } from "./demoKb";
import { installPublishDemo } from "./demoPublish";

export const DEMO_PORT = 17890;
export const EDITOR_CSS_KEY = "quorvane.demo.editor_css";
// Uploads of the extensions listed here (a JSON array) wait until they are taken off the list, so
// the placeholders can be watched and the uploads finished in a chosen order.
export const UPLOAD_HOLD_KEY = "quorvane.demo.upload_hold";

const IMAGE_EXTENSIONS = ["png", "jpg", "jpeg", "gif", "webp", "svg"];

function imageExtension(raw: string): string {
  const ext = raw.trim().replace(/^\.+/, "").toLowerCase();
  if (!IMAGE_EXTENSIONS.includes(ext)) throw `不支持的图片格式，仅支持：${IMAGE_EXTENSIONS.join(", ")}`;
  return ext;
}

function decodedSize(b64: string): number {
  try {
    return atob(b64).length;
  } catch {
    throw "图片数据无效（base64 解码失败）";
  }
}

function heldUploads(): string[] {
  try {
    const held = JSON.parse(globalThis.localStorage?.getItem(UPLOAD_HOLD_KEY) ?? "[]") as unknown;
    return Array.isArray(held) ? held.filter((x): x is string => typeof x === "string") : [];
  } catch {
    return [];
  }
}

// A small world for running the interface without the application: the browser-only development
// mode and the end-to-end tests. Any code of letters and digits signs in.
export function installDemo(bridge: MockBridge): void {
  // Content made in a create window stands first in the library, as the daemon lists it.
  function createContent(type: number, a: Record<string, unknown>) {
    const id = nextArticle++;
    const now = new Date().toISOString();
    articles = [
      { id, title: a.title as string, desc: a.desc as string, cover: "", status: 1, publish_status: 0, publish_type: type, created_at: now, updated_at: now } as Article,
      ...articles,
    ];
    details.set(id, { files: a.files as string[], thumb: a.thumb as string[] });
    return id;
  }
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
  // The daemon keeps the editor style across restarts of the interface.
  const storedCss = () => globalThis.localStorage?.getItem(EDITOR_CSS_KEY) ?? "";
  let imageHosting: Record<string, unknown> = { enabled: false, provider: "github" };
  let articles: Article[] = Array.from({ length: 30 }, (_, i) => ({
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
  // Image-text posts show three coloured tiles; videos a file name that the browser cannot play.
  const swatch = (c: string) =>
    `data:image/svg+xml,${encodeURIComponent(`<svg xmlns="http://www.w3.org/2000/svg" width="80" height="80"><rect width="80" height="80" fill="${c}"/></svg>`)}`;
  const details = new Map<number, { files: string[]; thumb: string[] }>();
  const detailOf = (a: Article & { publish_type?: number }) =>
    details.get(a.id) ??
    (a.publish_type === 2
      ? { files: ["#e4572e", "#29335c", "#f3a712"].map(swatch), thumb: [swatch("#e4572e")] }
      : { files: [`/videos/demo-${a.id}.mkv`], thumb: [] });
  let nextArticle = 31;
  let notifications: Notification[] = [
    { id: "n1", kind: "warning", title: "账号已登出", body: "账号 demo 已退出登录", event_type: "logout", data: '{"name":"demo"}', timestamp: Date.now() - 5 * 60_000, read: false },
    { id: "n2", kind: "success", title: "同步完成", body: null, timestamp: Date.now() - 3 * 3_600_000, read: false },
  ];
  let proxies: Proxy[] = [
    { id: 1, scheme: "http", host: "proxy.example", port: 8080, username: null, password: null, delay: 120, created_at: null, updated_at: null },
  ];
  let nextProxy = 2;
  let userSys: UserSysSettings = { watchEnable: true, watchInterval: 30, browserType: 1, fingerBrowser: "", proxyCheckAddr: "https://www.baidu.com" };
  let templates: FingerprintTemplate[] = [];
  const proxyOf = (a: Record<string, unknown>) => ({
    scheme: a.scheme as string,
    host: a.host as string,
    port: a.port as number,
    username: (a.username as string | undefined) ?? null,
    password: (a.password as string | undefined) ?? null,
  });
  const templateOf = (a: Record<string, unknown>) => ({
    name: (a.name as string).trim(),
    fingerprint: (a.fingerprint as number | null) ?? null,
    platform: (a.platform as string) ?? "windows",
    brand: (a.brand as string) ?? "Chrome",
    lang: (a.lang as string) ?? "",
    accept_lang: (a.acceptLang as string) ?? "",
    timezone: (a.timezone as string) ?? "",
    platform_version: (a.platformVersion as string) ?? "",
    brand_version: (a.brandVersion as string) ?? "",
    hardware_concurrency: (a.hardwareConcurrency as number | null) ?? null,
    gpu_vendor: (a.gpuVendor as string) ?? "",
    gpu_renderer: (a.gpuRenderer as string) ?? "",
    disable_non_proxied_udp: (a.disableNonProxiedUdp as boolean) ?? true,
    custom_args: (a.customArgs as FingerprintTemplate["custom_args"]) ?? [],
  });
  const result = (path: string) => ({ file_path: path, total_tables: 8, processed_tables: 8, total_records: 120, processing_time: "1.2s", errors: null });

  bridge.handleAll({
    get_server_status: () => ({ logged_in: loggedIn, port: DEMO_PORT, chrome: "/usr/bin/chromium", edge: null }),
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
      publish.signOut();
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
      const page = (a.params as { page?: { current?: number; size?: number } }).page ?? {};
      const size = page.size ?? 10;
      const current = page.current ?? 1;
      return { list: articles.slice((current - 1) * size, current * size), total: articles.length, page: current };
    },
    get_article: (a) => {
      const item = articles.find((x) => x.id === a.id);
      if (!item) throw "内容不存在";
      const d = detailOf(item);
      return {
        id: item.id,
        publish_type: (item as { publish_type?: number }).publish_type ?? 1,
        status: item.status,
        publish_data: { title: item.title, desc: item.desc, files: d.files, thumb: d.thumb, markdown: null },
      };
    },
    update_article: (a) => {
      const item = articles.find((x) => x.id === a.id);
      if (!item) throw "内容不存在";
      Object.assign(item, { title: a.title, desc: a.desc });
      details.set(item.id, { files: a.files as string[], thumb: a.thumb as string[] });
      return null;
    },
    create_graph_text: (a) => createContent(2, a),
    create_video: (a) => createContent(3, a),
    "plugin:window|close": () => null,
    "plugin:window|destroy": () => null,
    delete_article: (a) => {
      articles = articles.filter((x) => x.id !== a.id);
      return null;
    },
    get_editor_style_config: () => ({ id: null, user_id: null, custom_css: storedCss() }),
    save_editor_style_config: (a) => {
      globalThis.localStorage?.setItem(EDITOR_CSS_KEY, a.customCss as string);
      return { id: 1, user_id: 1, custom_css: storedCss() };
    },
    upload_image_bytes_to_daemon: async (a) => {
      const size = decodedSize(a.data as string);
      if (size === 0) throw "图片数据为空";
      if (size > 10 * 1024 * 1024) throw "图片体积过大（超过 10MB）";
      const ext = imageExtension(a.ext as string);
      while (heldUploads().includes(ext)) await new Promise((r) => setTimeout(r, 50));
      return `http://127.0.0.1:${DEMO_PORT}/files/paste-${crypto.randomUUID()}.${ext}`;
    },
    get_image_hosting_config: () => imageHosting,
    save_image_hosting_config: (a) => {
      const { clear_credentials, ...rest } = a.body as Record<string, unknown>;
      imageHosting = clear_credentials ? { ...rest, enabled: false } : rest;
      return imageHosting;
    },
    test_image_hosting_config: () => ({ url: "https://picsum.photos/seed/quorvane/200" }),
    open_article_editor: () => null,
    open_create_graph_text: () => null,
    open_create_video: () => null,
    open_edit_graph_text: () => null,
    open_edit_video: () => null,
    open_publish_window: () => null,
    get_proxies: () => proxies,
    create_proxy: (a) => {
      proxies = [...proxies, { id: nextProxy++, ...proxyOf(a), delay: null, created_at: null, updated_at: null }];
      return null;
    },
    update_proxy: (a) => {
      proxies = proxies.map((p) => (p.id === a.pid ? { ...p, ...proxyOf(a) } : p));
      return null;
    },
    delete_proxy: (a) => {
      proxies = proxies.filter((p) => p.id !== a.pid);
      return null;
    },
    check_proxy: (a) => {
      proxies = proxies.map((p) => (p.id === a.pid ? { ...p, delay: p.host?.includes("bad") ? -1 : 100 + (p.port ?? 0) % 200 } : p));
      return null;
    },
    import_proxies: () => null,
    export_proxies: () => null,
    get_user_sys: () => userSys,
    set_user_sys: (a) => {
      userSys = a.settings as UserSysSettings;
      return null;
    },
    detect_locale_via_proxy: () => ({ lang: "en-US", accept_lang: "en-US,en;q=0.9", timezone: "America/New_York" }),
    get_fingerprint_templates: () => templates,
    create_fingerprint_template: (a) => {
      const t = { id: crypto.randomUUID(), ...templateOf(a), created_at: String(Date.now()) };
      templates = [...templates, t];
      return t;
    },
    update_fingerprint_template: (a) => {
      templates = templates.map((t) => (t.id === a.id ? { ...t, ...templateOf(a) } : t));
      return null;
    },
    delete_fingerprint_template: (a) => {
      templates = templates.filter((t) => t.id !== a.id);
      return null;
    },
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
  // Updates: both sidecars up to date, no application release, the converter not yet installed.
  const upToDate = (name: string, version: string) => ({
    name,
    current_version: version,
    latest_version: version,
    update_available: false,
    min_app_satisfied: true,
    notes: null,
    error: null,
  });
  let pandocInstalled = false;
  const pandocStatus = () => ({ installed: pandocInstalled, path: pandocInstalled ? "~/.Quorvane/bin/pandoc" : null, supported: true });
  bridge.handleAll({
    get_sidecar_versions: () => ({ server: "2.3.7", kb: "2.3.0" }),
    check_sidecar_update: () => [upToDate("quorvane_server", "2.3.7"), upToDate("quorvane_kb", "2.3.0")],
    install_sidecar_update: () => ({ installed: [], failed: [] }),
    cancel_sidecar_update: () => null,
    check_for_update: () => {
      const status = {
        available: false,
        current_version: "2.3.2",
        latest_version: null,
        update_info: null,
        checking: false,
        downloading: false,
        download_progress: 0,
        error: null,
      };
      bridge.emit("update-status", status);
      return status;
    },
    install_update: () => {
      throw "没有可用的更新";
    },
    get_pandoc_status: pandocStatus,
    install_pandoc: () => {
      pandocInstalled = true;
      return pandocStatus();
    },
    cancel_pandoc_install: () => null,
  });
  const publish = installPublishDemo(bridge, { ...installAccountsDemo(bridge), articleCount: () => articles.length });
  installKbDemo(bridge);
}
