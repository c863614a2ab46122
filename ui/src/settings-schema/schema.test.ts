import { describe, expect, it } from "vitest";
import {
  PLATFORM_SETTING_SCHEMAS,
  cleanPlatSetSetting,
  findMissingRequiredField,
  getPlatformSettingSchema,
  getSettingDefaults,
  normalizePlatSetSetting,
  visibleSettingSections,
} from ".";
import { OMTENCENT_ARTICLE_CATEGORIES, OMTENCENT_VIDEO_CATEGORIES, SINA_VIDEO_CATEGORIES } from "./categoryLists";

describe("schema table", () => {
  it("has the twenty platforms, common first, and unique keys per section", () => {
    expect(Object.keys(PLATFORM_SETTING_SCHEMAS)).toHaveLength(20);
    for (const [type, sections] of Object.entries(PLATFORM_SETTING_SCHEMAS)) {
      expect(sections[0].key, type).toBe("common");
      for (const s of sections) {
        const keys = s.fields.map((f) => f.key);
        expect(new Set(keys).size, `${type}.${s.key}`).toBe(keys.length);
        for (const f of s.fields) {
          if (f.type === "select") expect(f.options?.length, `${type}.${s.key}.${f.key}`).toBeGreaterThan(0);
          if (f.defaultValue !== undefined && f.options) {
            // A select's default is one of its options, except douyin's 0, which asks for a choice.
            const known = f.options.some((o) => o.value === f.defaultValue);
            expect(known || (type === "douyin" && f.key === "source"), `${type}.${s.key}.${f.key}`).toBe(true);
          }
        }
      }
    }
  });

  it.each([
    ["unknown", "nope"],
    ["empty", ""],
    ["absent", undefined],
    ["prototype name", "constructor"],
    ["other case", "WeChat"],
  ])("gives the default schema for an %s type", (_, type) => {
    const schema = getPlatformSettingSchema(type);
    expect(schema.map((s) => s.key)).toEqual(["common"]);
    expect(schema[0].fields.map((f) => [f.key, f.type, f.defaultValue])).toEqual([
      ["api_endpoint", "text", undefined],
      ["api_key", "password", undefined],
      ["timeout", "number", 30],
    ]);
  });

  it("keeps the values with their JSON types", () => {
    const field = (type: string, section: string, key: string) =>
      PLATFORM_SETTING_SCHEMAS[type].find((s) => s.key === section)!.fields.find((f) => f.key === key)!;
    expect(field("youtube", "video", "categoryId").defaultValue).toBe("22");
    expect(field("youtube", "video", "categoryId").options![2]).toEqual({ value: "10", label: "音乐" });
    expect(field("zhihu", "video", "source").options![0]).toEqual({ value: 9, label: "内容无需标注" });
    expect(field("toutiaohao", "video", "source").options!.map((o) => o.value)).toEqual([0, 1, 3, 4, 5, 6, 7]);
    expect(field("bilibili", "video", "partition").options).toHaveLength(30);
    expect(field("zhihu", "video", "classify").options).toHaveLength(33);
    expect(field("wechat-video", "common", "location").defaultValue).toBe("auto");
    expect(field("x", "common", "consumerSecret").type).toBe("password");
  });

  it("offers the platforms' own category lists in full", () => {
    const classify = (section: string) =>
      PLATFORM_SETTING_SCHEMAS.omtencent.find((s) => s.key === section)!.fields.find((f) => f.key === "classify")!;
    expect(classify("article").options!.map((o) => o.value)).toEqual(OMTENCENT_ARTICLE_CATEGORIES);
    expect(OMTENCENT_ARTICLE_CATEGORIES).toHaveLength(67);
    expect(OMTENCENT_ARTICLE_CATEGORIES.slice(0, 4)).toEqual(["财经", "彩票", "CBA", "宠物"]);
    expect(classify("video").options!.map((o) => o.label)).toEqual(OMTENCENT_VIDEO_CATEGORIES);
    expect(new Set(OMTENCENT_VIDEO_CATEGORIES).size).toBe(177);
    expect(OMTENCENT_VIDEO_CATEGORIES.slice(0, 4)).toEqual(["连载动画", "原创动画", "动漫周边", "宅文化"]);
    expect(SINA_VIDEO_CATEGORIES.map((c) => c.label).slice(0, 3)).toEqual(["VLOG", "生活", "好物分享"]);
    expect(SINA_VIDEO_CATEGORIES).toHaveLength(24);
    expect(SINA_VIDEO_CATEGORIES.flatMap((c) => c.children ?? [])).toHaveLength(250);
  });
});

