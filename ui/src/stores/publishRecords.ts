import { create } from "zustand";
import { z } from "zod";
import { errorText, invoke, type PublishRecord } from "../bridge";
import { parseRecordInfoList, type RecordInfo } from "../pages/publish/recordInfo";
import { contentIds, RECORDS_PAGE_SIZE, type Titles } from "../pages/publish/records/records";
import { registerSignOutReset } from "./resets";

const int = z.number().nullish().transform((v) => v ?? null);
const text = z.string().nullish().transform((v) => v ?? null);

const recordSchema = z.object({
  id: int,
  created_at: text,
  updated_at: text,
  content_id: int,
  publish_type: int,
  status: int,
  since: text,
});

const listSchema = z.object({
  list: z.array(recordSchema).nullish(),
  pager: z.object({ total: int, size: int, current: int }).nullish(),
});

export function parseRecordList(value: unknown) {
  const parsed = listSchema.safeParse(value);
  if (!parsed.success) throw "返回数据格式错误: RecordListResponse";
  return parsed.data;
}

// The title of a content item, or null when it has none or cannot be read.
export async function contentTitle(id: number): Promise<string | null> {
  const detail = await invoke("get_article", { id });
  const title = detail?.publish_data?.title;
  return typeof title === "string" && title !== "" ? title : null;
}

export async function loadRecordInfo(prid: number): Promise<RecordInfo[]> {
  return parseRecordInfoList(await invoke("get_record_info", { prid }));
}

interface RecordsState {
  records: PublishRecord[];
  total: number;
  page: number;
  isLoading: boolean;
  error: string | null;
  titles: Titles;
  infos: Record<number, RecordInfo[]>;
  status: number | null;
  recordType: number | null;
  search: string;
  // Grows with every fetch; the background loading of an older fetch stops when it moves on.
  generation: number;
  fetch(page?: number): Promise<void>;
  setStatus(status: number | null): Promise<void>;
  setRecordType(recordType: number | null): Promise<void>;
  setSearch(search: string): void;
  remove(prid: number): Promise<string | null>;
  reset(): void;
}

const initial = {
  records: [] as PublishRecord[],
  total: 0,
  page: 1,
  isLoading: false,
  error: null,
  titles: {} as Titles,
  infos: {} as Record<number, RecordInfo[]>,
  status: null,
  recordType: null,
  search: "",
  generation: 0,
};

export const usePublishRecordStore = create<RecordsState>()((set, get) => {
  const current = (generation: number) => get().generation === generation;

  const loadDetails = async (generation: number, records: PublishRecord[]) => {
    for (const id of contentIds(records)) {
      if (!current(generation)) return;
      try {
        const title = await contentTitle(id);
        if (title !== null && current(generation)) set({ titles: { ...get().titles, [id]: title } });
      } catch (e) {
        console.warn("[publish-record] 加载文章标题失败:", errorText(e));
      }
    }
    for (const r of records) {
      if (typeof r.id !== "number") continue;
      if (!current(generation)) return;
      try {
        const list = await loadRecordInfo(r.id);
        if (current(generation)) set({ infos: { ...get().infos, [r.id]: list } });
      } catch (e) {
        console.warn("[publish-record] 加载平台详情失败:", errorText(e));
      }
    }
  };

  return {
    ...initial,
    async fetch(page) {
      const want = page ?? get().page;
      const generation = get().generation + 1;
      set({ generation, isLoading: true, error: null });
      const { status, recordType } = get();
      try {
        const reply = parseRecordList(
          await invoke("get_publish_records", { status, recordType, size: RECORDS_PAGE_SIZE, current: want }),
        );
        if (!current(generation)) return;
        const records = reply.list ?? [];
        set({
          records,
          total: reply.pager?.total ?? 0,
          page: reply.pager?.current ?? want,
          infos: {},
          isLoading: false,
        });
        void loadDetails(generation, records);
      } catch (e) {
        if (current(generation)) set({ isLoading: false, error: errorText(e) });
      }
    },
    async setStatus(status) {
      set({ status, page: 1 });
      await get().fetch(1);
    },
    async setRecordType(recordType) {
      set({ recordType, page: 1 });
      await get().fetch(1);
    },
    setSearch(search) {
      set({ search });
    },
    async remove(prid) {
      try {
        await invoke("delete_record", { prid });
      } catch (e) {
        return errorText(e);
      }
      await get().fetch();
      return null;
    },
    reset() {
      // A fetch still under way must not fill the emptied page.
      set({ ...initial, generation: get().generation + 1 });
    },
  };
});

registerSignOutReset("publish-records", () => usePublishRecordStore.getState().reset());
