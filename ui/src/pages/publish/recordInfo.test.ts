import { describe, expect, it } from "vitest";
import {
  identityBadge,
  lastSyncedText,
  metricsBadge,
  needsRefresh,
  parseDaemonTime,
  parseRecordInfoList,
  platformName,
  recordTotals,
  syncControls,
  syncWarning,
  workUrl,
  counterText,
  bindExpectedVersion,
  recordInfoSchema,
  type RecordInfo,
} from "./recordInfo";

const info = (fields: Record<string, unknown>): RecordInfo => parseRecordInfoList([fields])[0];

describe("reading the list", () => {
  it("takes unknown status names for UNKNOWN and keeps null as null", () => {
    const [a, b] = parseRecordInfoList([
      { id: 1, identity_status: "confirmed", metrics_status: null },
      { id: 2, identity_status: "", metrics_status: "FRESH" },
    ]);
    expect([a.identity_status, a.metrics_status]).toEqual(["UNKNOWN", null]);
    expect([b.identity_status, b.metrics_status]).toEqual(["UNKNOWN", "FRESH"]);
    expect(metricsBadge(a.metrics_status).label).toBe("指标状态未知");
  });

  it("takes an account of another shape for none and keeps a fitting one", () => {
    expect(info({ account: "somebody" }).account).toBeNull();
    expect(info({ account: { name: "n", platform: { name: "知乎", extra: 1 } } }).account?.platform?.name).toBe("知乎");
  });

  it("accepts every key null, as the application writes an id-only element", () => {
    const keys = Object.keys(recordInfoSchema.shape);
    expect(keys).toHaveLength(44);
    const all = Object.fromEntries(keys.map((k) => [k, null]));
    expect(info({ ...all, id: 7 }).id).toBe(7);
  });

  it("fails on a value of the wrong type", () => {
    expect(() => parseRecordInfoList([{ success: 1 }])).toThrow();
    expect(() => parseRecordInfoList({})).toThrow();
  });
});

describe("badges", () => {
  it.each([
    ["CONFIRMED", "success", false, "作品已确认"],
    ["RESOLVING", "progress", true, "正在识别平台作品"],
    ["AMBIGUOUS", "warning", false, "找到多个候选作品，请确认"],
    [null, "warning", false, "身份状态未知"],
  ] as const)("identity %s", (status, tone, spin, label) => {
    expect(identityBadge(status)).toEqual({ label, tone, spin });
  });

  it.each([
    ["FRESH", "success", false],
    ["DUE", "progress", false],
    ["SYNCING", "progress", true],
    ["AUTH_REQUIRED", "error", false],
    ["SCHEMA_ERROR", "error", false],
    ["DELETED_OR_PRIVATE", "error", false],
    ["RATE_LIMITED", "warning", false],
    ["STALE", "warning", false],
  ] as const)("metrics %s", (status, tone, spin) => {
    expect(metricsBadge(status)).toMatchObject({ tone, spin });
  });
});

