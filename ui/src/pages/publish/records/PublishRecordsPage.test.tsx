import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { MemoryRouter, Route, Routes, useParams } from "react-router-dom";
import { vi } from "vitest";
import { mockBridge, type PublishRecord } from "../../../bridge";
import { usePublishRecordStore } from "../../../stores/publishRecords";
import { runSignOutResets } from "../../../stores/resets";
import PublishRecordsPage, { DELETE_ASK_MS } from "./PublishRecordsPage";

const flush = () => act(() => new Promise((r) => setTimeout(r, 0)));

const rec = (id: number, fields: Partial<PublishRecord> = {}): PublishRecord => ({
  id,
  created_at: "2024-06-01T10:00:00Z",
  updated_at: null,
  content_id: id * 10,
  publish_type: 1,
  status: 4,
  since: "0m30s",
  ...fields,
});

// A daemon with `records`, titles for some content ids and results per record.
function world(records: PublishRecord[], titles: Record<number, string> = {}, infos: Record<number, unknown[]> = {}) {
  const state = { records, total: records.length, failDelete: false };
  mockBridge.handleAll({
    get_publish_records: (a) => {
      const start = ((a.current as number) - 1) * (a.size as number);
      return { list: state.records.slice(start, start + (a.size as number)), pager: { total: state.total, size: a.size, current: a.current } };
    },
    get_article: (a) => {
      const title = titles[a.id as number];
      if (title === undefined) throw "文章不存在";
      return { id: a.id, publish_type: 1, status: 1, publish_data: { title, desc: null, files: null, thumb: null, markdown: null } };
    },
    get_record_info: (a) => infos[a.prid as number] ?? [],
    delete_record: (a) => {
      if (state.failDelete) throw "删除失败: 记录被占用";
      state.records = state.records.filter((r) => r.id !== a.prid);
      state.total = state.records.length;
      return null;
    },
  });
  return state;
}

function Detail() {
  return <div>detail {useParams().id}</div>;
}

function show() {
  return render(
    <MemoryRouter initialEntries={["/publish"]}>
      <Routes>
        <Route path="/publish" element={<PublishRecordsPage />} />
        <Route path="/publish/:id" element={<Detail />} />
      </Routes>
    </MemoryRouter>,
  );
}

const rows = () => screen.queryAllByTestId("record-row");

beforeEach(() => {
  usePublishRecordStore.getState().reset();
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
});

