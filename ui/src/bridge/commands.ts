// The commands the interface calls and the shapes it sends and gets back. Results are
// described as the application writes them; callers that must trust a shape validate it.

export interface SecureInfo {
  openID: string;
  logged: boolean;
}

export interface UserInfo {
  id: number;
  created_at: string;
  updated_at: string;
  name: string;
  avatar: string;
  open_id: string;
  secure: SecureInfo;
}

export interface AuthResponse {
  success: boolean;
  message?: string | null;
  user?: UserInfo | null;
}

export interface ServerStatus {
  logged_in: boolean;
  port: number | null;
  chrome?: string | null;
  edge?: string | null;
}

export type Theme = "light" | "dark" | "system";

export interface AppSettings {
  theme: Theme;
  autostart: boolean;
  close_to_tray: boolean;
}

export interface UpdateSettingsInput {
  theme?: Theme;
  autostart?: boolean;
  close_to_tray?: boolean;
}

export interface MultiTableResult {
  file_path: string;
  total_tables: number;
  processed_tables: number;
  total_records: number;
  processing_time: string;
  errors: string[] | null;
}

export interface Article {
  id: number;
  title: string;
  desc: string;
  cover: string;
  status: number;
  publish_status: number;
  publish_type: number;
  created_at: string;
  updated_at: string;
}

export interface ArticleListResponse {
  list: Article[];
  total: number;
  page: number;
}

export interface PageParams {
  current?: number;
  size?: number;
}

export type NotifKind = "info" | "success" | "warning" | "error";

export interface Notification {
  id: string;
  kind: NotifKind;
  title: string;
  body: string | null;
  event_type?: string;
  data?: string;
  timestamp: number;
  read: boolean;
}

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  title?: string;
  multiple?: boolean;
  directory?: boolean;
  filters?: DialogFilter[];
  defaultPath?: string;
}

export interface SaveDialogOptions {
  title?: string;
  filters?: DialogFilter[];
  defaultPath?: string;
}

export type PublishContentType = "article" | "graphText" | "video";

export interface Platform {
  id?: number | null;
  name?: string | null;
  plat_type?: string | null;
  icon?: string | null;
  status?: number | null;
  article?: boolean | null;
  graph_text?: boolean | null;
  video?: boolean | null;
}

export interface Category {
  id?: number | null;
  name?: string | null;
  description?: string | null;
  account_count?: number | null;
  created_at?: string | null;
  updated_at?: string | null;
}

export interface Account {
  id?: number | null;
  name?: string | null;
  avatar?: string | null;
  login?: boolean | null;
  host?: string | null;
  manager_addr?: string | null;
  login_time?: string | null;
  created_at?: string | null;
  platform_id?: number | null;
  sort?: number | null;
  fingerprint?: number | null;
  flags?: string | null;
  proxy_id?: number | null;
  platform_name?: string | null;
  platform_icon?: string | null;
  plat_type?: string | null;
  categories?: Category[] | null;
  remark?: string | null;
}

export interface OAuthAuthRes {
  authing: boolean;
  error: string;
}

export interface AddAccountsToCategoryResult {
  total: number;
  added: number;
  skipped: number;
}

export interface DeleteAccountsInCategoryResult {
  total: number;
  deleted: number;
}

export interface PlatSet {
  id?: number | null;
  name?: string | null;
  description?: string | null;
  default?: boolean | null;
  enable?: boolean | null;
  setting?: unknown;
  platform_id?: number | null;
  platform_name?: string | null;
  platform_icon?: string | null;
  created_at?: string | null;
  updated_at?: string | null;
}

export interface PlatSetArgs {
  name: string;
  description: string;
  platformId: number;
  setting?: unknown;
}

// A proxy of the daemon's pool; every key may be absent (null).
export interface Proxy {
  id: number | null;
  scheme: string | null;
  host: string | null;
  port: number | null;
  username: string | null;
  password: string | null;
  delay: number | null;
  created_at: string | null;
  updated_at: string | null;
}