describe("presentation", () => {
  it.each([
    [{ account: { platform: { name: "我的平台" } }, plat_feature: "zhihu" }, "我的平台", "我的平台"],
    [{ plat_feature: "zhihu" }, "zhihu", "知乎"],
    [{ plat_feature: "newplat" }, "newplat", "newplat"],
    [{ plat_feature: "" }, "未知平台", "未知平台"],
    [{}, "未知平台", "未知平台"],
  ])("platform name of %j", (fields, detail, records) => {
    const r = info(fields);
    expect([platformName(r, "detail"), platformName(r, "records")]).toEqual([detail, records]);
  });

  it("prefers a non-empty canonical address over the reported link", () => {
    expect(workUrl(info({ canonical_url: "", link: "https://l" }))).toBe("https://l");
    expect(workUrl(info({ canonical_url: "https://c", link: "https://l" }))).toBe("https://c");
    expect(workUrl(info({}))).toBeNull();
  });

  it.each([
    [{}, null],
    [{ metrics_last_error_code: "RATE_LIMITED", identity_last_error_code: "AMBIGUOUS" }, "平台请求频率受限，将按平台要求稍后重试"],
    [{ identity_last_error_code: "AMBIGUOUS" }, "找到多个候选作品，请手工确认"],
    [{ metrics_last_error_code: "X1", metrics_last_error: "", identity_last_error: "旧错误" }, "旧错误"],
    [{ identity_last_error_code: "X2" }, "同步暂时失败"],
  ])("warning line of %j", (fields, expected) => {
    expect(syncWarning(info(fields))).toBe(expected);
  });

  it.each([
    [{ id: 1, identity_status: "PENDING" }, { retryIdentity: true, syncNow: false, manualBind: true, relogin: false }],
    [{ identity_status: "PENDING" }, { retryIdentity: false, syncNow: false, manualBind: true, relogin: false }],
    [{ id: 1, identity_status: "UNSUPPORTED" }, { retryIdentity: false, syncNow: false, manualBind: true, relogin: false }],
    [{ id: 1, identity_status: "CONFIRMED", metrics_status: "AUTH_REQUIRED" }, { retryIdentity: false, syncNow: true, manualBind: false, relogin: true }],
    [{ id: 1, identity_status: "CONFIRMED", metrics_status: "UNSUPPORTED" }, { retryIdentity: false, syncNow: false, manualBind: false, relogin: false }],
    [{ id: 1 }, { retryIdentity: true, syncNow: false, manualBind: true, relogin: false }],
  ])("controls of %j", (fields, expected) => {
    expect(syncControls(info(fields))).toEqual(expected);
  });

  it("binds with version 1 when the result has none", () => {
    expect(bindExpectedVersion(info({}))).toBe(1);
    expect(bindExpectedVersion(info({ version: 4 }))).toBe(4);
  });

  it("shows counters and totals only once metrics were collected", () => {
    const waiting = info({ success: true, read_num: 5, like_num: 1 });
    const synced = info({ success: true, metrics_initialized: true, read_num: 10, like_num: 1, comment_num: 2, collect_num: 3 });
    expect(counterText(waiting, "read_num")).toBe("--");
    expect(counterText(synced, "share_num")).toBe("0");
    expect(recordTotals([waiting])).toBeNull();
    expect(recordTotals([waiting, synced])).toEqual({ reads: 10, engagement: 6 });
  });
});

describe("refresh condition", () => {
  const followed = { sync_managed: true, success: true };
  it.each([
    [{ ...followed, identity_status: "RESOLVING" }, true],
    [{ ...followed, identity_status: "CONFIRMED", metrics_status: "NOT_VISIBLE" }, true],
    [{ ...followed, identity_status: "CONFIRMED", metrics_status: "FRESH" }, false],
    [{ ...followed, identity_status: "MANUAL_REQUIRED", metrics_status: "WAITING_ID" }, false],
    [{ sync_managed: false, success: true, identity_status: "PENDING" }, false],
    [{ sync_managed: true, success: false, metrics_status: "DUE" }, false],
  ])("%j", (fields, expected) => {
    expect(needsRefresh([info(fields)])).toBe(expected);
  });
});

describe("time texts", () => {
  it("reads the daemon's forms and keeps a text that is no date", () => {
    const local = new Date(2024, 5, 1, 10, 5, 0);
    expect(parseDaemonTime("2024-06-01 10:05:00")?.getTime()).toBe(local.getTime());
    expect(parseDaemonTime("2024-06-01T02:05:00Z")?.getTime()).toBe(Date.UTC(2024, 5, 1, 2, 5, 0));
    expect(parseDaemonTime("2024-06-01T10:05:00+08:00")?.getTime()).toBe(Date.UTC(2024, 5, 1, 2, 5, 0));
    expect(parseDaemonTime("1717236300")?.getTime()).toBe(1717236300_000);
    expect(parseDaemonTime("tomorrow")).toBeNull();
    expect(lastSyncedText("")).toBe("尚未同步");
    expect(lastSyncedText("tomorrow")).toBe("tomorrow");
    expect(lastSyncedText("2024-06-01 10:05:00")).toMatch(/2024.*10:05:00/);
  });
});
