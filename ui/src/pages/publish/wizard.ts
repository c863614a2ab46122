// The publish window's wizard as pure functions: its state, the account choice, the request it
// sends and how the task's events change it.
import type { Account, Category, Platform } from "../../bridge";
import { filterByContentType, matchesAccountQuery } from "../../components/account-filter";
import { connectedEntry, logEntry, type LogEntry } from "../../stores/publishTray";
import {
  contentTypeSection,
  findMissingRequiredField,
  getSettingDefaults,
  type ContentTypeName,
  type PlatSetSetting,
  type SectionKey,
} from "../../settings-schema";

export type Step = 1 | 2 | 3 | 4 | 5;
export type PublishStatus = "idle" | "submitted" | "publishing" | "cancelling" | "cancelled" | "error" | "finished";
export type PublishMode = "browser" | "headless";
export type PublishTime = "now" | "scheduled";
export type PublishType = "publish" | "draft";

export interface AccountResult {
  name: string;
  success: boolean;
}

export interface WizardState {
  step: Step;
  selected: Account[];
  settings: Record<number, PlatSetSetting>;
  setIds: Record<number, number | null>;
  mode: PublishMode;
  time: PublishTime;
  scheduledAt: string;
  type: PublishType;
  closeBrowser: boolean;
  taskId: string | null;
  events: LogEntry[];
  status: PublishStatus;
  results: AccountResult[];
  contentId: number | null;
  contentType: string | null;
}

export function initialWizard(contentId: number | null = null, contentType: string | null = null): WizardState {
  return {
    step: 1,
    selected: [],
    settings: {},
    setIds: {},
    mode: "browser",
    time: "now",
    scheduledAt: "",
    type: "publish",
    closeBrowser: true,
    taskId: null,
    events: [],
    status: "idle",
    results: [],
    contentId,
    contentType,
  };
}

export const STEPS: { step: Step; label: string; line: string; subtitle: string }[] = [
  { step: 1, label: "选择账号", line: "选择发布目标", subtitle: "选择要发布的账号" },
  { step: 2, label: "平台设置", line: "配置发布参数", subtitle: "配置平台参数" },
  { step: 3, label: "发布选项", line: "确认发布方式", subtitle: "确认发布选项" },
  { step: 4, label: "发布中", line: "执行发布任务", subtitle: "发布任务执行中" },
  { step: 5, label: "发布结果", line: "查看完成状态", subtitle: "发布结果" },
];

export const STATUS_LINES: Record<PublishStatus, string> = {
  idle: "等待中...",
  submitted: "提交中...",
  publishing: "正在发布...",
  cancelling: "正在取消...",
  cancelled: "发布已取消",
  error: "发布出错",
  finished: "发布完成",
};

export const MISSING_CONTENT = "缺少内容参数，请从内容列表中选择要发布的内容";

// The item named by the window's address; a zero or unreadable id, or no type, is no item.
export function contentFromSearch(search: string): { contentId: number; contentType: string } | null {
  const q = new URLSearchParams(search);
  const id = Number(q.get("contentId") ?? "");
  const type = q.get("contentType");
  if (!Number.isFinite(id) || id === 0 || type === null) return null;
  return { contentId: id, contentType: type };
}

// ---- step 1 -----------------------------------------------------------------------------------

export type TagFilter = { kind: "all" } | { kind: "none" } | { kind: "category"; id: number };

export interface TagChip {
  filter: TagFilter;
  label: string;
}

export function tagChips(categories: Category[]): TagChip[] {
  const chips: TagChip[] = [
    { filter: { kind: "all" }, label: "全部" },
    { filter: { kind: "none" }, label: "无标签" },
  ];
  for (const c of categories) {
    if (c.id === null || c.id === undefined) continue;
    chips.push({ filter: { kind: "category", id: c.id }, label: c.name ? c.name : "未命名" });
  }
  return chips;
}

export function sameFilter(a: TagFilter, b: TagFilter): boolean {
  return a.kind === b.kind && (a.kind !== "category" || a.id === (b as { id: number }).id);
}

// A second click on the active chip clears it.
export function toggleChip(active: TagFilter, clicked: TagFilter): TagFilter {
  return sameFilter(active, clicked) ? { kind: "all" } : clicked;
}

// Logged-in accounts whose platform takes the content kind; an account without an id cannot be
// sent to the daemon, so it is never offered.
export function candidates(accounts: Account[], platforms: Platform[], contentType: string | null): Account[] {
  const loggedIn = accounts.filter((a) => a.login === true && typeof a.id === "number");
  return filterByContentType(loggedIn, platforms, contentType);
}

export function noCandidateText(accounts: Account[]): [string, string] {
  return accounts.some((a) => a.login === true)
    ? ["没有支持发布此类型内容的已登录账号", "当前选择的内容类型在已登录账号对应的平台中不受支持"]
    : ["暂无可用的已登录账号", "请先在「账号库」中登录平台账号"];
}

