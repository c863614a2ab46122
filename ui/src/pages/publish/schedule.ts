// The scheduled publish time: a local "yyyy-MM-dd HH:mm:ss" text, checked against a clock the
// caller passes in.

export const MIN_LEAD_HOURS = 5;
export const MAX_AHEAD_DAYS = 7;
export const DEFAULT_TIME = "09:00";

const HOUR = 3_600_000;
const DAY = 24 * HOUR;

const pad = (n: number) => String(n).padStart(2, "0");

export function dayText(d: Date): string {
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

function startOfDay(d: Date): Date {
  return new Date(d.getFullYear(), d.getMonth(), d.getDate());
}

// The first and last day that can be picked.
export function pickableDays(now: Date): { first: Date; last: Date } {
  return {
    first: startOfDay(new Date(now.getTime() + MIN_LEAD_HOURS * HOUR)),
    last: startOfDay(new Date(now.getTime() + (MAX_AHEAD_DAYS + 1) * DAY)),
  };
}

export function canPick(day: Date, now: Date): boolean {
  const { first, last } = pickableDays(now);
  const d = startOfDay(day).getTime();
  return d >= first.getTime() && d <= last.getTime();
}

export interface Scheduled {
  date: string; // yyyy-MM-dd, or "" before a day is chosen
  time: string; // HH:mm
}

export function splitScheduled(text: string): Scheduled {
  const m = /^(\d{4}-\d{2}-\d{2}) (\d{2}:\d{2}):\d{2}$/.exec(text);
  return m ? { date: m[1], time: m[2] } : { date: "", time: DEFAULT_TIME };
}

// A new day keeps the chosen time.
export function withDay(text: string, day: Date): string {
  return `${dayText(day)} ${splitScheduled(text).time}:00`;
}

// A new time goes to the chosen day, or to today before one is chosen.
export function withTime(text: string, time: string, now: Date): string {
  if (!/^\d{2}:\d{2}$/.test(time)) return text;
  const { date } = splitScheduled(text);
  return `${date || dayText(now)} ${time}:00`;
}

export function parseScheduled(text: string): Date | null {
  const m = /^(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})$/.exec(text);
  if (!m) return null;
  const [y, mo, d, h, mi, s] = m.slice(1).map(Number);
  return new Date(y, mo - 1, d, h, mi, s);
}

export function scheduleWarning(text: string, now: Date): string | null {
  const at = parseScheduled(text);
  if (!at) return null;
  const ahead = at.getTime() - now.getTime();
  if (ahead < MIN_LEAD_HOURS * HOUR) return `定时发布时间需至少在 ${MIN_LEAD_HOURS} 小时后`;
  if (ahead > MAX_AHEAD_DAYS * DAY) return `定时发布时间不能超过 ${MAX_AHEAD_DAYS} 天`;
  return null;
}

export function dayButtonText(text: string): string {
  const { date } = splitScheduled(text);
  if (!date) return "选择日期";
  const [y, m, d] = date.split("-").map(Number);
  return `${y}年${m}月${d}日`;
}

// The days of a month's calendar grid, weeks starting on Monday; days of the neighbouring
// months are null.
export function monthGrid(year: number, month: number): (Date | null)[] {
  const first = new Date(year, month, 1);
  const lead = (first.getDay() + 6) % 7;
  const days = new Date(year, month + 1, 0).getDate();
  const cells: (Date | null)[] = Array.from({ length: lead }, () => null);
  for (let d = 1; d <= days; d++) cells.push(new Date(year, month, d));
  while (cells.length % 7 !== 0) cells.push(null);
  return cells;
}
