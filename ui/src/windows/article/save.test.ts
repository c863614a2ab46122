import {
  addCover,
  addGeneratedCover,
  articleIdFromPath,
  editorWindowLabel,
  extractSaveFields,
  initialCoverMode,
  parsePendingSave,
  saveArticleArgs,
  saveDescription,
  saveTitle,
  suggestionSource,
  titleCandidates,
  uniqueTexts,
  type PendingSaveRecord,
} from "./save";

const record = (over: Partial<PendingSaveRecord> = {}): PendingSaveRecord => ({
  tempID: -1,
  files: ["http://127.0.0.1:9/a.png", "http://127.0.0.1:9/b.png"],
  title: "t",
  desc: "d",
  autoThumb: true,
  thumb: null,
  markdown: "",
  ...over,
});

describe("save extraction", () => {
  it("takes image addresses in order, without uploads in flight or empty ones", () => {
    const f = extractSaveFields(
      '<p><img src=" http://x/1.png "><img src="uploading:abc"><img src=""><img></p><figure><img src="http://x/2.png"></figure>',
    );
    expect(f.files).toEqual(["http://x/1.png", "http://x/2.png"]);
  });

  it("takes the highest heading level present, not the first heading", () => {
    expect(extractSaveFields("<h2> 二 </h2><p>x</p><h1> 一 </h1>").heading).toBe("一");
    expect(extractSaveFields("<h4>四</h4><h3>三</h3>").heading).toBe("三");
    expect(extractSaveFields("<p>no heading</p>").heading).toBe("");
  });

  it("describes by the first paragraph with text, cut to 120 characters", () => {
    const f = extractSaveFields(`<p>  </p><p><img src="http://x/1.png"></p><p> ${"字".repeat(130)} </p><p>later</p>`);
    expect(f.paragraph).toBe("字".repeat(130));
    expect(saveDescription(f.paragraph)).toBe("字".repeat(120));
    expect(saveDescription("😀".repeat(121))).toBe("😀".repeat(120));
  });

  it("titles by the stored title, then the heading, then the post's title, then the default", () => {
    expect(saveTitle(" 选定 ", "标题", "post")).toBe("选定");
    expect(saveTitle("", "标题", "post")).toBe("标题");
    expect(saveTitle(" ", "", " post ")).toBe("post");
    expect(saveTitle("", "", "  ")).toBe("未命名");
    // The placeholder of a save without any title was never chosen: a heading added since names it.
    expect(saveTitle("未命名", "后加的标题", "post")).toBe("后加的标题");
    expect(saveTitle("未命名", "", "")).toBe("未命名");
  });
});

describe("pending save record", () => {
  it("accepts the record's shape, with markdown empty when absent", () => {
    const ok = { tempID: -3, files: [], title: "t", desc: "", autoThumb: false, thumb: null };
    expect(parsePendingSave(ok)).toEqual({ ...ok, markdown: "" });
    expect(parsePendingSave({ ...ok, thumb: ["a"], markdown: "# m" })?.markdown).toBe("# m");
  });

  it.each([
    ["null", null],
    ["a text id", { tempID: "1", files: [], title: "", desc: "", autoThumb: true, thumb: null }],
    ["files missing", { tempID: 1, title: "", desc: "", autoThumb: true, thumb: null }],
    ["a number among files", { tempID: 1, files: [1], title: "", desc: "", autoThumb: true, thumb: null }],
    ["thumb absent", { tempID: 1, files: [], title: "", desc: "", autoThumb: true }],
    ["autoThumb as text", { tempID: 1, files: [], title: "", desc: "", autoThumb: "true", thumb: null }],
  ])("refuses %s", (_, v) => {
    expect(parsePendingSave(v)).toBeNull();
  });

  it("starts in auto, else manual with covers, else none", () => {
    expect(initialCoverMode(record({ autoThumb: true, thumb: ["x"] }))).toBe("auto");
    expect(initialCoverMode(record({ autoThumb: false, thumb: ["x"] }))).toBe("manual");
    expect(initialCoverMode(record({ autoThumb: false, thumb: [] }))).toBe("none");
    expect(initialCoverMode(record({ autoThumb: false, thumb: null }))).toBe("none");
  });
});

describe("covers and the save arguments", () => {
  it("adds at most three distinct covers by hand; a generated one goes first and pushes the last out", () => {
    let c = addCover([], "a");
    c = addCover(c, "a");
    c = addCover(addCover(c, "b"), "c");
    expect(addCover(c, "d")).toEqual(["a", "b", "c"]);
    expect(addGeneratedCover(c, "d")).toEqual(["d", "a", "b"]);
    expect(addGeneratedCover(c, "b")).toEqual(["a", "b", "c"]);
    expect(addGeneratedCover(["a"], "g")).toEqual(["g", "a"]);
  });

  it("builds the arguments for each cover mode", () => {
    const r = record({ tempID: 9 });
    const form = { title: "  标题 ", desc: " 描述 ", covers: ["c1", "c2"] };
    expect(saveArticleArgs(r, { ...form, mode: "auto" })).toEqual({
      tempId: 9,
      title: "标题",
      desc: "描述",
      files: r.files,
      autoThumb: true,
      thumb: [r.files[0]],
    });
    expect(saveArticleArgs(r, { ...form, mode: "manual" })).toMatchObject({ autoThumb: false, thumb: ["c1", "c2"] });
    expect(saveArticleArgs(r, { ...form, mode: "none" })).toMatchObject({ autoThumb: false, thumb: [] });
    expect(saveArticleArgs(record({ files: [] }), { ...form, mode: "auto" })).toMatchObject({ autoThumb: true, thumb: [] });
  });

  it("names the editor window of the save", () => {
    expect(editorWindowLabel(-4)).toBe("article-editor-new");
    expect(editorWindowLabel(9)).toBe("article-editor-9");
  });
});

describe("editor window paths", () => {
  it.each([
    ["/article-editor", null],
    ["/article-editor/", null],
    ["/article-editor/0", null],
    ["/article-editor/abc", null],
    ["/article-editor/-3", null],
    ["/article-editor/12", 12],
    ["/article-editor/12/", 12],
  ])("%s edits %s", (path, id) => {
    expect(articleIdFromPath(path)).toBe(id);
  });
});

describe("suggestions", () => {
  it("cleans title lines of list marks and quotes and keeps five", () => {
    const text = ["1. 「第一」", "- '第二'", "", "* \"第三\"", "• 『第四』", "2、第五", "（3）第六", "3) 第七"].join("\n");
    expect(titleCandidates(text)).toEqual(["第一", "第二", "第三", "第四", "第五"]);
    expect(titleCandidates("（3）第六\n3) 第七")).toEqual(["第六", "第七"]);
  });

  it("keeps distinct summaries in order", () => {
    expect(uniqueTexts([" a ", "", "b", "a"])).toEqual(["a", "b"]);
  });

  it("generates from the Markdown, else from title and description", () => {
    expect(suggestionSource(record({ markdown: "# m" }), "t", "d")).toBe("# m");
    expect(suggestionSource(record(), " t", "")).toBe("t");
    expect(suggestionSource(record(), "", "")).toBe("");
  });
});
