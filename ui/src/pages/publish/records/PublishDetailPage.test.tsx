import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { MemoryRouter, Route, Routes } from "react-router-dom";
import { vi } from "vitest";
import { mockBridge } from "../../../bridge";
import { installRecordsWorld } from "../../../test/recordsWorld";
import { usePublishRecordStore } from "../../../stores/publishRecords";
import PublishDetailPage, { COPIED_MS } from "./PublishDetailPage";

const flush = () => act(() => new Promise((r) => setTimeout(r, 0)));
const settle = async () => {
  for (let i = 0; i < 4; i++) await flush();
};

function show(path: string) {
  return render(
    <MemoryRouter initialEntries={[path]}>
      <Routes>
        <Route path="/publish/:id" element={<PublishDetailPage />} />
        <Route path="/publish" element={<div>records page</div>} />
        <Route path="/accounts/manage" element={<div>accounts page</div>} />
      </Routes>
    </MemoryRouter>,
  );
}

const panel = (name: string) => screen.getByRole("group", { name });
const statText = (name: string) => screen.getByRole("group", { name }).querySelector("strong")?.textContent;

// The chart loads on demand; loaded once here, it draws without waiting.
beforeAll(async () => {
  await import("../../../components/line-chart/LineChart");
});

beforeEach(() => {
  usePublishRecordStore.getState().reset();
});

