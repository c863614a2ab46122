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

type NoArgs = Record<string, never>;

// Command name -> [arguments, result].
export interface Commands {
  verify_code: [{ code: string }, AuthResponse];
  get_user_info: [NoArgs, UserInfo | null];
  refresh_user_info: [NoArgs, UserInfo | null];
  clear_auth_state: [NoArgs, unknown];
  update_profile: [{ name: string | null; avatar: string | null }, UserInfo];
  get_server_status: [NoArgs, ServerStatus];
  show_main_window: [NoArgs, null];
  get_settings: [NoArgs, AppSettings];
  update_settings: [{ input: UpdateSettingsInput }, null];
  sys_export: [{ path: string }, MultiTableResult];
  sys_import: [{ path: string }, MultiTableResult];
  open_data_dir: [NoArgs, null];
  open_external_url: [{ url: string }, null];
  get_article_list: [{ params: { page: PageParams } & Record<string, unknown> }, ArticleListResponse];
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
  "plugin:app|version": [NoArgs, string];
  "plugin:process|restart": [NoArgs, null];
  "plugin:dialog|open": [{ options: OpenDialogOptions }, string | string[] | null];
  "plugin:dialog|save": [{ options: SaveDialogOptions }, string | null];
}

export type CommandName = keyof Commands;
export type CommandArgs<C extends CommandName> = Commands[C][0];
export type CommandResult<C extends CommandName> = Commands[C][1];