describe("getSettingDefaults", () => {
  it.each([
    ["wechat", "article", { source: 7, publishType: "mass", leave: true, origin: false, reprint: false }],
    ["toutiaohao", undefined, {}],
    ["toutiaohao", "video", { gtEnable: true, gtSyncPub: true, source: 0, lookScope: 0 }],
    ["toutiaohao", "bogus", {}],
    ["douyin", "graphText", { source: 0, allowSave: true, lookScope: 0 }],
    ["nope", "video", { timeout: 30 }],
  ])("%s with %s", (type, content, expected) => {
    expect(getSettingDefaults(type, content)).toEqual(expected);
  });

  it("adds the content type's section to common's and no other section", () => {
    expect(getSettingDefaults("zhihu", "video")).toEqual({ origin: 0, source: 9, reprint: true });
    expect(getSettingDefaults("zhihu", "article")).toEqual({ origin: 0, source: 0 });
  });
});

describe("visibleSettingSections", () => {
  const keys = (type: string, content?: string) =>
    visibleSettingSections(getPlatformSettingSchema(type), content).map((s) => s.key);
  it.each([
    ["bilibili", undefined, ["article", "video"]],
    ["bilibili", "", ["article", "video"]],
    ["bilibili", "graphText", []],
    ["bilibili", "video", ["video"]],
    ["douyin", "graphText", ["common", "gt"]],
    ["douyin", "unknown", ["common"]],
    ["toutiaohao", undefined, ["article", "video", "gt"]],
  ])("%s with %s", (type, content, expected) => {
    expect(keys(type, content)).toEqual(expected);
  });
});

describe("findMissingRequiredField", () => {
  it.each([
    ["douyin", {}, undefined, "自主声明"],
    ["douyin", { common: { source: 0 } }, undefined, "自主声明"],
    ["douyin", { common: { source: null } }, undefined, "自主声明"],
    ["douyin", { common: { source: 3 } }, undefined, null],
    ["douyin", { video: { source: 3 } }, undefined, "自主声明"],
    ["bilibili", {}, "video", "分区"],
    ["bilibili", { video: { partition: "游戏" } }, "video", "创作声明"],
    ["bilibili", { video: { partition: "游戏", source: 1 } }, "video", null],
    ["bilibili", {}, "article", null],
    ["bilibili", {}, undefined, "分区"],
    ["acfun", { article: { classify: "动漫/漫画文学" } }, undefined, "视频分区"],
    ["jianshuhao", { common: { collection: "" } }, undefined, "文集"],
    ["juejin", { article: { classify: "前端" } }, "article", "标签"],
    ["csdn", { common: { labels: "c++" } }, "video", null],
    ["wechat", {}, undefined, null],
  ])("%s %j %s", (type, setting, content, expected) => {
    expect(findMissingRequiredField(type, setting, content)).toBe(expected);
  });
});

describe("normalizePlatSetSetting", () => {
  it.each([
    ["flat keys", { author: "a", leave: true }, { common: { author: "a", leave: true } }],
    ["sections", { common: { a: 1 }, video: { b: 2 } }, { common: { a: 1 }, video: { b: 2 } }],
    ["a section that is text", { common: "x", video: {} }, { common: { common: "x", video: {} } }],
    ["a null section", { common: null }, { common: { common: null } }],
    ["a section next to a flat key", { common: {}, author: "a" }, { common: { common: {}, author: "a" } }],
    ["the empty object", {}, { common: {} }],
    ["null", null, {}],
    ["a number", 3, {}],
    ["a text", "{}", {}],
    ["an array", [{ common: {} }], {}],
  ])("%s", (_, input, expected) => {
    expect(normalizePlatSetSetting(input)).toEqual(expected);
  });
});

describe("cleanPlatSetSetting", () => {
  it("drops empty texts and nulls, keeps false and 0, and drops emptied sections", () => {
    expect(
      cleanPlatSetSetting({
        common: { a: "", b: null, c: false, d: 0, e: "x" },
        video: { only: "" },
        gt: {},
      }),
    ).toEqual({ common: { c: false, d: 0, e: "x" } });
    expect(cleanPlatSetSetting({ common: { a: "" } })).toEqual({});
  });
});
