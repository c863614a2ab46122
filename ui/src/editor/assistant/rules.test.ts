import {
  afterLineInsertion,
  articleTitle,
  assistRequest,
  blockedReason,
  clampTopK,
  initialGenState,
  issuesText,
  NO_PROVIDER_CHAT,
  passageQuote,
  taskInput,
  type EditorTexts,
  type GenTask,
} from "./rules";
import type { SearchHit } from "../../kb";

const texts = (over: Partial<EditorTexts> = {}): EditorTexts => ({
  title: "",
  content: "",
  selection: "",
  paragraph: "",
  ...over,
});

const hit = (id: string, over: Partial<SearchHit> = {}): SearchHit => ({
  chunk_id: id,
  article_id: "a",
  title: `T${id}`,
  content: `c${id}`,
  chunk_index: 0,
  distance: 0.1,
  created_at: "2026-01-01T00:00:00Z",
  source_url: "",
  tags: [],
  ...over,
});

describe("texts taken from the editor", () => {
  it("titles by the first level-one heading, else the stored title", () => {
    expect(articleTitle("intro\n  # 正文标题 \n# 第二", "存储标题")).toBe("正文标题");
    expect(articleTitle("## 二级\n#无空格", " 存储标题 ")).toBe("存储标题");
  });

  it.each([
    [-3, 1],
    ["50", 20],
    ["0", 5],
    ["", 5],
    ["abc", 5],
    ["7.8", 7],
  ])("数量 %j becomes %i", (raw, want) => {
    expect(clampTopK(raw)).toBe(want);
  });
});

describe("task input and sufficiency", () => {
  const g = (task: GenTask, over = {}) => ({ ...initialGenState(task), ...over });

  it("takes the selection, paragraph or content per task", () => {
    const long = "字".repeat(7000);
    const t = texts({ content: long, paragraph: "段落" });
    expect(taskInput("expand", g("expand"), t)).toBe("段落");
    expect(taskInput("outline", g("outline"), texts({ content: long }))).toBe("字".repeat(3000));
    expect(taskInput("imitate", g("imitate"), t)).toBe("字".repeat(3000));
    expect(taskInput("imitate", g("imitate", { action: "选中段落仿写" }), t)).toBe("");
    // A selection scope with nothing selected checks the whole text.
    expect(taskInput("diagnose", g("diagnose"), t)).toBe("字".repeat(6000));
    expect(taskInput("diagnose", g("diagnose"), texts({ content: long, selection: "选" }))).toBe("选");
  });

  it("refuses before any request, with the task's reason", () => {
    expect(blockedReason("rewrite", g("rewrite"), texts({ content: "x" }), 0, true)).toBe("请先选中需要润色的文字。");
    expect(blockedReason("rewrite", g("rewrite"), texts({ selection: "x" }), 0, false)).toBe(NO_PROVIDER_CHAT);
    expect(blockedReason("diagnose", g("diagnose"), texts(), 0, true)).toBe("当前文章为空，请先写入或选中需要检查的内容。");
    expect(blockedReason("expand", g("expand"), texts(), 1, true)).toBeNull();
    expect(blockedReason("outline", g("outline"), texts({ title: "t" }), 0, true)).toBeNull();
    expect(blockedReason("imitate", g("imitate", { goal: "写" }), texts(), 0, true)).toBeNull();
    expect(blockedReason("imitate", g("imitate", { action: "选中段落仿写", goal: "写" }), texts(), 0, true)).toBe(
      "请先选中需要仿写的正文。",
    );
  });
});

describe("the assist request", () => {
  it("carries the task's fields, tone only for rewrite, passages in result order, and the joined query", () => {
    const t = texts({ title: "题", selection: "选", paragraph: "段", content: "全文" });
    const req = assistRequest("rewrite", { ...initialGenState("rewrite"), goal: "目标" }, t, {
      kbId: "kb1",
      materials: [hit("1", { published_at: "2026-02-02" })],
      topK: 5,
    });
    expect(req).toEqual({
      knowledge_base_id: "kb1",
      task: "rewrite",
      action: "润色",
      title: "题",
      content: "选",
      context: "段",
      goal: "目标",
      tone: "更自然",
      materials: [
        { chunk_id: "1", title: "T1", content: "c1", distance: 0.1, source_url: "", published_at: "2026-02-02", tags: [] },
      ],
      query: "题\n选\n段\n选\n目标",
      top_k: 5,
    });
    const other = assistRequest("outline", initialGenState("outline"), texts(), { kbId: null, materials: [], topK: 3 });
    expect(other).not.toHaveProperty("knowledge_base_id");
    expect(other).not.toHaveProperty("tone");
    expect(other.query).toBe("");
  });
});

describe("what the assistant inserts", () => {
  it("quotes a passage with its source", () => {
    expect(passageQuote({ title: "", content: "一\n二" })).toBe("> 来源：未命名来源\n>\n> 一\n> 二");
  });

  it("places text after the cursor's line with blank lines around it", () => {
    expect(afterLineInsertion("a\nb", 1, "X")).toEqual({ at: 1, insert: "\n\nX\n\n", cursor: 3 });
    expect(afterLineInsertion("a\n\nb", 1, "X").insert).toBe("\n\nX");
  });

  it("copies issues as numbered text", () => {
    expect(
      issuesText([
        { type: "missing_source", severity: "high", excerpt: "原", suggestion: "改", material_ids: ["m1", "m2"] },
        { message: "自定义", severity: "odd" },
      ]),
    ).toBe("1. 缺少来源（高）\n原文：原\n建议：改\n关联素材：m1、m2\n\n2. 自定义（待判断）");
  });
});