describe("detail page", () => {
  it("refuses an id that is not a number and asks nothing", async () => {
    show("/publish/abc");
    await flush();
    expect(screen.getByText("无效的记录 ID")).toBeTruthy();
    expect(mockBridge.calls).toHaveLength(0);
  });

  it("opened directly shows the record id, no content block, and waits for metrics", async () => {
    mockBridge.handle("get_record_info", () => [
      { id: 1, success: true, since: "1m30s", plat_feature: "zhihu", sync_managed: false },
      { id: 2, success: false, since: "45s", reason: "平台返回错误" },
    ]);
    show("/publish/8");
    await settle();
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("记录 #8");
    expect(screen.getByText("未知")).toBeTruthy();
    expect(mockBridge.callsOf("get_article")).toHaveLength(0);
    expect(screen.queryByRole("region", { name: "发布内容" })).toBeNull();
    expect(["平台数量", "成功发布", "发布失败", "平均耗时", "总阅读量", "总互动量"].map(statText)).toEqual([
      "2",
      "1",
      "1",
      "1m 8s",
      "等待同步",
      "等待同步",
    ]);
    for (const block of ["数据表现", "单作品累计趋势", "排行"]) expect(screen.queryByRole("region", { name: block })).toBeNull();
    expect(screen.getByText("平台返回错误")).toBeTruthy();
    expect(within(screen.getByRole("region", { name: "自动分析" })).getByText("本次发布覆盖 2 个平台，成功 1 个，失败 1 个")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "返回" }));
    await flush();
    expect(screen.getByText("records page")).toBeTruthy();
  });

  it("takes the record from the records page, with its content; a failing read shows its text", async () => {
    usePublishRecordStore.setState({
      records: [{ id: 3, created_at: "2024-06-01 10:00:00", updated_at: null, content_id: 30, publish_type: 2, status: 3, since: "1m" }],
    });
    mockBridge.handle("get_article", () => ({
      publish_data: { title: "图文标题", desc: "摘要", thumb: ["/home/u/a.png", "https://x/b.png"], files: ["/home/u/doc/报告.pdf"], markdown: null },
    }));
    mockBridge.handle("get_record_info", () => {
      throw "响应解析失败: duplicate field `id`";
    });
    show("/publish/3");
    await settle();
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("图文标题");
    expect(screen.getByText("部分成功")).toBeTruthy();
    expect(screen.getByText("图文")).toBeTruthy();
    expect(screen.getByText("直发")).toBeTruthy();
    expect(screen.getByText(/2024年6月1日/)).toBeTruthy();
    expect(screen.getByRole("alert").textContent).toBe("响应解析失败: duplicate field `id`");
    expect(mockBridge.callsOf("get_article")).toEqual([{ id: 30 }]);
  });

  it("shows the content block with its covers through local asset addresses", async () => {
    usePublishRecordStore.setState({
      records: [{ id: 3, created_at: null, updated_at: null, content_id: 30, publish_type: 1, status: 4, since: null }],
    });
    mockBridge.handle("get_article", () => ({
      publish_data: { title: "T", desc: "摘要", thumb: ["/home/u/a.png", "https://x/b.png"], files: ["/home/u/doc/报告.pdf"], markdown: null },
    }));
    mockBridge.handle("get_record_info", () => []);
    show("/publish/3");
    await settle();
    const block = screen.getByRole("region", { name: "发布内容" });
    expect(within(block).getByText("封面图 (2)")).toBeTruthy();
    expect([...block.querySelectorAll("img")].map((i) => i.getAttribute("src"))).toEqual([
      "asset://localhost/%2Fhome%2Fu%2Fa.png",
      "https://x/b.png",
    ]);
    expect(within(block).getByText("附件 (1)")).toBeTruthy();
    expect(within(block).getByText("报告.pdf")).toBeTruthy();
    expect(screen.getByText("暂无平台发布详情")).toBeTruthy();
    expect(screen.getByText("暂无发布数据")).toBeTruthy();
  });

  // Drawing the chart in jsdom is slow on a busy machine.
  it("with metrics: the table, the trend of the chosen work, rankings and the summary", async () => {
    installRecordsWorld(mockBridge);
    show("/publish/2");
    await settle();
    const table = screen.getByRole("region", { name: "数据表现" });
    const rows = within(table).getAllByRole("row").map((r) => within(r).queryAllByRole("cell").map((c) => c.textContent));
    expect(rows.slice(1)).toEqual([
      ["微信公众号", "技术小站", "640", "8", "40", "10", "6"],
      ["知乎", "知乎写作者", "--", "--", "--", "--", "--"],
    ]);
    expect(statText("总阅读量")).toBe("640");
    expect(statText("总互动量")).toBe("64");

    const trend = screen.getByRole("region", { name: "单作品累计趋势" });
    expect(within(trend).getAllByRole("button").map((b) => b.textContent)).toEqual(["微信公众号"]);
    expect(mockBridge.callsOf("get_record_metric_history")).toEqual([{ rid: 2, range: "30d", bucket: "day" }]);
    const chart = await within(trend).findByRole("figure", { name: "累计趋势" });
    expect(chart.querySelectorAll(".recharts-line").length).toBe(5);
    expect(chart.textContent).toContain("阅读");

    expect(within(screen.getByRole("group", { name: "阅读量排行" })).getAllByText(/^\d/).map((e) => e.textContent)).toEqual(["640", "0"]);
    expect(within(screen.getByRole("group", { name: "互动率分析" })).getByText("10.0%")).toBeTruthy();
    expect(within(screen.getByRole("region", { name: "自动分析" })).getAllByRole("listitem").map((l) => l.textContent)).toEqual([
      "本次发布覆盖 3 个平台，成功 2 个，失败 1 个",
      "阅读量最高的平台是「微信公众号」，共 640 次阅读",
      "互动率最高的平台是「微信公众号」，互动率 10.0%",
      "总阅读量 640，总互动量 64",
    ]);
  }, 20_000);

  it("asks the history again when the chosen work's sync time moves; an empty or failed history shows none", async () => {
    let synced = "2024-06-01T10:00:00Z";
    const list = () => [
      { id: 1, success: true, sync_managed: true, identity_status: "CONFIRMED", metrics_status: "FRESH", metrics_initialized: true, metrics_last_synced_at: synced, canonical_work_id: "w1", read_num: 5, plat_feature: "a" },
      { id: 2, success: true, metrics_initialized: true, read_num: 3, plat_feature: "b" },
    ];
    mockBridge.handle("get_record_info", list);
    mockBridge.handle("get_record_metric_history", (a) => {
      if (a.rid === 2) throw "请求失败";
      return [];
    });
    show("/publish/1");
    await settle();
    const trend = screen.getByRole("region", { name: "单作品累计趋势" });
    expect(within(trend).getByText("暂无历史快照")).toBeTruthy();
    fireEvent.click(within(trend).getByRole("button", { name: "记录 2" }));
    await settle();
    expect(within(trend).getByText("暂无历史快照")).toBeTruthy();
    fireEvent.click(within(trend).getByRole("button", { name: "w1" }));
    await settle();
    synced = "2024-06-02T10:00:00Z";
    mockBridge.handle("retry_record_metrics", () => null);
    expect(mockBridge.callsOf("get_record_metric_history").map((a) => a.rid)).toEqual([1, 2, 1]);
    // A re-read that brings a new sync time asks again.
    fireEvent.click(within(panel("a")).getByRole("button", { name: "立即同步" }));
    await settle();
    expect(mockBridge.callsOf("retry_record_metrics")).toEqual([{ rid: 1 }]);
    expect(mockBridge.callsOf("get_record_metric_history").map((a) => a.rid)).toEqual([1, 2, 1, 1]);
  });

  it("reads again every 10 s while a followed result is moving, and not while the page is hidden", async () => {
    vi.useFakeTimers();
    let hidden = false;
    vi.spyOn(document, "visibilityState", "get").mockImplementation(() => (hidden ? "hidden" : "visible"));
    let identity = "PENDING";
    mockBridge.handle("get_record_info", () => [{ id: 1, success: true, sync_managed: true, identity_status: identity }]);
    show("/publish/1");
    await act(() => vi.advanceTimersByTimeAsync(0));
    const reads = () => mockBridge.callsOf("get_record_info").length;
    expect(reads()).toBe(1);
    await act(() => vi.advanceTimersByTimeAsync(10_000));
    expect(reads()).toBe(2);
    hidden = true;
    act(() => void document.dispatchEvent(new Event("visibilitychange")));
    await act(() => vi.advanceTimersByTimeAsync(30_000));
    expect(reads()).toBe(2);
    identity = "CONFIRMED";
    hidden = false;
    act(() => void document.dispatchEvent(new Event("visibilitychange")));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(reads()).toBe(3);
    await act(() => vi.advanceTimersByTimeAsync(30_000));
    expect(reads()).toBe(3);
    expect(screen.getByText("作品已确认")).toBeTruthy();
  });

  it("runs a retry with its controls disabled, reads again after it, and shows a failure below the panel", async () => {
    let release: () => void = () => undefined;
    mockBridge.handle("get_record_info", () => [
      { id: 4, success: true, sync_managed: true, identity_status: "RETRY_WAIT", metrics_status: "AUTH_REQUIRED", plat_feature: "zhihu", identity_last_error_code: "AMBIGUOUS" },
    ]);
    mockBridge.handle("retry_record_identity", () => new Promise<void>((r) => (release = r)).then(() => Promise.reject("识别任务繁忙")));
    show("/publish/1");
    await settle();
    const p = panel("zhihu");
    expect(within(p).getByText("找到多个候选作品，请手工确认")).toBeTruthy();
    expect(within(p).getByText("最后同步：尚未同步")).toBeTruthy();
    expect(within(p).queryByRole("button", { name: "立即同步" })).toBeNull();
    fireEvent.click(within(p).getByRole("button", { name: "重试识别" }));
    await flush();
    expect(mockBridge.callsOf("retry_record_identity")).toEqual([{ rid: 4 }]);
    expect(within(p).getByRole("button", { name: "重试识别" })).toHaveProperty("disabled", true);
    expect(within(p).getByRole("button", { name: "手工绑定" })).toHaveProperty("disabled", true);
    expect(within(p).getByRole("button", { name: "重新登录" })).toHaveProperty("disabled", false);
    release();
    await settle();
    expect(within(p).getByRole("alert").textContent).toBe("识别任务繁忙");
    expect(within(p).getByRole("button", { name: "重试识别" })).toHaveProperty("disabled", false);
    expect(mockBridge.callsOf("get_record_info")).toHaveLength(2);
    fireEvent.click(within(p).getByRole("button", { name: "重新登录" }));
    await flush();
    expect(screen.getByText("accounts page")).toBeTruthy();
  });

  it("copies the work link and says so for 2 s", async () => {
    vi.useFakeTimers();
    const writeText = vi.fn(async () => undefined);
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    mockBridge.handle("get_record_info", () => [
      { id: 1, success: true, canonical_url: "", link: "https://p/1", plat_feature: "a" },
      { id: 2, success: true, plat_feature: "b" },
    ]);
    show("/publish/1");
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(within(panel("b")).getByText("暂无作品链接")).toBeTruthy();
    fireEvent.click(within(panel("a")).getByRole("button", { name: "https://p/1" }));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(writeText).toHaveBeenCalledWith("https://p/1");
    expect(within(panel("a")).getByText("已复制")).toBeTruthy();
    await act(() => vi.advanceTimersByTimeAsync(COPIED_MS));
    expect(within(panel("a")).queryByText("已复制")).toBeNull();
  });
});