describe("records page", () => {
  it("asks 12 a page, names rows by title or by type and id, and shows each record's results", async () => {
    world([rec(1), rec(2, { publish_type: 2, status: 3 })], { 10: "周报" }, {
      2: [
        { id: 21, success: true, plat_feature: "zhihu", since: "0m10s" },
        { id: 22, success: false, reason: "平台返回错误", account: { name: "乙", platform: { name: "微博号", icon: "<svg xmlns='http://www.w3.org/2000/svg'/>" } } },
        { id: 23, plat_feature: "unknownplat" },
        { id: 24 },
      ],
    });
    const { container } = show();
    await flush();
    expect(mockBridge.callsOf("get_publish_records")[0]).toEqual({ status: null, recordType: null, size: 12, current: 1 });
    expect(rows().map((r) => within(r).getAllByRole("cell")[0].textContent)).toEqual(["周报", "图文 #20"]);
    expect(screen.getByText("共 2 条")).toBeTruthy();
    expect(console.warn).toHaveBeenCalledWith("[publish-record] 加载文章标题失败:", "文章不存在");

    const second = rows()[1];
    expect(within(second).getByText("部分成功")).toBeTruthy();
    expect(within(second).getByText("知乎")).toBeTruthy();
    expect(within(second).getByText("+1")).toBeTruthy();
    fireEvent.click(within(second).getByRole("button", { name: "展开平台详情" }));
    const lines = within(within(second).getByRole("list", { name: "平台详情" })).getAllByRole("listitem");
    expect(lines.map((l) => l.textContent)).toEqual([
      "知乎成功0m10s",
      "微博号乙失败平台返回错误",
      "unknownplat进行中",
      "未知平台进行中",
    ]);
    // The platform icon is an image made from the SVG text, never markup in the page.
    expect(container.querySelector("tbody svg:not(.lucide)")).toBeNull();
    expect(lines[1].querySelector("img")?.getAttribute("src")).toMatch(/^data:image\/svg\+xml/);
  });

  it("goes to page 1 when a filter changes, and pages with the switcher", async () => {
    // One record a page is enough to follow the page numbers.
    mockBridge.handle("get_publish_records", (a) => ({ list: [rec(a.current as number)], pager: { total: 40, size: 12, current: a.current } }));
    mockBridge.handle("get_article", () => ({ publish_data: null }));
    mockBridge.handle("get_record_info", () => []);
    show();
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "下一页" }));
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "下一页" }));
    await flush();
    expect(screen.getByText("3 / 4")).toBeTruthy();
    fireEvent.click(within(screen.getByRole("group", { name: "状态" })).getByRole("button", { name: "部分" }));
    await flush();
    fireEvent.click(within(screen.getByRole("group", { name: "类型" })).getByRole("button", { name: "视频" }));
    await flush();
    expect(mockBridge.callsOf("get_publish_records").map((a) => [a.status, a.recordType, a.current])).toEqual([
      [null, null, 1],
      [null, null, 2],
      [null, null, 3],
      [3, null, 1],
      [3, 3, 1],
    ]);
    expect(screen.getByText("1 / 4")).toBeTruthy();
  });

  it("searches only the loaded page, by title, content id or record id; the total stays the daemon's", async () => {
    const state = world([rec(101), rec(202), rec(303)], { 1010: "产品发布" });
    state.total = 30;
    show();
    await flush();
    fireEvent.change(screen.getByPlaceholderText("搜索..."), { target: { value: " 20 " } });
    expect(rows()).toHaveLength(1);
    expect(screen.getByText("共 30 条")).toBeTruthy();
    fireEvent.change(screen.getByPlaceholderText("搜索..."), { target: { value: "产品" } });
    expect(rows().map((r) => within(r).getAllByRole("cell")[0].textContent)).toEqual(["产品发布"]);
    fireEvent.change(screen.getByPlaceholderText("搜索..."), { target: { value: "nothing" } });
    expect(screen.getByText("暂无发布记录")).toBeTruthy();
    expect(screen.getByText("未找到匹配的记录，请调整搜索条件")).toBeTruthy();
    expect(mockBridge.callsOf("get_publish_records")).toHaveLength(1);
  });

  it("deletes on a second click within 3 s, then reads the page again; a refusal shows its text", async () => {
    vi.useFakeTimers();
    const state = world([rec(1), rec(2)]);
    show();
    await act(() => vi.advanceTimersByTimeAsync(0));
    const ask = () => fireEvent.click(within(rows()[0]).getByRole("button", { name: "删除" }));
    ask();
    expect(within(rows()[0]).getByText("删除?")).toBeTruthy();
    await act(() => vi.advanceTimersByTimeAsync(DELETE_ASK_MS));
    expect(within(rows()[0]).queryByText("删除?")).toBeNull();
    expect(mockBridge.callsOf("delete_record")).toHaveLength(0);

    state.failDelete = true;
    ask();
    fireEvent.click(within(rows()[0]).getByRole("button", { name: "确认" }));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(screen.getByRole("alert").textContent).toBe("删除失败: 记录被占用");

    state.failDelete = false;
    ask();
    fireEvent.click(within(rows()[0]).getByRole("button", { name: "确认" }));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(mockBridge.callsOf("delete_record").at(-1)).toEqual({ prid: 1 });
    expect(rows()).toHaveLength(1);
    expect(screen.queryByRole("alert")).toBeNull();
    expect(mockBridge.callsOf("get_publish_records")).toHaveLength(2);
  });

  it("a click on a row opens the detail page", async () => {
    world([rec(5)]);
    show();
    await flush();
    fireEvent.click(within(rows()[0]).getAllByRole("cell")[0]);
    await flush();
    expect(screen.getByText("detail 5")).toBeTruthy();
  });

  it("shows placeholders first, the empty text after, and a failure above the list", async () => {
    let answer: (v: unknown) => void = () => undefined;
    mockBridge.handle("get_publish_records", () => new Promise((r) => (answer = r)));
    show();
    expect(screen.getAllByTestId("skeleton")).toHaveLength(6);
    await act(async () => answer({ list: null, pager: null }));
    expect(screen.getByText("从内容页发布后，记录将在此显示")).toBeTruthy();
    expect(screen.queryByText(/共 \d+ 条/)).toBeNull();

    mockBridge.handle("get_publish_records", () => {
      throw "请求失败: connection refused";
    });
    fireEvent.click(within(screen.getByRole("group", { name: "状态" })).getByRole("button", { name: "成功" }));
    await flush();
    expect(screen.getByRole("alert").textContent).toBe("请求失败: connection refused");
  });
});

describe("records store", () => {
  it("stops an older fetch's background loading once a newer fetch has started", async () => {
    let release: () => void = () => undefined;
    const gate = new Promise<void>((r) => (release = r));
    world([rec(1), rec(2)], { 10: "一", 20: "二" }, { 1: [{ id: 11, success: true }] });
    mockBridge.handle("get_article", async (a) => {
      if (a.id === 10) await gate;
      return { id: a.id, publish_type: 1, status: 1, publish_data: { title: `t${a.id}` } };
    });
    const store = usePublishRecordStore.getState();
    await store.fetch(1);
    const newer = store.fetch(1);
    release();
    await newer;
    await flush();
    await flush();
    // The first fetch stopped after its pending title; only the second loaded the rest.
    expect(mockBridge.callsOf("get_article").map((a) => a.id)).toEqual([10, 10, 20]);
    expect(mockBridge.callsOf("get_record_info").map((a) => a.prid)).toEqual([1, 2]);
    expect(usePublishRecordStore.getState().infos[1]).toHaveLength(1);
  });

  it("is emptied by a sign-out, and a fetch under way then fills nothing", async () => {
    let answer: (v: unknown) => void = () => undefined;
    world([rec(1)]);
    await usePublishRecordStore.getState().fetch(1);
    usePublishRecordStore.getState().setSearch("x");
    mockBridge.handle("get_publish_records", () => new Promise((r) => (answer = r)));
    const pending = usePublishRecordStore.getState().fetch(2);
    runSignOutResets();
    answer({ list: [rec(9)], pager: { total: 1, size: 12, current: 2 } });
    await pending;
    const s = usePublishRecordStore.getState();
    expect([s.records, s.total, s.page, s.search, s.isLoading]).toEqual([[], 0, 1, "", false]);
  });
});