export function filterAccounts(list: Account[], tag: TagFilter, query: string): Account[] {
  const tagged = list.filter((a) => {
    if (tag.kind === "all") return true;
    const cats = a.categories ?? [];
    if (tag.kind === "none") return cats.length === 0;
    return cats.some((c) => c.id === tag.id);
  });
  // Only the name, the platform's name and the remark are searched.
  return tagged.filter((a) => matchesAccountQuery({ ...a, plat_type: null }, query));
}

export function toggleAccount(selected: Account[], account: Account): Account[] {
  return selected.some((a) => a.id === account.id) ? selected.filter((a) => a.id !== account.id) : [...selected, account];
}

export function allFilteredSelected(selected: Account[], filtered: Account[]): boolean {
  return filtered.length > 0 && filtered.every((f) => selected.some((a) => a.id === f.id));
}

// "全选当前筛选" / "取消当前筛选".
export function toggleFiltered(selected: Account[], filtered: Account[]): Account[] {
  if (allFilteredSelected(selected, filtered)) return selected.filter((a) => !filtered.some((f) => f.id === a.id));
  return [...selected, ...filtered.filter((f) => !selected.some((a) => a.id === f.id))];
}

export function keepCandidates(selected: Account[], list: Account[]): Account[] {
  const next = selected.filter((a) => list.some((c) => c.id === a.id));
  return next.length === selected.length ? selected : next;
}

export function accountName(a: Account): string {
  const name = a.name?.trim();
  if (name) return name;
  if (a.platform_name) return a.platform_name;
  return `账号 ${a.id}`;
}

// ---- step 2 -----------------------------------------------------------------------------------

// The schema's key for an account: its platform type, else its platform's name.
export function schemaKey(a: Account): string {
  return a.plat_type || a.platform_name || "";
}

export function settingsPass(a: Account, setting: PlatSetSetting | undefined, contentType: string | null): boolean {
  return findMissingRequiredField(schemaKey(a), setting ?? {}, contentType) === null;
}

export function allSettingsPass(s: WizardState): boolean {
  return s.selected.every((a) => settingsPass(a, s.settings[a.id!], s.contentType));
}

export const isPlainObject = (v: unknown): v is Record<string, unknown> =>
  typeof v === "object" && v !== null && !Array.isArray(v);

export function isEmptySetting(s: PlatSetSetting | undefined): boolean {
  return s === undefined || Object.keys(s).length === 0;
}

// Accounts that can take a platform's default set: those with a platform and no set applied.
export function defaultSetGroups(s: WizardState): Map<number, number[]> {
  const groups = new Map<number, number[]>();
  for (const a of s.selected) {
    if (a.platform_id === null || a.platform_id === undefined) continue;
    if (s.setIds[a.id!] !== undefined && s.setIds[a.id!] !== null) continue;
    groups.set(a.platform_id, [...(groups.get(a.platform_id) ?? []), a.id!]);
  }
  return groups;
}

export interface SetLike {
  id?: number | null;
  default?: boolean | null;
  enable?: boolean | null;
  setting?: unknown;
}

export function defaultSetSetting(sets: SetLike[]): PlatSetSetting | null {
  const set = sets.find((x) => x.default === true && x.enable !== false);
  return set && isPlainObject(set.setting) ? (structuredClone(set.setting) as PlatSetSetting) : null;
}

// Fills only accounts still without settings; what the user entered meanwhile stays.
export function applyDefaultSet(s: WizardState, accountIds: number[], setting: PlatSetSetting): WizardState {
  const settings = { ...s.settings };
  let changed = false;
  for (const id of accountIds) {
    if (!isEmptySetting(settings[id])) continue;
    settings[id] = structuredClone(setting);
    changed = true;
  }
  return changed ? { ...s, settings } : s;
}

export function setChoiceLabel(set: SetLike & { name?: string | null }): string {
  return `${set.name ? set.name : `配置 ${set.id}`}${set.default === true ? " (默认)" : ""}`;
}

export function chooseSet(s: WizardState, accountId: number, set: SetLike | null): WizardState {
  if (!set) return { ...s, setIds: { ...s.setIds, [accountId]: null } };
  const setting = isPlainObject(set.setting) ? (structuredClone(set.setting) as PlatSetSetting) : {};
  return {
    ...s,
    settings: { ...s.settings, [accountId]: setting },
    setIds: { ...s.setIds, [accountId]: set.id ?? null },
  };
}

// ---- the request ------------------------------------------------------------------------------

export interface PostAccount {
  id: number;
  platName: string;
  settings: Record<string, unknown>;
}

export interface PublishRequestBody {
  headless: boolean;
  syncDraft: boolean;
  closeBrowser: boolean;
  postAccounts: PostAccount[];
}

function sectionOf(contentType: string | null): SectionKey | null {
  return contentType && Object.hasOwn(contentTypeSection, contentType)
    ? contentTypeSection[contentType as ContentTypeName]
    : null;
}

// Later members win: schema defaults, the "common" section, the content kind's section, then the
// two keys the daemon reads for every account.
export function accountSettings(a: Account, setting: PlatSetSetting | undefined, s: WizardState): Record<string, unknown> {
  const section = sectionOf(s.contentType);
  const common = isPlainObject(setting?.common) ? setting.common : {};
  const own = section && isPlainObject(setting?.[section]) ? setting[section] : {};
  const scheduled = s.time === "scheduled";
  return {
    ...getSettingDefaults(schemaKey(a), s.contentType),
    ...common,
    ...own,
    platType: a.plat_type ?? "",
    timerPublish: { enable: scheduled, timer: scheduled ? s.scheduledAt : null },
  };
}