describe("binding by hand", () => {
  it("selects the first candidate with the confirmation ticked, and binds it", async () => {
    installRecordsWorld(mockBridge);
    show("/publish/2");
    await settle();
    fireEvent.click(within(panel("知乎")).getByRole("button", { name: "手工绑定" }));
    await settle();
    const dialog = screen.getByRole("dialog", { name: "绑定平台作品" });
    const first = within(dialog).getByRole("button", { name: /zh-3001/ });
    expect(first.getAttribute("aria-pressed")).toBe("true");
    expect(first.textContent).toContain("置信度 80");
    expect(first.textContent).toContain("尚未验证账号归属");
    // The daemon's word for where it found a candidate reads in Chinese; other texts as they came.
    expect(first.textContent).toContain("· 作品列表");
    const second = within(dialog).getByRole("button", { name: /zh-3002/ });
    expect(second.textContent).toContain("· 标题匹配");
    expect(second.textContent).not.toContain("title_match");
    const ack = within(dialog).getByRole("checkbox", { name: "我确认在无法验证账号归属时仍绑定该作品" }) as HTMLInputElement;
    expect(ack.checked).toBe(true);

    // Typing clears the choice; an empty text with no choice cannot be sent.
    const field = within(dialog).getByPlaceholderText("作品 ID 或 https://...");
    fireEvent.change(field, { target: { value: "   " } });
    expect(first.getAttribute("aria-pressed")).toBe("false");
    expect(within(dialog).getByRole("button", { name: "确认绑定" })).toHaveProperty("disabled", true);
    fireEvent.click(first);
    fireEvent.click(within(dialog).getByRole("button", { name: "确认绑定" }));
    await settle();
    expect(mockBridge.callsOf("bind_record_identity")).toEqual([
      { rid: 3, request: { work_id: "zh-3001", work_url: "https://zhihu.example/p/3001", candidate_id: 31, ack_unverified: true, expected_version: 1 } },
    ]);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(within(panel("知乎")).getByText("作品已确认")).toBeTruthy();
  });

  it("on a version conflict reads again, shows the notice, and the next try sends the new version", async () => {
    let version = 1;
    mockBridge.handle("get_record_info", () => [{ id: 5, success: true, sync_managed: true, identity_status: "MANUAL_REQUIRED", version, plat_feature: "x" }]);
    mockBridge.handle("get_identity_candidates", () => []);
    mockBridge.handle("bind_record_identity", (a) => {
      if ((a.request as { expected_version: number }).expected_version !== version) throw "记录已被后台更新";
      return null;
    });
    show("/publish/1");
    await settle();
    version = 2;
    fireEvent.click(within(panel("x")).getByRole("button", { name: "手工绑定" }));
    await settle();
    const dialog = screen.getByRole("dialog", { name: "绑定平台作品" });
    fireEvent.change(within(dialog).getByPlaceholderText("作品 ID 或 https://..."), { target: { value: " https://x/9 " } });
    fireEvent.click(within(dialog).getByRole("button", { name: "确认绑定" }));
    await settle();
    expect(within(dialog).getByRole("alert").textContent).toBe("记录已被后台更新，已为你刷新，请确认后重试");
    expect(mockBridge.callsOf("get_identity_candidates")).toHaveLength(2);
    fireEvent.click(within(dialog).getByRole("button", { name: "确认绑定" }));
    await settle();
    expect(mockBridge.callsOf("bind_record_identity").map((c) => c.request)).toEqual([
      { work_id: "", work_url: "https://x/9", candidate_id: 0, ack_unverified: false, expected_version: 1 },
      { work_id: "", work_url: "https://x/9", candidate_id: 0, ack_unverified: false, expected_version: 2 },
    ]);
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("shows any other refusal unchanged and stays open", async () => {
    mockBridge.handle("get_record_info", () => [{ id: 5, success: true, sync_managed: true, identity_status: "PENDING", plat_feature: "x" }]);
    mockBridge.handle("get_identity_candidates", () => [
      { id: 8, record_info_id: 5, work_id: "v1", work_url: null, confidence: 99, source: "s", verifiable: true, verified: true },
    ]);
    mockBridge.handle("bind_record_identity", () => {
      throw "作品不属于该账号";
    });
    show("/publish/1");
    await settle();
    fireEvent.click(within(panel("x")).getByRole("button", { name: "手工绑定" }));
    await settle();
    const dialog = screen.getByRole("dialog", { name: "绑定平台作品" });
    expect((within(dialog).getByRole("checkbox") as HTMLInputElement).checked).toBe(false);
    expect(within(dialog).getByText(/已验证账号归属/)).toBeTruthy();
    fireEvent.click(within(dialog).getByRole("button", { name: "确认绑定" }));
    await settle();
    expect(within(dialog).getByRole("alert").textContent).toBe("作品不属于该账号");
    expect(mockBridge.callsOf("get_record_info")).toHaveLength(1);
  });
});