export interface ProxyInput {
  scheme: string;
  host: string;
  port: number;
  username?: string;
  password?: string;
}

export interface BatchCheckResult {
  total: number | null;
  health: number | null;
  timeout: number | null;
  failed: number | null;
}

export interface UserSysSettings {
  watchEnable: boolean;
  watchInterval: number;
  browserType: number;
  fingerBrowser: string;
  proxyCheckAddr: string;
}

export interface CustomArg {
  key: string;
  value: string;
}

export interface FingerprintTemplate {
  id: string;
  name: string;
  fingerprint: number | null;
  platform: string;
  brand: string;
  lang: string;
  accept_lang: string;
  timezone: string;
  platform_version: string;
  brand_version: string;
  hardware_concurrency: number | null;
  gpu_vendor: string;
  gpu_renderer: string;
  disable_non_proxied_udp: boolean;
  custom_args: CustomArg[];
  created_at: string;
}

export interface TemplateArgs {
  name: string;
  fingerprint: number | null;
  platform: string;
  brand: string;
  lang: string;
  acceptLang: string;
  timezone: string;
  platformVersion: string;
  brandVersion: string;
  hardwareConcurrency: number | null;
  gpuVendor: string;
  gpuRenderer: string;
  disableNonProxiedUdp: boolean;
  customArgs: CustomArg[];
}

export interface DetectedLocale {
  lang: string;
  accept_lang: string;
  timezone: string;
}

export interface LocaleProxyArgs {
  scheme: string;
  host: string;
  port: number;
  username?: string;
  password?: string;
}

type NoArgs = Record<string, never>;

// Command name -> [arguments, result].
// ---- updates ----------------------------------------------------------------------------------

export interface SidecarVersions {
  server: string | null;
  kb: string | null;
}

export interface ComponentStatus {
  name: string;
  current_version: string | null;
  latest_version: string | null;
  update_available: boolean;
  min_app_satisfied: boolean;
  notes: string | null;
  error: string | null;
}

export interface InstallReport {
  installed: { name: string; from: string | null; to: string }[];
  failed: { name: string; error: string }[];
}

export interface DownloadProgress {
  name: string;
  downloaded: number;
  total: number | null;
  percent: number;
}

export interface UpdateInfo {
  version: string;
  notes: string;
  pub_date: string;
  signature: string;
  url: string;
}

export interface UpdateStatus {
  available: boolean;
  current_version: string;
  latest_version: string | null;
  update_info: UpdateInfo | null;
  checking: boolean;
  downloading: boolean;
  download_progress: number;
  error: string | null;
}

export interface PandocStatus {
  installed: boolean;
  path: string | null;
  supported: boolean;
}

export interface PublishDataOut {
  title: string | null;
  desc: string | null;
  files: string[] | null;
  thumb: string[] | null;
  markdown: string | null;
}

export interface ArticleDetail {
  id: number | null;
  publish_type: number | null;
  status: number | null;
  publish_data: PublishDataOut | null;
}

export interface EditorStyleConfig {
  custom_css: string;
}

// ---- publish records and the dashboard --------------------------------------------------------

export interface PublishRecord {
  id: number | null;
  created_at: string | null;
  updated_at: string | null;
  content_id: number | null;
  publish_type: number | null;
  status: number | null;
  since: string | null;
}

export interface Pager {
  total: number | null;
  size: number | null;
  current: number | null;
}

export interface RecordListResponse {
  list: PublishRecord[] | null;
  pager: Pager | null;
}

export interface RecordListArgs {
  status: number | null;
  recordType: number | null;
  size: number;
  current: number;
}

export interface IdentityCandidate {
  id: number | null;
  record_info_id: number | null;
  work_id: string;
  work_url: string | null;
  confidence: number;
  source: string;
  verifiable: boolean;
  verified: boolean;
}

export interface IdentityBindRequest {
  work_id: string;
  work_url: string;
  candidate_id: number;
  ack_unverified: boolean;
  expected_version: number;
}

