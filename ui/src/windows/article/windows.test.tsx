import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { vi } from "vitest";
import { mockBridge } from "../../bridge";
import { toast } from "../../components/ui";
import { editorDefaults, useEditorStore } from "../../editor/store";
import { SAMPLE_DOCUMENT } from "../../editor/sample";
import { getEditorView } from "../../editor/view";
import { useEditorUi } from "../../editor/ui";
import { resetKbStatusStore, useKbStatusStore } from "../../kb";
import ArticleEditorWindow from "./ArticleEditorWindow";
import SaveArticleWindow, { IMAGE_MODEL_HINT, NO_AI } from "./SaveArticleWindow";

const flush = () => act(() => new Promise((r) => setTimeout(r, 0)));

beforeEach(() => {
  useEditorStore.setState(editorDefaults());
  resetKbStatusStore();
  mockBridge.handleAll({
    get_editor_style_config: () => ({ custom_css: "" }),
    save_editor_style_config: (a) => ({ custom_css: a.customCss }),
    get_server_status: () => ({ logged_in: true, port: 8910 }),
    prepare_save_article: () => null,
    "plugin:window|close": () => null,
    "plugin:window|destroy": () => null,
  });
});

describe("article editor window", () => {
  it("starts a new article from the draft, at the daemon's port, and keeps the draft following edits", async () => {
    useEditorStore.setState({
      newArticleDraft: { title: "草稿", content: "![i](http://127.0.0.1:1/files/a.png)", updatedAt: 5 },
    });
    render(<ArticleEditorWindow path="/article-editor/abc" />);
    expect(screen.getByText("加载文章中…")).toBeTruthy();
    await screen.findByText("新建文章");
    expect(useEditorStore.getState().post).toEqual({
      title: "草稿",
      content: "![i](http://127.0.0.1:8910/files/a.png)",
      updatedAt: 5,
    });
    act(() => useEditorStore.getState().updatePost("# 新内容"));
    expect(useEditorStore.getState().newArticleDraft).toMatchObject({ title: "草稿", content: "# 新内容" });
  });

  it("opens the sample for a draft with blank text", async () => {
    useEditorStore.setState({ newArticleDraft: { title: "空", content: "  ", updatedAt: 1 } });
    render(<ArticleEditorWindow path="/article-editor" />);
    await screen.findByText("新建文章");
    expect(useEditorStore.getState().post).toMatchObject({ title: "空", content: SAMPLE_DOCUMENT });
  });

  it("loads an existing article, falls back to a numbered title and never touches the draft", async () => {
    mockBridge.handle("get_article", () => ({ id: 9, publish_type: 1, status: 1, publish_data: { title: null, markdown: "# 旧" } }));
    render(<ArticleEditorWindow path="/article-editor/9" />);
    await screen.findByText("编辑文章 #9");
    expect(useEditorStore.getState().post).toMatchObject({ title: "文章 #9", content: "# 旧" });
    act(() => useEditorStore.getState().updatePost("# 改"));
    expect(useEditorStore.getState().newArticleDraft).toBeNull();
  });

  it("shows a load failure with a close button", async () => {
    mockBridge.handle("get_article", () => {
      throw "文章不存在";
    });
    render(<ArticleEditorWindow path="/article-editor/3" />);
    await screen.findByText("文章加载失败");
    expect(screen.getByText("文章不存在")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "关闭窗口" }));
    await waitFor(() => expect(mockBridge.callsOf("plugin:window|close")).toEqual([{}]));
  });

  // A title the user chose at an earlier save is kept; an article without one is named by its
  // first heading of the highest level.
  it.each([
    ["its stored title", "存档", "存档"],
    ["its level-one heading, without a stored title", null, "主"],
  ])("saves the exported HTML with %s, and the description and images taken from it", async (_, stored, title) => {
    mockBridge.handle("get_article", () => ({
      id: 9,
      publish_data: { title: stored, markdown: "## 副\n\n第一段\n\n![a](http://127.0.0.1:8910/a.png)\n\n# 主" },
    }));
    render(<ArticleEditorWindow path="/article-editor/9" />);
    await screen.findByText("编辑文章 #9");
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "保存" }));
    await waitFor(() => expect(mockBridge.callsOf("prepare_save_article")).toHaveLength(1));
    const [args] = mockBridge.callsOf("prepare_save_article");
    expect(args).toMatchObject({
      tempId: 9,
      title,
      desc: "第一段",
      files: ["http://127.0.0.1:8910/a.png"],
      markdown: useEditorStore.getState().post.content,
    });
    expect(args.content).toContain('style="');
    expect(args.content).not.toContain("<style");
  });

  it("tells once how many pictures the application left out of what it saved", async () => {
    const warn = vi.spyOn(toast, "warning");
    mockBridge.handleAll({
      get_article: () => ({ id: 9, publish_data: { title: "存档", markdown: "# 主\n\n![k](/home/u/.ssh/id_rsa)" } }),
      prepare_save_article: () => ({ removedPictures: 2 }),
    });
    render(<ArticleEditorWindow path="/article-editor/9" />);
    await screen.findByText("编辑文章 #9");
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "保存" }));
    await waitFor(() => expect(warn).toHaveBeenCalledWith("2 张图片无法读取，已从保存的内容中移除"));
    expect(warn).toHaveBeenCalledTimes(1);
  });

  it("exports a document to .html as the styled page of the preview", async () => {
    mockBridge.handleAll({
      get_article: () => ({ id: 4, publish_data: { title: "导出", markdown: "# 大标题\n\n正文" } }),
      "plugin:dialog|save": () => "/out/导出.html",
      write_text_file_utf8: () => null,
    });
    useEditorStore.setState({ customCss: "h1 { letter-spacing: 3px }" });
    render(<ArticleEditorWindow path="/article-editor/4" />);
    await screen.findByText("编辑文章 #4");
    await waitFor(() => expect(useEditorStore.getState().output).toContain("大标题"));
    fireEvent.click(screen.getByRole("button", { name: "文件", hidden: true }));
    fireEvent.click(screen.getByRole("menuitem", { name: "导出文档", hidden: true }));
    await waitFor(() => expect(mockBridge.callsOf("write_text_file_utf8")).toHaveLength(1));
    const page = new DOMParser().parseFromString(String(mockBridge.callsOf("write_text_file_utf8")[0].content), "text/html");
    expect(page.title).toBe("导出");
    const h1 = page.querySelector(".qvd-export.preview-wrapper h1")!;
    expect(h1.textContent).toBe("大标题");
    // The renderer's inline style, then the custom rule appended after it.
    expect(h1.getAttribute("style")).toMatch(/font-size: [\d.]+px.*; letter-spacing: 3px;$/);
    expect(page.querySelector("style")!.textContent).toContain("h1 { letter-spacing: 3px }");
  });

  it.each([0, 400])("saves a word typed %s ms before the click in both the Markdown and the HTML", async (pause) => {
    mockBridge.handle("get_article", () => ({ id: 9, publish_data: { title: "存档", markdown: "# 主\n\n第一段" } }));
    render(<ArticleEditorWindow path="/article-editor/9" />);
    await screen.findByText("编辑文章 #9");
    await waitFor(() => expect(useEditorStore.getState().output).toContain("第一段"));
    act(() => {
      const v = getEditorView()!;
      v.dispatch({ changes: { from: v.state.doc.length, insert: " NEWWORD" }, userEvent: "input.type" });
    });
    await act(() => new Promise((r) => setTimeout(r, pause)));
    fireEvent.click(screen.getByRole("button", { name: "保存" }));
    await waitFor(() => expect(mockBridge.callsOf("prepare_save_article")).toHaveLength(1));
    const [args] = mockBridge.callsOf("prepare_save_article");
    expect(args.markdown).toBe("# 主\n\n第一段 NEWWORD");
    expect(args.content).toContain("第一段 NEWWORD");
    expect(args.desc).toBe("第一段 NEWWORD");
  });

  it("asks before the model settings close a window with unsaved edits, and not otherwise", async () => {
    window.history.pushState({}, "", "/article-editor/9");
    mockBridge.handleAll({ get_article: () => ({ id: 9, publish_data: { title: "存档", markdown: "# 主\n\n第一段" } }), ...kbWith("") });
    const navigated: unknown[] = [];
    mockBridge.listen("app:navigate", (p) => navigated.push(p));
    render(<ArticleEditorWindow path="/article-editor/9" />);
    await screen.findByText("编辑文章 #9");
    await waitFor(() => expect(useKbStatusStore.getState().llmConfigured).toBe(true));
    act(() => useEditorUi.setState({ assistantOpen: true, assistantTask: "image" }));
    const settings = () => screen.getByRole("button", { name: "去添加生图模型" });

    fireEvent.click(await screen.findByRole("button", { name: "去添加生图模型" }));
    await flush();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(mockBridge.callsOf("plugin:window|destroy")).toEqual([{}]);
    expect(navigated).toHaveLength(1);

    act(() => {
      useEditorUi.setState({ assistantOpen: true, assistantTask: "image" });
      const v = getEditorView()!;
      v.dispatch({ changes: { from: v.state.doc.length, insert: "改" }, userEvent: "input.type" });
    });
    fireEvent.click(settings());
    const ask = await screen.findByRole("dialog");
    expect(mockBridge.callsOf("plugin:window|destroy")).toHaveLength(1);
    fireEvent.click(within(ask).getByRole("button", { name: "取消" }));
    await flush();
    expect(mockBridge.callsOf("plugin:window|destroy")).toHaveLength(1);
    expect(navigated).toHaveLength(1);

    fireEvent.click(settings());
    fireEvent.click(within(await screen.findByRole("dialog")).getByRole("button", { name: "仍然前往" }));
    await waitFor(() => expect(mockBridge.callsOf("plugin:window|destroy")).toHaveLength(2));
    expect(navigated).toEqual([{ path: "/settings/llm" }, { path: "/settings/llm" }]);
    window.history.pushState({}, "", "/");
  });

  describe("closing", () => {
    const article = (markdown: string) => () => ({ id: 9, publish_data: { title: "存档", markdown } });
    const closeRequest = (by: string | null = null) => act(() => mockBridge.emit("window:close-requested", { by }));
    const destroyed = () => mockBridge.callsOf("plugin:window|destroy").length;
    // Typed into the source pane, which hands it to the store only after a pause.
    const type = (text: string) =>
      act(() => {
        const v = getEditorView()!;
        v.dispatch({ changes: { from: v.state.doc.length, insert: text }, userEvent: "input.type" });
      });
    const openArticle = async () => {
      mockBridge.handle("get_article", article("# 主\n\n第一段"));
      render(<ArticleEditorWindow path="/article-editor/9" />);
      await screen.findByText("编辑文章 #9");
      await flush();
    };
    const save = async () => {
      const before = mockBridge.callsOf("prepare_save_article").length;
      fireEvent.click(screen.getByRole("button", { name: "保存" }));
      await waitFor(() => expect(mockBridge.callsOf("prepare_save_article")).toHaveLength(before + 1));
      await waitFor(() => expect(screen.getByRole("button", { name: "保存" })).toHaveProperty("disabled", false));
    };

    it("goes at once without edits, and asks first for a word typed just before the close", async () => {
      await openArticle();
      closeRequest();
      await waitFor(() => expect(destroyed()).toBe(1));
      expect(screen.queryByRole("dialog")).toBeNull();

      type(" 刚打的字");
      closeRequest();
      const ask = await screen.findByRole("dialog", { name: "放弃未保存的修改？" });
      fireEvent.click(within(ask).getByRole("button", { name: "取消" }));
      await flush();
      expect(screen.queryByRole("dialog")).toBeNull();
      expect(destroyed()).toBe(1);
      expect(useEditorStore.getState().post.content).toBe("# 主\n\n第一段 刚打的字");

      closeRequest();
      fireEvent.click(within(await screen.findByRole("dialog")).getByRole("button", { name: "仍然关闭" }));
      await waitFor(() => expect(destroyed()).toBe(2));
    });

    it("counts what the save-article window saved as saved, and nothing else", async () => {
      await openArticle();
      type(" 改");
      await save();
      // The save window was dismissed: the text is not saved, the title bar's close still asks.
      closeRequest();
      fireEvent.click(within(await screen.findByRole("dialog")).getByRole("button", { name: "取消" }));
      await flush();

      // Saved, then typed on before the save window finished: that word is unsaved, and the
      // title chosen in the save window is where the next save starts.
      await save();
      type(" 又改");
      mockBridge.handle("get_article", () => ({ id: 9, publish_data: { title: "新选的标题", markdown: "# 主" } }));
      closeRequest("save-article");
      await screen.findByRole("dialog");
      expect(destroyed()).toBe(0);
      fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "取消" }));
      await flush();

      await save();
      expect(mockBridge.callsOf("prepare_save_article").map((a) => a.title)).toEqual(["存档", "存档", "新选的标题"]);
      closeRequest("save-article");
      await waitFor(() => expect(destroyed()).toBe(1));
      expect(screen.queryByRole("dialog")).toBeNull();
    });

    // What a quit and a close the page could not answer ask of the page, without a command.
    it("answers the native side whether it holds unsaved edits, writing a new article's last keystrokes to its draft", async () => {
      const unsavedEdits = () => window.__QUORVANE__?.unsavedEdits?.();
      mockBridge.handle("get_article", article("# 主\n\n第一段"));
      const edited = render(<ArticleEditorWindow path="/article-editor/9" />);
      await screen.findByText("编辑文章 #9");
      await flush();
      expect(unsavedEdits()).toBe(false);
      type(" 刚打的字");
      expect(unsavedEdits()).toBe(true);
      edited.unmount();
      expect(unsavedEdits()).toBeUndefined();

      useEditorStore.setState({ newArticleDraft: { title: "草稿", content: "# 草稿", updatedAt: 1 } });
      render(<ArticleEditorWindow path="/article-editor" />);
      await screen.findByText("新建文章");
      await flush();
      type(" 刚打的字");
      expect(unsavedEdits()).toBe(false);
      expect(useEditorStore.getState().newArticleDraft).toMatchObject({ content: "# 草稿 刚打的字" });
    });

    it("keeps an unsaved new article as its draft without asking; once saved, the next one starts from the sample", async () => {
      useEditorStore.setState({ newArticleDraft: { title: "草稿", content: "# 草稿", updatedAt: 1 } });
      const first = render(<ArticleEditorWindow path="/article-editor" />);
      await screen.findByText("新建文章");
      await flush();
      type(" 刚打的字");
      closeRequest();
      await waitFor(() => expect(destroyed()).toBe(1));
      expect(screen.queryByRole("dialog")).toBeNull();
      expect(useEditorStore.getState().newArticleDraft).toMatchObject({ content: "# 草稿 刚打的字" });

      await save();
      closeRequest("save-article");
      await waitFor(() => expect(destroyed()).toBe(2));
      expect(useEditorStore.getState().newArticleDraft).toBeNull();
      first.unmount();

      render(<ArticleEditorWindow path="/article-editor" />);
      await screen.findByText("新建文章");
      expect(useEditorStore.getState().post).toMatchObject({ title: "未命名", content: SAMPLE_DOCUMENT });
    });
  });

  it("refuses to save blank Markdown without any call and shows why in the header", async () => {
    useEditorStore.setState({ newArticleDraft: { title: "t", content: "x", updatedAt: 1 } });
    render(<ArticleEditorWindow path="/article-editor" />);
    await screen.findByText("新建文章");
    act(() => useEditorStore.getState().updatePost("   "));
    fireEvent.click(screen.getByRole("button", { name: "保存" }));
    await screen.findByText("· 文章内容渲染失败，请稍后重试");
    expect(mockBridge.callsOf("prepare_save_article")).toEqual([]);
  });
});