export function buildRequest(s: WizardState): PublishRequestBody {
  return {
    headless: s.mode === "headless",
    syncDraft: s.type === "draft",
    closeBrowser: s.closeBrowser,
    postAccounts: s.selected.map((a) => ({
      id: a.id!,
      platName: `${a.platform_name ?? ""} - ${a.name ?? ""}`,
      settings: accountSettings(a, s.settings[a.id!], s),
    })),
  };
}

export function setMode(s: WizardState, mode: PublishMode): WizardState {
  return { ...s, mode, closeBrowser: mode === "headless" ? true : s.closeBrowser };
}

export function closeBrowserNote(s: WizardState): string {
  if (s.mode === "headless") return "后台静默模式下自动关闭";
  return s.closeBrowser ? "发布完成后自动关闭浏览器" : "发布完成后保留浏览器窗口";
}

export function optionsSummary(s: WizardState): string {
  return `${s.type === "draft" ? "保存草稿" : "直接发布"}${s.time === "scheduled" ? " · 定时" : ""}`;
}

// ---- the task's events ------------------------------------------------------------------------

export function beginPublish(s: WizardState): WizardState {
  return { ...s, status: "publishing", events: [], results: [] };
}

export function startAccepted(s: WizardState, taskId: string): WizardState {
  return { ...s, taskId, status: "submitted" };
}

export function startFailed(s: WizardState, message: string, now: number): WizardState {
  return { ...s, status: "error", step: 4, events: [...s.events, logEntry("error", message, now)] };
}

export function resultName(a: Account): string {
  if (a.name !== null && a.name !== undefined) return a.name;
  if (a.platform_name !== null && a.platform_name !== undefined) return a.platform_name;
  return `账号 ${a.id}`;
}

export type TaskEvent =
  | { type: "connected"; taskId: string }
  | { type: "event"; entry: LogEntry }
  | { type: "finished"; taskId: string; data: unknown }
  | { type: "cancelled"; taskId: string }
  | { type: "error"; taskId: string; message: string };

export function onTaskEvent(s: WizardState, ev: TaskEvent, now: number): WizardState {
  switch (ev.type) {
    case "connected":
      return { ...s, events: [...s.events, connectedEntry(now)] };
    case "event":
      return { ...s, events: [...s.events, ev.entry] };
    case "finished": {
      const res = isPlainObject(ev.data) && Array.isArray(ev.data.res) ? ev.data.res : [];
      const results = s.selected.map((a, i) => ({ name: resultName(a), success: res[i] === true }));
      return { ...s, results, status: "finished", step: 5 };
    }
    case "cancelled":
      return { ...s, status: "cancelled" };
    case "error":
      return {
        ...s,
        status: "error",
        step: s.step < 4 ? 4 : s.step,
        events: [...s.events, logEntry("error", ev.message, now)],
      };
  }
}

// ---- following only this window's task ----------------------------------------------------------

export interface Follower {
  ownId: string | null;
  // The start is in flight: its events may come before its reply, so they wait for the id.
  pending: boolean;
  held: TaskEvent[];
  // The task that last reported its connection; a block belongs to it.
  streaming: string | null;
}

export const idleFollower: Follower = { ownId: null, pending: false, held: [], streaming: null };

function admit(f: Follower, ev: TaskEvent): { follower: Follower; take: boolean } {
  if (ev.type === "event") return { follower: f, take: f.ownId !== null && f.streaming === f.ownId };
  let streaming = f.streaming;
  if (ev.type === "connected") streaming = ev.taskId;
  else if (ev.taskId === streaming) streaming = null;
  return { follower: { ...f, streaming }, take: f.ownId !== null && ev.taskId === f.ownId };
}

export function follow(f: Follower, ev: TaskEvent): { follower: Follower; deliver: TaskEvent[] } {
  if (f.pending) return { follower: { ...f, held: [...f.held, ev] }, deliver: [] };
  const { follower, take } = admit(f, ev);
  return { follower, deliver: take ? [ev] : [] };
}

export function followStarting(f: Follower): Follower {
  return { ...f, ownId: null, pending: true, held: [] };
}

// The reply names the task; what arrived meanwhile is judged now, in arrival order.
export function followAccepted(f: Follower, taskId: string): { follower: Follower; deliver: TaskEvent[] } {
  let cur: Follower = { ...f, ownId: taskId, pending: false, held: [] };
  const deliver: TaskEvent[] = [];
  for (const ev of f.held) {
    const r = admit(cur, ev);
    cur = r.follower;
    if (r.take) deliver.push(ev);
  }
  return { follower: cur, deliver };
}

export function followRefused(f: Follower): Follower {
  let cur: Follower = { ...f, ownId: null, pending: false, held: [] };
  for (const ev of f.held) cur = admit(cur, ev).follower;
  return cur;
}
