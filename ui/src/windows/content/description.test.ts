import { BARE_AT, EMPTY_TOPIC, UNCLOSED_TOPIC, analyzeDescription, recognisedLines } from "./description";

describe("description topics and mentions", () => {
  test.each([
    // text, topics, mentions, warnings
    ["结尾 #", [], [], []],
    ["# 空格后", [], [], []],
    ["#旅行 没闭合", [], [], [UNCLOSED_TOPIC]],
    ["#旅行# 好", ["旅行"], [], []],
    ["空的 ## 标签", [], [], [EMPTY_TOPIC]],
    ["#a##b#", ["a", "b"], [], []],
    ["你好 @小红书", [], ["小红书"], ["@小红书 后面请加一个空格，再输入其他内容或下一个 @用户"]],
    ["你好 @小红书 ", [], ["小红书"], []],
    ["@ 空", [], [], [BARE_AT]],
    ["@，后", [], [], [BARE_AT]],
    ["#话题@里# @甲 @乙，", ["话题@里"], ["甲", "乙"], []],
    ["@甲 #x", [], ["甲"], [UNCLOSED_TOPIC]],
  ])("%j", (text, topics, mentions, warnings) => {
    expect(analyzeDescription(text)).toEqual({ topics, mentions, warnings });
  });

  test("warnings follow their positions in the text", () => {
    expect(analyzeDescription("#x @ ## @尾").warnings).toEqual([
      UNCLOSED_TOPIC,
      BARE_AT,
      EMPTY_TOPIC,
      "@尾 后面请加一个空格，再输入其他内容或下一个 @用户",
    ]);
  });

  test("the recognised lines, topics first", () => {
    expect(recognisedLines(analyzeDescription("#春# #夏# @甲 "))).toEqual([
      "已识别 2 个话题：春、夏",
      "已识别 1 个用户：甲",
    ]);
  });
});
