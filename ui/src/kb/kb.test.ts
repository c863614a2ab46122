import { mockBridge } from "../bridge";
import { useAuthStore } from "../stores/auth";
import { kbApi } from "./api";
import { deriveKbState, kbStateBadge, resetKbStatusStore, startKbBridge, useKbStatusStore } from "./status";
import { listenIndexRebuild, startGeneration } from "./stream";

const flush = async () => {
  for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
};

const config = {
  id: "llm_1",
  provider: "openai",
  model: "gpt",
  embed_model: "emb",
  image_model: " ",
  created_at: "2026-01-01T00:00:00Z",
};

beforeEach(() => {
  resetKbStatusStore();
});

describe("kb wrappers", () => {
  test("pass exactly the command's keys", async () => {
    mockBridge.handleAll({
      kb_create_knowledge_base: () => ({ id: "kb_1", name: "A", created_at: "t", updated_at: "t" }),
      kb_import_article: () => ({ id: "art_1", knowledge_base_id: "kb_1", status: "done", created_at: "t", updated_at: "t" }),
      kb_import_article_url: () => ({ id: "art_2", knowledge_base_id: "kb_1", status: "done", created_at: "t", updated_at: "t" }),
      kb_list_articles: () => ({ total: 0, list: null }),
    });
    await kbApi.createKnowledgeBase({ name: "A" });
    await kbApi.importArticle("kb_1", { title: "t", content: "c", content_type: "text" });
    await kbApi.importArticle("kb_1", { title: "t", content: "c", content_type: "text", chunk_size: 0, chunk_overlap: 100 });
    await kbApi.importArticleUrl("kb_1", { url: "https://x" });
    await kbApi.listArticles("kb_1", { page: 2, page_size: 20 });
    expect(mockBridge.calls.map((c) => [c.cmd, JSON.stringify(c.args)])).toEqual([
      ["kb_create_knowledge_base", '{"body":{"name":"A","description":""}}'],
      ["kb_import_article", '{"kbId":"kb_1","body":{"title":"t","content":"c","content_type":"text"}}'],
      [
        "kb_import_article",
        '{"kbId":"kb_1","body":{"title":"t","content":"c","content_type":"text","chunk_size":0,"chunk_overlap":100}}',
      ],
      [
        "kb_import_article_url",
        '{"kbId":"kb_1","body":{"url":"https://x","title":"","content_type":"","chunk_size":0,"chunk_overlap":0}}',
      ],
      ["kb_list_articles", '{"kbId":"kb_1","page":2,"pageSize":20}'],
    ]);
  });

  test.each([
    ["list of configurations, null", () => kbApi.listLlmConfigs(), "kb_list_llm_configs", null, []],
    ["latest configuration, null", () => kbApi.latestLlmConfig(), "kb_latest_llm_config", null, null],
    ["search, null", () => kbApi.search("k", { query: "q", top_k: 5, threshold: 0 }), "kb_search", null, []],
    [
      "configuration defaults",
      () => kbApi.activateLlmConfig("llm_1"),
      "kb_activate_llm_config",
      { id: "i", provider: "mock", model: "m", created_at: "t" },
      expect.objectContaining({ embed_provider: "openai", embed_dim: 1536, max_context: 8192, active: false, api_key: "" }),
    ],
    [
      "test result defaults",
      () => kbApi.testLlm({}),
      "kb_test_llm",
      { ok: false, code: 4011, kind: "auth" },
      expect.objectContaining({ ok: false, code: 4011, kind: "auth", chat_ok: false, error: "" }),
    ],
    ["title text", () => kbApi.generateTitle({ content: "c" }), "kb_generate_title", { content: "标题" }, "标题"],
    ["image prompts, absent", () => kbApi.generateImagePrompts({ title: "", content: "c" }), "kb_generate_image_prompts", {}, []],
    [
      "image mime default",
      () => kbApi.generateImage({ prompt: "p", negative: "", size: "1024x1024", n: 2 }),
      "kb_generate_image",
      { images: [{ b64: "AA" }] },
      { images: [{ b64: "AA", mime: "image/png" }] },
    ],
    [
      "article status defaults",
      () => kbApi.getArticleStatus("k", "a"),
      "kb_get_article_status",
      { id: "a", status: "processing" },
      { id: "a", status: "processing", error_message: "" },
    ],
  ])("%s", async (_, run, cmd, reply, want) => {
    mockBridge.handle(cmd, () => reply);
    await expect(run()).resolves.toEqual(want);
  });

  test.each([
    ["a provider outside the six", "kb_activate_llm_config", () => kbApi.activateLlmConfig("x"), { ...config, provider: "other" }],
    ["a title reply without content", "kb_generate_title", () => kbApi.generateTitle({ content: "c" }), null],
    ["an unknown article status", "kb_get_article_status", () => kbApi.getArticleStatus("k", "a"), { id: "a", status: "gone" }],
    ["a base list without total", "kb_list_knowledge_bases", () => kbApi.listKnowledgeBases(), { list: [] }],
  ])("reject %s", async (_, cmd, run, reply) => {
    mockBridge.handle(cmd, () => reply);
    await expect(run()).rejects.toMatch(new RegExp(`^${cmd} 返回数据格式错误`));
  });

  test("a command error rejects with its text", async () => {
    mockBridge.handle("kb_latest_llm_config", () => {
      throw "not found";
    });
    await expect(kbApi.latestLlmConfig()).rejects.toBe("not found");
  });
});

