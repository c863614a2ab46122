import { create } from "zustand";
import { z } from "zod";
import { errorText, invoke, type DashboardData, type OverviewData, type PublishRecord } from "../bridge";
import { RECENT_RECORDS } from "../pages/dashboard/dashboard";
import type { Titles } from "../pages/publish/records/records";
import { contentIds } from "../pages/publish/records/records";
import { contentTitle, parseRecordList } from "./publishRecords";
import { registerSignOutReset, sameSession } from "./resets";

const n = z.number();
const recordDash = z.object({ read_num: n, comment_num: n, share_num: n, collect_num: n, like_num: n });
const dashboardSchema = z.object({
  article_data: z.object({ count: n, published: n, new_week: n, pub_week: n }),
  account_data: z.object({ count: n, logged: n, plat_count: n }),
  publish_data: z.object({ count: n, success: n, part_success: n, failed: n }),
  record_data: recordDash,
});
const overviewSchema = z.object({
  record_data: recordDash,
  chart_data: z.array(recordDash.extend({ date: z.string() })),
});

function checked<T>(schema: z.ZodType<T>, value: unknown, what: string): T {
  const parsed = schema.safeParse(value);
  if (!parsed.success) throw `返回数据格式错误: ${what}`;
  return parsed.data;
}

interface DashboardState {
  dashboard: DashboardData | null;
  overview: OverviewData | null;
  recent: PublishRecord[];
  dashboardLoading: boolean;
  overviewLoading: boolean;
  recentLoading: boolean;
  dashboardError: string | null;
  overviewError: string | null;
  titles: Titles;
  titlesLoading: boolean;
  load(): Promise<void>;
  reset(): void;
}

const initial = {
  dashboard: null,
  overview: null,
  recent: [] as PublishRecord[],
  dashboardLoading: false,
  overviewLoading: false,
  recentLoading: false,
  dashboardError: null,
  overviewError: null,
  titles: {} as Titles,
  titlesLoading: false,
};

// Loads follow events and may overlap: only the latest one's answers land.
let latestLoad = 0;

export const useDashboardStore = create<DashboardState>()((set, get) => ({
  ...initial,
  async load() {
    const session = sameSession();
    const mine = ++latestLoad;
    const live = () => session() && mine === latestLoad;
    set({ dashboardLoading: true, overviewLoading: true, recentLoading: true, dashboardError: null, overviewError: null });
    const dashboard = (async () => {
      try {
        const value = checked(dashboardSchema, await invoke("get_dashboard"), "DashboardData");
        if (live()) set({ dashboard: value, dashboardLoading: false });
      } catch (e) {
        if (live()) set({ dashboardError: errorText(e), dashboardLoading: false });
      }
    })();
    const overview = (async () => {
      try {
        const value = checked(overviewSchema, await invoke("get_overview"), "OverviewData");
        if (live()) set({ overview: value, overviewLoading: false });
      } catch (e) {
        if (live()) set({ overview: null, overviewError: errorText(e), overviewLoading: false });
      }
    })();
    const recent = (async () => {
      let records: PublishRecord[] = [];
      try {
        records = parseRecordList(await invoke("get_publish_records", { status: null, recordType: null, size: RECENT_RECORDS, current: 1 })).list ?? [];
      } catch {
        // A failing list reads as empty.
      }
      if (!live()) return;
      set({ recent: records, recentLoading: false, titlesLoading: true });
      for (const id of contentIds(records)) {
        try {
          const title = await contentTitle(id);
          if (!live()) return;
          if (title !== null) set({ titles: { ...get().titles, [id]: title } });
        } catch {
          // The row falls back to its type and id.
        }
      }
      if (live()) set({ titlesLoading: false });
    })();
    await Promise.all([dashboard, overview, recent]);
  },
  reset() {
    set(initial);
  },
}));

registerSignOutReset("dashboard", () => useDashboardStore.getState().reset());