export interface MetricHistoryPoint {
  timestamp: string;
  read_num: number | null;
  comment_num: number | null;
  share_num: number | null;
  collect_num: number | null;
  like_num: number | null;
}

export interface RecordDash {
  read_num: number;
  comment_num: number;
  share_num: number;
  collect_num: number;
  like_num: number;
}

export interface DashboardData {
  article_data: { count: number; published: number; new_week: number; pub_week: number };
  account_data: { count: number; logged: number; plat_count: number };
  publish_data: { count: number; success: number; part_success: number; failed: number };
  record_data: RecordDash;
}

export interface ChartData extends RecordDash {
  date: string;
}

export interface OverviewData {
  record_data: RecordDash;
  chart_data: ChartData[];
}

export interface Commands {
  verify_code: [{ code: string }, AuthResponse];
  get_user_info: [NoArgs, UserInfo | null];
  refresh_user_info: [NoArgs, UserInfo | null];
  clear_auth_state: [NoArgs, unknown];
  update_profile: [{ name: string | null; avatar: string | null }, UserInfo];
  get_server_status: [NoArgs, ServerStatus];
  show_main_window: [NoArgs, null];
  restart_sidecar: [{ sidecar: "quorvane_server" | "quorvane_kb" }, null];
  get_settings: [NoArgs, AppSettings];
  update_settings: [{ input: UpdateSettingsInput }, null];
  sys_export: [{ path: string }, MultiTableResult];
  sys_import: [{ path: string }, MultiTableResult];
  open_data_dir: [NoArgs, null];
  open_external_url: [{ url: string }, null];
  get_article_list: [{ params: { page: PageParams } & Record<string, unknown> }, ArticleListResponse];
  get_article: [{ id: number }, ArticleDetail];
  prepare_save_article: [
    { tempId: number | null; title: string; desc: string; files: string[]; content: string; markdown: string },
    { removedPictures: number } | null,
  ];
  get_pending_save_data: [NoArgs, unknown];
  save_article: [
    { tempId: number; title: string; desc: string; files: string[]; autoThumb: boolean; thumb: string[] },
    null,
  ];
  delete_article: [{ id: number }, null];
  open_article_editor: [{ id?: number }, null];
  open_create_graph_text: [NoArgs, null];
  open_create_video: [NoArgs, null];
  open_edit_graph_text: [{ id: number }, null];
  open_edit_video: [{ id: number }, null];
  open_publish_window: [{ contentId: number; contentType: PublishContentType }, null];
  get_notifications: [NoArgs, Notification[]];
  mark_notification_read: [{ id: string }, null];
  mark_all_read: [NoArgs, null];
  clear_read_notifications: [NoArgs, null];
  clear_all_notifications: [NoArgs, null];
  get_accounts: [NoArgs, Account[]];
  login_account: [{ platformId: number; proxy?: string; aid?: number }, null];
  open_account_manager: [{ aids: number[] }, null];
  delete_account: [{ aid: number }, null];
  set_account_fingerprint: [{ aid: number; flags: Record<string, unknown> }, null];
  set_account_remark: [{ aid: number; remark: string }, null];
  set_account_sort: [{ aid: number; sort: number }, null];
  bind_proxy: [{ accountId: number; proxyId: number }, null];
  unbind_proxy: [{ aid: number }, null];
  x_auth_url: [{ proxy?: string }, null];
  youtube_auth_url: [{ proxy?: string }, null];
  oauth_auth_res: [NoArgs, OAuthAuthRes];
  get_platforms: [NoArgs, Platform[]];
  get_categories: [NoArgs, Category[]];
  create_category: [{ name: string; description: string }, Category];
  update_category: [{ cid: number; name: string; description: string }, Category];
  delete_category: [{ cid: number }, null];
  set_account_categories: [{ aid: number; cids: number[] }, null];
  add_accounts_to_category: [{ cid: number; aids: number[] }, AddAccountsToCategoryResult];
  delete_accounts_in_category: [{ cid: number; aids: number[] }, DeleteAccountsInCategoryResult];
  get_plat_sets: [{ platformId: number }, PlatSet[]];
  create_plat_set: [PlatSetArgs, null];
  update_plat_set: [PlatSetArgs & { id: number }, null];
  delete_plat_set: [{ id: number }, null];
  toggle_plat_set_enable: [{ id: number }, null];
  set_plat_set_default: [{ id: number }, null];
  get_proxies: [{ keyword: string | null; health: string | null }, Proxy[]];
  create_proxy: [ProxyInput, null];
  update_proxy: [ProxyInput & { pid: number }, null];
  delete_proxy: [{ pid: number }, null];
  check_proxy: [{ pid: number }, null];
  batch_check_proxies: [NoArgs, BatchCheckResult];
  import_proxies: [{ path: string }, null];
  export_proxies: [{ path: string }, null];
  get_user_sys: [NoArgs, UserSysSettings];
  set_user_sys: [{ settings: UserSysSettings }, null];
  detect_locale_via_proxy: [LocaleProxyArgs, DetectedLocale];
  get_fingerprint_templates: [NoArgs, FingerprintTemplate[]];
  create_fingerprint_template: [TemplateArgs, FingerprintTemplate];
  update_fingerprint_template: [TemplateArgs & { id: string }, null];
  delete_fingerprint_template: [{ id: string }, null];
  get_sidecar_versions: [NoArgs, SidecarVersions];
  check_sidecar_update: [NoArgs, ComponentStatus[]];
  install_sidecar_update: [NoArgs, InstallReport];
  cancel_sidecar_update: [NoArgs, null];
  check_for_update: [NoArgs, UpdateStatus];
  install_update: [NoArgs, null];
  get_pandoc_status: [NoArgs, PandocStatus];
  install_pandoc: [NoArgs, PandocStatus];
  cancel_pandoc_install: [NoArgs, null];
  get_editor_style_config: [NoArgs, EditorStyleConfig];
  get_image_hosting_config: [NoArgs, unknown];
  save_image_hosting_config: [{ body: Record<string, unknown> }, unknown];
  test_image_hosting_config: [{ body: Record<string, unknown> }, unknown];
  save_editor_style_config: [{ customCss: string }, EditorStyleConfig];
  "plugin:app|version": [NoArgs, string];
  "plugin:process|restart": [NoArgs, null];
  "plugin:window|close": [{ label?: string }, null];
  "plugin:window|destroy": [{ label?: string }, null];
  "plugin:dialog|open": [{ options: OpenDialogOptions }, string | string[] | null];
  "plugin:dialog|save": [{ options: SaveDialogOptions }, string | null];
  "plugin:notification|notify": [{ options: { title: string; body: string } }, null];
  start_publish: [{ contentType: string; contentId: number; request: unknown }, string];
  cancel_publish: [{ taskId: string }, null];
  get_webhook_config: [NoArgs, unknown];
  save_webhook_config: [{ body: { enabled: boolean; provider: string; url: string; secret: string } }, unknown];
  test_webhook: [NoArgs, null];
  get_publish_records: [RecordListArgs, RecordListResponse];
  get_record_info: [{ prid: number }, unknown];
  delete_record: [{ prid: number }, null];
  get_record_metric_history: [{ rid: number; range: string | null; bucket: string | null }, MetricHistoryPoint[]];
  get_identity_candidates: [{ rid: number }, IdentityCandidate[]];
  bind_record_identity: [{ rid: number; request: IdentityBindRequest }, null];
  retry_record_metrics: [{ rid: number }, null];
  retry_record_identity: [{ rid: number }, null];
  get_dashboard: [NoArgs, DashboardData];
  get_overview: [NoArgs, OverviewData];
}

export type CommandName = keyof Commands;
export type CommandArgs<C extends CommandName> = Commands[C][0];
export type CommandResult<C extends CommandName> = Commands[C][1];
