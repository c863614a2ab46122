import { describe, expect, it } from "vitest";
import type { IdentityCandidate, PublishRecord } from "../../../bridge";
import { parseRecordInfoList, type RecordInfo } from "../recordInfo";
import {
  bindRequest,
  detailStats,
  durationText,
  engagementRanking,
  isVersionConflict,
  matchesSearch,
  meanSince,
  platformDots,
  readRanking,
  recordTime,
  recordTitle,
  sinceSeconds,
  summarySentences,
  trendChips,
} from "./records";

const infos = (...list: Record<string, unknown>[]): RecordInfo[] => parseRecordInfoList(list);
const record = (fields: Partial<PublishRecord>): PublishRecord => ({
  id: 7,
  created_at: null,
  updated_at: null,
  content_id: 42,
  publish_type: 1,
  status: 4,
  since: null,
  ...fields,
});

describe("titles and search", () => {
  it("names a record by its content's title, else by type and content id", () => {
    expect(recordTitle(record({}), { 42: "周报" })).toBe("周报");
    expect(recordTitle(record({ publish_type: 3 }), {})).toBe("视频 #42");
    expect(recordTitle(record({ publish_type: 9, content_id: null }), {})).toBe("内容 #—");
  });

  it.each([
    ["", true],
    ["  周", true],
    ["WEEK", true],
    ["42", true],
    ["12", true],
    ["99", false],
  ])("search %j on the loaded page", (q, kept) => {
    expect(matchesSearch(record({ id: 312 }), { 42: "Weekly 周报" }, q)).toBe(kept);
  });
});

describe("times", () => {
  const now = new Date(2026, 5, 10, 12, 0);
  it.each([
    [new Date(2026, 0, 2, 3, 4).toISOString(), "1m5s", "01-02 03:04 · 1m5s"],
    [new Date(2025, 11, 31, 23, 5).toISOString(), null, "25-12-31 23:05"],
    ["2026-03-04 05:06:07", "9s", "03-04 05:06 · 9s"],
    ["not a date", "9s", "—"],
    [null, null, "—"],
  ])("created %s since %s", (created_at, since, text) => {
    expect(recordTime(record({ created_at, since }), now)).toBe(text);
  });
});

describe("durations", () => {
  it.each([
    ["1m30s", 90],
    ["45s", 45],
    ["2m", 120],
    ["0m0s", 0],
    ["1.5s", 1.5],
    ["", 0],
    [null, 0],
    ["500ms", 0],
  ])("%j reads as %d seconds", (since, seconds) => {
    expect(sinceSeconds(since)).toBe(seconds);
  });

  it.each([
    [0, "0s"],
    [59.4, "59s"],
    [59.6, "1m"],
    [120, "2m"],
    [67.5, "1m 8s"],
    [3601, "60m 1s"],
  ])("%d seconds are written %j", (s, text) => {
    expect(durationText(s)).toBe(text);
  });

  it("averages only the durations above 0, rounding the mean before splitting it", () => {
    expect(meanSince(infos({ since: "1m30s" }, { since: "45s" }, { since: "0s" }, { since: null }))).toBe("1m 8s");
    expect(meanSince(infos({ since: "" }))).toBe("0s");
  });
});

describe("statistics, rankings and the summary", () => {
  const list = infos(
    { id: 1, success: true, read_num: 1000, like_num: 30, comment_num: 10, collect_num: 5, share_num: 5, account: { platform: { name: "公众号" } } },
    { id: 2, success: true, read_num: 10, like_num: 5, plat_feature: "zhihu" },
    { id: 3, success: true, read_num: 0, like_num: 3, plat_feature: "csdn" },
    { id: 4, success: false, reason: "x", plat_feature: "douyin" },
    { id: 5, since: "1m" },
  );

  it("counts platforms, successes and failures; a running result is neither", () => {
    expect(detailStats(list)).toMatchObject({ platforms: 5, successes: 3, failures: 1, meanSince: "1m" });
  });

  it("ranks the successful results with bars of at least 4 %", () => {
    expect(readRanking(list).map((r) => [r.name, r.value, r.bar])).toEqual([
      ["公众号", 1000, 100],
      ["zhihu", 10, 4],
      ["csdn", 0, 4],
    ]);
    expect(engagementRanking(list).map((r) => [r.name, r.value])).toEqual([
      ["公众号", 50],
      ["zhihu", 5],
      ["csdn", 3],
    ]);
  });

  it("names the highest engagement rate, not the highest engagement", () => {
    expect(summarySentences(list)).toEqual([
      "本次发布覆盖 5 个平台，成功 3 个，失败 1 个",
      "阅读量最高的平台是「公众号」，共 1,000 次阅读",
      "互动率最高的平台是「zhihu」，互动率 50.0%",
      "总阅读量 1,010，总互动量 58",
    ]);
  });

  it("leaves out what has no figures", () => {
    expect(summarySentences([])).toEqual(["暂无发布数据"]);
    expect(summarySentences(infos({ success: true, like_num: 4 }))).toEqual(["本次发布覆盖 1 个平台，成功 1 个"]);
  });
});

describe("trend chips", () => {
  it("offers results with an id and metrics, named by platform, work id or record id", () => {
    const chips = trendChips(
      infos(
        { id: 1, metrics_initialized: true, account: { platform: { name: "知乎" } }, canonical_work_id: "w1" },
        { id: 2, metrics_initialized: true, canonical_work_id: "w2", plat_feature: "zhihu" },
        { id: 3, metrics_initialized: true },
        { id: 4, metrics_initialized: false },
        { metrics_initialized: true },
      ),
    );
    expect(chips.map((c) => c.name)).toEqual(["知乎", "w2", "记录 3"]);
  });
});

describe("binding by hand", () => {
  const candidate = (fields: Partial<IdentityCandidate>): IdentityCandidate => ({
    id: 5,
    record_info_id: 1,
    work_id: "w5",
    work_url: "https://p/w5",
    confidence: 80,
    source: "list",
    verifiable: true,
    verified: false,
    ...fields,
  });

  it.each([
    ["a candidate", { version: 4 }, candidate({}), "", { work_id: "w5", work_url: "https://p/w5", candidate_id: 5, expected_version: 4 }],
    ["a candidate without link takes a typed link", {}, candidate({ work_url: null }), " https://x/1 ", { work_id: "w5", work_url: "https://x/1", candidate_id: 5, expected_version: 1 }],
    ["a typed id", { version: 2 }, null, "  abc  ", { work_id: "abc", work_url: "", candidate_id: 0, expected_version: 2 }],
    ["a typed link", {}, null, "https://x/2", { work_id: "", work_url: "https://x/2", candidate_id: 0, expected_version: 1 }],
  ])("%s", (_, info, chosen, typed, expected) => {
    expect(bindRequest(info, chosen, typed, true)).toEqual({ ...expected, ack_unverified: true });
  });

  it("tells a version conflict by the daemon's words", () => {
    expect(isVersionConflict("记录已被后台更新")).toBe(true);
    expect(isVersionConflict("版本不符，请刷新后重试")).toBe(true);
    expect(isVersionConflict("作品不存在")).toBe(false);
  });
});

describe("platform dots", () => {
  it("shows three and counts the rest", () => {
    const dots = platformDots(infos({ plat_feature: "zhihu", success: true }, {}, {}, {}, {}));
    expect(dots.shown.map((d) => d.name)).toEqual(["知乎", "未知平台", "未知平台"]);
    expect(dots.more).toBe(2);
  });
});