describe("KbState", () => {
  test.each([
    [{ ready: false, port: null, master_key_set: true }, true, "starting", "启动中"],
    [{ ready: true, port: 1, master_key_set: false }, true, "unauthenticated", "待授权"],
    [{ ready: true, port: 1, master_key_set: true }, false, "llm-not-configured", "需配置 AI"],
    [{ ready: true, port: 1, master_key_set: true }, true, "ready", "就绪"],
  ] as const)("%j with configured %s is %s", (connection, configured, state, badge) => {
    expect(deriveKbState(connection, configured)).toBe(state);
    expect(kbStateBadge[state]).toBe(badge);
  });
});

describe("startKbBridge", () => {
  let stop: (() => void) | undefined;
  afterEach(() => stop?.());

  function serve(connection: { ready: boolean; port: number | null; master_key_set: boolean }, latest: () => unknown) {
    mockBridge.handleAll({
      kb_get_connection: () => connection,
      kb_inject_master_key: () => {
        connection.master_key_set = connection.ready;
        return connection.master_key_set;
      },
      kb_latest_llm_config: latest,
    });
  }

  test("refreshes, then runs the key step while a user is signed in", async () => {
    useAuthStore.setState({ isLoggedIn: true });
    serve({ ready: true, port: 18080, master_key_set: false }, () => config);
    stop = startKbBridge();
    await flush();
    expect(mockBridge.calls.map((c) => c.cmd)).toEqual([
      "kb_get_connection",
      "kb_inject_master_key",
      "kb_get_connection",
      "kb_latest_llm_config",
    ]);
    const s = useKbStatusStore.getState();
    expect([s.state, s.llmConfigured, s.embeddingReady, s.imageConfigured]).toEqual(["ready", true, true, false]);
  });

  test("signed out: no key step; a sign-in runs it", async () => {
    serve({ ready: true, port: 18080, master_key_set: false }, () => {
      throw "not found";
    });
    stop = startKbBridge();
    await flush();
    expect(mockBridge.calls.map((c) => c.cmd)).toEqual(["kb_get_connection"]);
    expect(useKbStatusStore.getState().state).toBe("unauthenticated");
    useAuthStore.setState({ isLoggedIn: true });
    await flush();
    expect(mockBridge.callsOf("kb_inject_master_key")).toHaveLength(1);
    expect(useKbStatusStore.getState().state).toBe("llm-not-configured");
    expect(useKbStatusStore.getState().llmConfigured).toBe(false);
  });

  test("a state event keeps the last key flag and runs the key step only when ready", async () => {
    useAuthStore.setState({ isLoggedIn: true });
    serve({ ready: true, port: 1, master_key_set: false }, () => config);
    stop = startKbBridge();
    await flush();
    mockBridge.calls.length = 0;
    mockBridge.emit("kb:state-changed", { ready: false, port: 1 });
    await flush();
    expect(useKbStatusStore.getState().connection).toEqual({ ready: false, port: 1, master_key_set: true });
    expect(useKbStatusStore.getState().state).toBe("starting");
    expect(mockBridge.calls).toEqual([]);
    mockBridge.emit("kb:state-changed", { ready: true, port: 2 });
    await flush();
    expect(mockBridge.calls.map((c) => c.cmd)).toEqual(["kb_inject_master_key", "kb_get_connection", "kb_latest_llm_config"]);
  });
});