const pending = {
  tempID: 9,
  files: ["http://127.0.0.1:8910/a.png", "http://127.0.0.1:8910/b.png"],
  title: "标题",
  desc: "描述",
  autoThumb: true,
  thumb: ["http://127.0.0.1:8910/a.png"],
  markdown: "# 标题\n\n正文",
};

// A configured provider, with an image model or (given "") without one.
const kbWith = (imageModel: string) => ({
  kb_inject_master_key: () => true,
  kb_get_connection: () => ({ ready: true, port: 1, master_key_set: true }),
  kb_latest_llm_config: () => ({ id: "1", provider: "qwen", model: "m", embed_model: "e", image_model: imageModel, created_at: "" }),
});

describe("save-article window", () => {
  it("stays loading when nothing is pending or the record is malformed", async () => {
    for (const value of [null, { ...pending, tempID: "9" }]) {
      mockBridge.handle("get_pending_save_data", () => value);
      const { unmount } = render(<SaveArticleWindow />);
      await flush();
      expect(screen.getByText("加载中…")).toBeTruthy();
      unmount();
    }
    expect(mockBridge.callsOf("get_pending_save_data")).toHaveLength(2);
  });

  it("saves in auto mode, announces the new content and closes the editor and itself", async () => {
    mockBridge.handleAll({ get_pending_save_data: () => pending, save_article: () => null });
    const events: unknown[] = [];
    mockBridge.listen("content:created", (p) => events.push(p));
    render(<SaveArticleWindow />);
    const title = await screen.findByRole("textbox", { name: "标题" });
    expect(document.activeElement).toBe(title);
    expect(screen.getByRole("radio", { name: "自动" }).getAttribute("aria-checked")).toBe("true");
    expect(screen.getByText("首张图片")).toBeTruthy();
    fireEvent.change(title, { target: { value: "  新标题 " } });
    fireEvent.click(screen.getByRole("button", { name: "保存" }));
    await waitFor(() => expect(mockBridge.callsOf("plugin:window|close")).toHaveLength(2));
    expect(mockBridge.callsOf("save_article")).toEqual([
      { tempId: 9, title: "新标题", desc: "描述", files: pending.files, autoThumb: true, thumb: [pending.files[0]] },
    ]);
    expect(events).toEqual([{ type: "article" }]);
    expect(mockBridge.callsOf("plugin:window|close")).toEqual([{ label: "article-editor-9" }, {}]);
  });

  it("needs a title, and keeps the window open with the error when the save fails", async () => {
    mockBridge.handleAll({
      get_pending_save_data: () => ({ ...pending, autoThumb: false, thumb: [] }),
      save_article: () => {
        throw "保存失败: 网络";
      },
    });
    render(<SaveArticleWindow />);
    const title = await screen.findByRole("textbox", { name: "标题" });
    expect(screen.getByRole("radio", { name: "无封面" }).getAttribute("aria-checked")).toBe("true");
    expect(screen.getByText("微信公众号必须设置封面图，无封面将导致发布失败")).toBeTruthy();
    fireEvent.change(title, { target: { value: "  " } });
    fireEvent.click(screen.getByRole("button", { name: "保存" }));
    await screen.findByText("请填写标题");
    expect(mockBridge.callsOf("save_article")).toEqual([]);
    fireEvent.change(title, { target: { value: "t" } });
    fireEvent.click(screen.getByRole("button", { name: "保存" }));
    await screen.findByText("保存失败: 网络");
    expect(screen.getByRole("button", { name: "保存" })).toHaveProperty("disabled", false);
    expect(mockBridge.callsOf("plugin:window|close")).toEqual([]);
  });

  it("picks manual covers from the article's images, three at most", async () => {
    mockBridge.handleAll({
      get_pending_save_data: () => ({ ...pending, autoThumb: false, files: ["1", "2", "3", "4"], thumb: ["1"] }),
      save_article: () => null,
    });
    render(<SaveArticleWindow />);
    await screen.findByRole("radio", { name: "自选" });
    expect(screen.getByText("最多 3 张")).toBeTruthy();
    const offered = () => within(screen.getByRole("group", { name: "文章图片" })).getAllByRole("button");
    fireEvent.click(screen.getByRole("button", { name: "从文章图片选择" }));
    expect(offered().map((b) => b.querySelector("img")!.getAttribute("src"))).toEqual(["2", "3", "4"].map((n) => `asset://localhost/${n}`));
    fireEvent.click(offered()[0]);
    fireEvent.click(offered()[0]);
    // Three chosen: nothing more can be added.
    expect(screen.queryByRole("button", { name: "从本地选择" })).toBeNull();
    expect(screen.queryByRole("button", { name: "AI 生成封面" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "移除封面 1" }));
    fireEvent.click(screen.getByRole("button", { name: "从文章图片选择" }));
    fireEvent.click(offered()[1]);
    fireEvent.click(screen.getByRole("button", { name: "保存" }));
    await waitFor(() => expect(mockBridge.callsOf("save_article")).toHaveLength(1));
    expect(mockBridge.callsOf("save_article")[0]).toMatchObject({ autoThumb: false, thumb: ["2", "3", "4"] });
  });

  it("puts an AI cover first, from the form's title and the article's Markdown", async () => {
    mockBridge.handleAll({
      get_pending_save_data: () => ({ ...pending, autoThumb: false, thumb: ["http://127.0.0.1:8910/b.png"] }),
      ...kbWith("i"),
      kb_generate_image_prompts: () => ({ prompts: [{ prompt: "封面" }] }),
      kb_generate_image: () => ({ images: [{ b64: "iVBORw0KGgo=", mime: "image/png" }] }),
      save_image_bytes: () => "/data/assets/cover.png",
      save_article: () => null,
    });
    render(<SaveArticleWindow />);
    await waitFor(() => expect(useKbStatusStore.getState().imageConfigured).toBe(true));
    fireEvent.change(screen.getByRole("textbox", { name: "标题" }), { target: { value: "新题" } });
    fireEvent.click(screen.getByRole("button", { name: "AI 生成封面" }));
    const dialog = await screen.findByRole("dialog");
    fireEvent.click(within(dialog).getByRole("button", { name: "生成" }));
    fireEvent.click(await within(dialog).findByRole("button", { name: "设为封面" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(mockBridge.callsOf("kb_generate_image_prompts")).toEqual([
      { payload: { title: "新题", content: pending.markdown, purpose: "cover", style: "flat" } },
    ]);
    expect(mockBridge.callsOf("save_image_bytes")).toEqual([{ data: "iVBORw0KGgo=", ext: "png" }]);
    fireEvent.click(screen.getByRole("button", { name: "保存" }));
    await waitFor(() => expect(mockBridge.callsOf("save_article")).toHaveLength(1));
    expect(mockBridge.callsOf("save_article")[0].thumb).toEqual(["/data/assets/cover.png", "http://127.0.0.1:8910/b.png"]);
  });

  it("makes a cover of an image generated as an illustration, in the chosen ratio", async () => {
    mockBridge.handleAll({
      get_pending_save_data: () => ({ ...pending, autoThumb: false, thumb: [] }),
      ...kbWith("i"),
      kb_generate_image_prompts: () => ({ prompts: [{ prompt: "插画" }] }),
      kb_generate_image: () => ({ images: [{ b64: "iVBORw0KGgo=", mime: "image/png" }] }),
      save_image_bytes: () => "/data/assets/inline.png",
      save_article: () => null,
    });
    render(<SaveArticleWindow />);
    await waitFor(() => expect(useKbStatusStore.getState().imageConfigured).toBe(true));
    fireEvent.click(await screen.findByRole("radio", { name: "自选" }));
    fireEvent.click(screen.getByRole("button", { name: "AI 生成封面" }));
    const dialog = await screen.findByRole("dialog");
    fireEvent.click(within(dialog).getByRole("radio", { name: "插图" }));
    fireEvent.change(within(dialog).getByRole("combobox", { name: "比例" }), { target: { value: "1024x1024" } });
    const topic = within(dialog).queryByRole("textbox", { name: "配图主题" });
    if (topic) fireEvent.change(topic, { target: { value: "海边" } });
    fireEvent.click(within(dialog).getByRole("button", { name: "生成" }));
    fireEvent.click(await within(dialog).findByRole("button", { name: "设为封面" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(mockBridge.callsOf("kb_generate_image")[0]).toMatchObject({ payload: { size: "1024x1024" } });
    fireEvent.click(screen.getByRole("button", { name: "保存" }));
    await waitFor(() => expect(mockBridge.callsOf("save_article")).toHaveLength(1));
    expect(mockBridge.callsOf("save_article")[0].thumb).toEqual(["/data/assets/inline.png"]);
  });

  it("sends the user to the main window's settings when no image model is configured", async () => {
    mockBridge.handleAll({
      get_pending_save_data: () => ({ ...pending, autoThumb: false, thumb: [] }),
      ...kbWith(""),
    });
    render(<SaveArticleWindow />);
    fireEvent.click(await screen.findByRole("radio", { name: "自选" }));
    expect(screen.getByText("微信公众号必须设置封面图，无封面将导致发布失败")).toBeTruthy();
    await waitFor(() => expect(useKbStatusStore.getState().llmConfigured).toBe(true));
    fireEvent.click(screen.getByRole("button", { name: "AI 生成封面" }));
    fireEvent.click(await within(await screen.findByRole("dialog")).findByRole("button", { name: "去添加生图模型" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(screen.getByText(IMAGE_MODEL_HINT)).toBeTruthy();
  });

  it("suggests titles only with a provider, and fills the field from a clicked candidate", async () => {
    mockBridge.handleAll({
      get_pending_save_data: () => pending,
      kb_generate_title: () => ({ content: "1. 「甲」\n2. 乙" }),
    });
    render(<SaveArticleWindow />);
    await screen.findByRole("textbox", { name: "标题" });
    act(() => useKbStatusStore.getState().setLlmConfigured(false));
    fireEvent.click(screen.getByRole("button", { name: "AI 生成标题" }));
    expect(await screen.findByText(NO_AI)).toBeTruthy();
    expect(mockBridge.callsOf("kb_generate_title")).toEqual([]);
    act(() => useKbStatusStore.getState().setLlmConfigured(true));
    fireEvent.click(screen.getByRole("button", { name: "AI 生成标题" }));
    fireEvent.click(await screen.findByRole("option", { name: "乙" }));
    expect(screen.getByRole("textbox", { name: "标题" })).toHaveProperty("value", "乙");
    expect(mockBridge.callsOf("kb_generate_title")).toEqual([{ payload: { content: pending.markdown } }]);
  });

  // Handing the key over takes the service a moment; a click meanwhile must not hear that no
  // provider is configured.
  it("waits with a suggestion asked for while the window still learns whether a provider is configured", async () => {
    let handOver: (v: boolean) => void = () => undefined;
    mockBridge.handleAll({
      ...kbWith(""),
      kb_inject_master_key: () => new Promise<boolean>((r) => (handOver = r)),
      get_pending_save_data: () => pending,
      kb_generate_title: () => ({ content: "甲" }),
    });
    render(<SaveArticleWindow />);
    await screen.findByRole("textbox", { name: "标题" });
    fireEvent.click(screen.getByRole("button", { name: "AI 生成标题" }));
    await flush();
    expect(screen.queryByText(NO_AI)).toBeNull();
    expect(screen.getByRole("button", { name: "生成中…" })).toBeTruthy();
    await act(async () => handOver(true));
    expect(await screen.findByRole("option", { name: "甲" })).toBeTruthy();
  });

  it("asks for three summaries and reports the first failure when none comes", async () => {
    let n = 0;
    mockBridge.handleAll({
      get_pending_save_data: () => pending,
      kb_generate_summary: () => {
        n += 1;
        if (n === 1) throw "模型不可用";
        throw "其他";
      },
    });
    render(<SaveArticleWindow />);
    await screen.findByRole("textbox", { name: "描述" });
    act(() => useKbStatusStore.getState().setLlmConfigured(true));
    fireEvent.click(screen.getByRole("button", { name: "AI 生成描述" }));
    await screen.findByText("生成失败：模型不可用");
    expect(mockBridge.callsOf("kb_generate_summary")).toHaveLength(3);
  });
});