describe("streams", () => {
  test("events sent before the reply reach the stream; other tasks' do not", async () => {
    mockBridge.handle("kb_stream_title", () => {
      mockBridge.emit("kb:generate:delta", { taskId: "other", text: "x" });
      mockBridge.emit("kb:generate:delta", { taskId: "t1", text: "你" });
      mockBridge.emit("kb:generate:delta", { taskId: "t1", text: "好" });
      mockBridge.emit("kb:generate:done", { taskId: "t1" });
      return "t1";
    });
    const deltas: string[] = [];
    const done = vi.fn();
    const stream = await startGeneration("title", { content: "c" }, { onDelta: (_, all) => deltas.push(all), onDone: done });
    expect(stream.taskId).toBe("t1");
    expect(deltas).toEqual(["你", "你好"]);
    expect(done).toHaveBeenCalledWith({ text: "你好", error: null });
    expect(mockBridge.listenerCount("kb:generate:delta")).toBe(0);
  });

  test("done after an error keeps the error", async () => {
    mockBridge.handle("kb_stream_summary", () => "t2");
    const onError = vi.fn();
    const onDone = vi.fn();
    await startGeneration("summary", {}, { onError, onDone });
    mockBridge.emit("kb:generate:delta", { taskId: "t2", text: "a" });
    mockBridge.emit("kb:generate:error", { taskId: "t2", code: 4011, message: "bad key" });
    mockBridge.emit("kb:generate:done", { taskId: "t2" });
    expect(onError).toHaveBeenCalledWith(4011, "bad key");
    expect(onDone).toHaveBeenCalledWith({ text: "a", error: { code: 4011, message: "bad key" } });
  });

  test("a refused start rejects and leaves nothing listening", async () => {
    mockBridge.handle("kb_stream_assist", () => {
      throw "知识库服务未就绪，请稍候重试";
    });
    await expect(startGeneration("assist", {}, {})).rejects.toBe("知识库服务未就绪，请稍候重试");
    for (const e of ["kb:generate:delta", "kb:generate:error", "kb:generate:done"]) {
      expect(mockBridge.listenerCount(e)).toBe(0);
    }
  });

  test("a refused rebuild start still hears the running rebuild end, with one pair of listeners", async () => {
    mockBridge.handle("kb_rebuild_indexes_stream", () => {
      throw "索引重建已在进行中，请勿重复触发";
    });
    const first = vi.fn();
    const second = vi.fn();
    await expect(listenIndexRebuild({ onComplete: first })).rejects.toBe("索引重建已在进行中，请勿重复触发");
    await expect(listenIndexRebuild({ onComplete: second })).rejects.toBe("索引重建已在进行中，请勿重复触发");
    expect(mockBridge.listenerCount("kb:rebuild:progress")).toBe(1);
    expect(mockBridge.listenerCount("kb:rebuild:error")).toBe(1);

    mockBridge.emit("kb:rebuild:progress", { type: "complete", current: 3, total: 3, message: "完成" });
    expect(first).not.toHaveBeenCalled();
    expect(second).toHaveBeenCalledWith({ type: "complete", current: 3, total: 3, message: "完成" });
    expect(mockBridge.listenerCount("kb:rebuild:progress")).toBe(0);
    expect(mockBridge.listenerCount("kb:rebuild:error")).toBe(0);

    // A start after the leftover ended on its own adds only its own pair.
    mockBridge.handle("kb_rebuild_indexes_stream", () => null);
    const stop = await listenIndexRebuild({});
    expect(mockBridge.listenerCount("kb:rebuild:progress")).toBe(1);
    stop();
    expect(mockBridge.listenerCount("kb:rebuild:error")).toBe(0);
  });

  test("a rebuild reports progress and ends at complete or error", async () => {
    mockBridge.handle("kb_rebuild_indexes_stream", () => {
      mockBridge.emit("kb:rebuild:progress", { type: "progress", current: 0, total: 2, message: "开始" });
      return null;
    });
    const progress = vi.fn();
    const complete = vi.fn();
    const failed = vi.fn();
    await listenIndexRebuild({ onProgress: progress, onComplete: complete, onError: failed });
    mockBridge.emit("kb:rebuild:progress", { type: "complete", current: 2, total: 2, message: "完成" });
    mockBridge.emit("kb:rebuild:error", "late");
    expect(progress).toHaveBeenCalledWith({ type: "progress", current: 0, total: 2, message: "开始" });
    expect(complete).toHaveBeenCalledTimes(1);
    expect(failed).not.toHaveBeenCalled();

    await listenIndexRebuild({ onError: failed });
    mockBridge.emit("kb:rebuild:progress", { type: "error", current: 0, total: 2, message: "embed: down" });
    expect(failed).toHaveBeenCalledWith("embed: down");
  });
});
