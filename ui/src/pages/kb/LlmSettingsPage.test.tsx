import { act, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { MemoryRouter } from "react-router-dom";
import { mockBridge } from "../../bridge";
import type { IndexStats, LlmConfig } from "../../kb/schemas";
import { resetKbStatusStore, useKbStatusStore } from "../../kb/status";
import LlmSettingsPage, { IndexStatusPanel, indexStatusLine, putFirst, rebuildQuestion } from "./LlmSettingsPage";
import { canLeaveApiKey, wizardInitial, wizardRecord } from "./ProviderWizard";

const cfg = (id: string, active = false, extra: Partial<LlmConfig> = {}): LlmConfig => ({
  id,
  provider: "qwen",
  api_key: "",
  base_url: "b",
  model: `m-${id}`,
  embed_provider: "qwen",
  embed_api_key: "",
  embed_base_url: "b",
  embed_model: "text-embedding-v3",
  embed_dim: 1024,
  image_provider: "qwen",
  image_api_key: "",
  image_base_url: "",
  image_model: "",
  max_context: 8192,
  active,
  api_key_masked: "sk-****abcd",
  embed_api_key_masked: "",
  image_api_key_masked: "",
  created_at: "2026-01-01T00:00:00Z",
  ...extra,
});

const stats = (over: Partial<IndexStats> = {}): IndexStats => ({
  total_knowledge_bases: 1,
  total_articles: 4,
  done_articles: 4,
  total_chunks: 250,
  rebuild_articles: 4,
  current_vec_dim: 1024,
  current_config_dim: 1536,
  needs_rebuild: true,
  rebuilding: false,
  rebuild_current: 0,
  rebuild_total: 0,
  rebuild_message: "",
  index_incomplete: false,
  expected_chunks: 250,
  actual_chunks: 250,
  completeness_percent: 100,
  ...over,
});

const renderPage = () =>
  render(
    <MemoryRouter>
      <LlmSettingsPage />
    </MemoryRouter>,
  );

beforeEach(() => {
  resetKbStatusStore();
  mockBridge.handleAll({
    kb_get_connection: () => ({ ready: true, port: 1, master_key_set: true }),
    kb_get_index_stats: () => stats({ needs_rebuild: false }),
  });
});

describe("wizard rules", () => {
  test.each([
    ["qwen", "1234567", "", false],
    ["qwen", " 12345678 ", "", true],
    ["custom", "12345678", " ", false],
    ["custom", "12345678", "http://x", true],
    ["mock", "", "", true],
  ])("%s key %j base %j may leave step 2: %s", (provider, apiKey, baseUrl, want) => {
    expect(canLeaveApiKey({ ...wizardInitial(provider), apiKey, baseUrl })).toBe(want);
  });

  test("a chat-only provider sends no embedding keys, others send the same key twice", () => {
    expect(Object.keys(wizardRecord({ ...wizardInitial("deepseek"), apiKey: "k" }))).toEqual(["provider", "api_key", "base_url", "model", "max_context"]);
    const r = wizardRecord({ ...wizardInitial("qwen"), apiKey: " k " });
    expect([r.embed_api_key, r.embed_model, r.max_context, r.image_model]).toEqual([" k ", "text-embedding-v3", 8192, undefined]);
  });
});

describe("LlmSettingsPage wizard", () => {
  async function toStep2(user: ReturnType<typeof userEvent.setup>, provider = "通义千问") {
    await user.click(await screen.findByRole("radio", { name: provider }));
    await user.click(screen.getByRole("button", { name: "下一步" }));
  }

  test("with no configuration the page opens into the wizard; the trial saves and shows the list", async () => {
    const user = userEvent.setup();
    mockBridge.handleAll({ kb_list_llm_configs: () => [], kb_create_llm_config: () => cfg("trial", true, { provider: "mock", model: "mock-chat" }) });
    renderPage();
    expect(await screen.findByText("第 1 步 · 选择 AI 服务")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "取消" })).toBeNull();
    await user.click(screen.getByRole("button", { name: "先体验（无需 Key）" }));
    expect(await screen.findByText("已保存的服务")).toBeTruthy();
    expect((mockBridge.callsOf("kb_create_llm_config")[0].body as { provider: string }).provider).toBe("mock");
    expect(mockBridge.callsOf("kb_test_llm")).toHaveLength(0);
    expect(await screen.findByText("向量索引正常")).toBeTruthy();
    expect(useKbStatusStore.getState().llmConfigured).toBe(true);
  });

  test("a 7-character key keeps step 2 closed and discovers nothing; a late discovery still fills the models", async () => {
    const user = userEvent.setup();
    let answer: (v: unknown) => void = () => undefined;
    mockBridge.handleAll({
      kb_list_llm_configs: () => [],
      kb_discover_llm_models: () => new Promise((r) => (answer = r)),
      kb_test_llm: () => ({ ok: true, chat_ok: true, chat_latency_ms: 12, embed_ok: true }),
      kb_create_llm_config: (a) => cfg("n1", true, a.body as Partial<LlmConfig>),
    });
    renderPage();
    await toStep2(user);
    const key = screen.getByPlaceholderText(/^粘贴你的 API Key（/);
    await user.type(key, "1234567");
    await user.tab();
    expect(mockBridge.callsOf("kb_discover_llm_models")).toHaveLength(0);
    expect((screen.getByRole("button", { name: "下一步" }) as HTMLButtonElement).disabled).toBe(true);
    await user.type(key, "8");
    await user.tab();
    expect(screen.getByText("正在识别可用模型…")).toBeTruthy();
    await user.click(screen.getByRole("button", { name: "下一步" }));
    await act(async () => answer({ chat_models: ["qwen-max"], embedding_models: ["bge-m3"], image_models: [], raw_models: [] }));
    await user.click(screen.getByRole("button", { name: "完成并开始使用" }));
    await screen.findByText("已保存的服务");
    const body = mockBridge.callsOf("kb_test_llm")[0].payload as Record<string, unknown>;
    expect([body.model, body.embed_model, body.embed_dim]).toEqual(["qwen-max", "bge-m3", 1024]);
    expect(mockBridge.callsOf("kb_create_llm_config")[0].body).toEqual(body);
  });

  test.each([
    [{ ok: false, kind: "auth", code: 0 }, "第 2 步 · 粘贴 API Key", "请检查 API Key 是否正确"],
    [{ ok: false, kind: "", code: 4011 }, "第 2 步 · 粘贴 API Key", "请检查 API Key 是否正确"],
    [{ ok: false, kind: "", code: 500 }, "第 3 步 · 完成", "服务异常，请稍后重试"],
    ["知识库服务未就绪，请稍候重试", "第 3 步 · 完成", "配置失败：知识库服务未就绪，请稍候重试"],
  ])("a failed finish (%j) lands on its step with its message, which a step change clears", async (reply, step, message) => {
    const user = userEvent.setup();
    mockBridge.handleAll({
      kb_list_llm_configs: () => [],
      kb_test_llm: () => {
        if (typeof reply === "string") throw reply;
        return reply;
      },
    });
    renderPage();
    await toStep2(user, "自定义");
    await user.type(screen.getByLabelText("接口地址（Base URL）"), "http://127.0.0.1:9");
    await user.type(screen.getByPlaceholderText(/^粘贴你的 API Key（/), "sk-12345678");
    await user.click(screen.getByRole("button", { name: "下一步" }));
    await user.click(screen.getByRole("button", { name: "完成并开始使用" }));
    expect((await screen.findByRole("alert")).textContent).toBe(message);
    expect(screen.getByText(step)).toBeTruthy();
    expect(mockBridge.callsOf("kb_create_llm_config")).toHaveLength(0);
    await user.click(screen.getByRole("button", { name: "上一步" }));
    expect(screen.queryByRole("alert")).toBeNull();
  });

  // The model found first may not be the preset's: step 3 names what will be saved, and a test that
  // finds another size saves the size the model has.
  test("step 3 shows the embedding model and dimension, and the tested dimension is saved", async () => {
    const user = userEvent.setup();
    const tested: number[] = [];
    mockBridge.handleAll({
      kb_list_llm_configs: () => [],
      kb_discover_llm_models: () => ({ chat_models: ["Qwen/Qwen3-8B"], embedding_models: ["Qwen/Qwen3-Embedding-4B"], image_models: [], raw_models: [] }),
      kb_test_llm: (a) => {
        const dim = (a.payload as { embed_dim: number }).embed_dim;
        tested.push(dim);
        return dim === 2560
          ? { ok: true, chat_ok: true, embed_ok: true, embed_dim: 2560, embed_model_dim: 2560 }
          : { ok: false, embed_ok: false, embed_dim: dim, embed_model_dim: 2560, code: 400, kind: "invalid_input", error: `embed dim mismatch: got 2560 want ${dim}` };
      },
      kb_create_llm_config: (a) => cfg("n1", true, a.body as Partial<LlmConfig>),
    });
    renderPage();
    await toStep2(user, "硅基流动");
    await user.type(screen.getByPlaceholderText(/^粘贴你的 API Key（/), "sk-12345678");
    await user.tab();
    await waitFor(() => expect(screen.queryByText("正在识别可用模型…")).toBeNull());
    await user.click(screen.getByRole("button", { name: "下一步" }));
    expect(screen.getByLabelText("向量模型").textContent).toBe("向量模型：Qwen/Qwen3-Embedding-4B（1024 维）");
    await user.click(screen.getByRole("button", { name: "完成并开始使用" }));
    await screen.findByText("已保存的服务");
    expect(tested).toEqual([1024, 2560]);
    const saved = mockBridge.callsOf("kb_create_llm_config")[0].body as Record<string, unknown>;
    expect([saved.embed_model, saved.embed_dim]).toEqual(["Qwen/Qwen3-Embedding-4B", 2560]);
  });

  test("a test that fails for another reason is not repeated and saves nothing", async () => {
    const user = userEvent.setup();
    mockBridge.handleAll({
      kb_list_llm_configs: () => [],
      kb_test_llm: () => ({ ok: false, embed_ok: true, embed_dim: 1024, embed_model_dim: 1024, code: 500, kind: "" }),
    });
    renderPage();
    await toStep2(user);
    await user.type(screen.getByPlaceholderText(/^粘贴你的 API Key（/), "sk-12345678");
    await user.click(screen.getByRole("button", { name: "下一步" }));
    expect(screen.getByLabelText("向量模型").textContent).toBe("向量模型：text-embedding-v3（1024 维）");
    await user.click(screen.getByRole("button", { name: "完成并开始使用" }));
    expect((await screen.findByRole("alert")).textContent).toBe("服务异常，请稍后重试");
    expect(mockBridge.callsOf("kb_test_llm")).toHaveLength(1);
    expect(mockBridge.callsOf("kb_create_llm_config")).toHaveLength(0);
  });

  test("choosing another provider clears the typed key", async () => {
    const user = userEvent.setup();
    mockBridge.handle("kb_list_llm_configs", () => []);
    renderPage();
    await toStep2(user);
    await user.type(screen.getByPlaceholderText(/^粘贴你的 API Key（/), "sk-12345678");
    await user.click(screen.getByRole("button", { name: "上一步" }));
    await toStep2(user, "OpenAI");
    expect((screen.getByPlaceholderText(/^粘贴你的 API Key（/) as HTMLInputElement).value).toBe("");
    await user.click(screen.getByRole("button", { name: "上一步" }));
    await user.click(screen.getByRole("radio", { name: "DeepSeek" }));
    expect(screen.getByRole("note").textContent).toContain("DeepSeek专注写作，不支持知识库智能检索");
  });
});

describe("saved configurations", () => {
  test("a created or activated one leads, the rest turn inactive, the edited one leaves", () => {
    const list = [cfg("a", true), cfg("b"), cfg("c")];
    expect(putFirst(list, cfg("n", true), "b").map((c) => [c.id, c.active])).toEqual([["n", true], ["a", false], ["c", false]]);
    expect(putFirst(list, cfg("c", true)).map((c) => c.id)).toEqual(["c", "a", "b"]);
  });

  test("deleting the one in effect marks the next on the page only; activation moves it first", async () => {
    const user = userEvent.setup();
    mockBridge.handleAll({
      kb_list_llm_configs: () => [cfg("a", true), cfg("b"), cfg("c")],
      kb_delete_llm_config: () => null,
      kb_activate_llm_config: () => cfg("c", true),
    });
    renderPage();
    const rows = () => within(screen.getByRole("list", { name: "已保存的服务列表" })).getAllByRole("listitem");
    await waitFor(() => expect(rows()).toHaveLength(3));
    expect(within(rows()[0]).getByText("生效中")).toBeTruthy();
    await user.click(within(rows()[0]).getByLabelText("删除配置"));
    await user.click(within(rows()[0]).getByRole("button", { name: "确认删除配置" }));
    await waitFor(() => expect(rows()).toHaveLength(2));
    expect(within(rows()[0]).getByText("生效中")).toBeTruthy();
    expect(mockBridge.callsOf("kb_activate_llm_config")).toHaveLength(0);
    await user.click(within(rows()[1]).getByRole("button", { name: "设为生效" }));
    await waitFor(() => expect(rows()[0].getAttribute("aria-label")).toBe("通义千问 · m-c"));
    expect(within(rows()[0]).getByText("生效中")).toBeTruthy();
  });

  test("two deletions that overlap both stay deleted", async () => {
    const user = userEvent.setup();
    const pending: Array<() => void> = [];
    mockBridge.handleAll({
      kb_list_llm_configs: () => [cfg("a", true), cfg("b"), cfg("c")],
      kb_delete_llm_config: () => new Promise<null>((resolve) => pending.push(() => resolve(null))),
    });
    renderPage();
    const rows = () => within(screen.getByRole("list", { name: "已保存的服务列表" })).getAllByRole("listitem");
    await waitFor(() => expect(rows()).toHaveLength(3));
    for (const name of ["通义千问 · m-a", "通义千问 · m-b"]) {
      const row = screen.getByRole("listitem", { name });
      await user.click(within(row).getByLabelText("删除配置"));
      await user.click(within(row).getByRole("button", { name: "确认删除配置" }));
    }
    await waitFor(() => expect(pending).toHaveLength(2));
    await act(async () => pending[0]());
    await act(async () => pending[1]());
    await waitFor(() => expect(rows().map((r) => r.getAttribute("aria-label"))).toEqual(["通义千问 · m-c"]));
    expect(within(rows()[0]).getByText("生效中")).toBeTruthy();
  });

  test("a list failure toasts, but not when the master key is missing", async () => {
    mockBridge.handle("kb_list_llm_configs", () => {
      throw "master key not set; call POST /api/v1/config/master-key first";
    });
    renderPage();
    await screen.findByText("第 1 步 · 选择 AI 服务");
    expect(useKbStatusStore.getState().lastError).toBeNull();
  });
});

describe("index panel", () => {
  test.each([
    [{ index_incomplete: true, completeness_percent: 62.44 }, "索引不完整（62.4%），需要重建"],
    [{}, "检测到向量维度不一致，需要重建索引"],
    [{ needs_rebuild: false }, "向量索引正常"],
  ])("status line %j", (over, want) => expect(indexStatusLine(stats(over))).toBe(want));

  test.each([
    [
      "an empty index, nothing to rebuild",
      { total_articles: 0, done_articles: 0, total_chunks: 0, expected_chunks: 0, actual_chunks: 0, completeness_percent: 0, current_vec_dim: 1536, current_config_dim: 1024, needs_rebuild: false },
      "向量索引正常",
      "当前索引维度：尚无向量（首次导入时采用模型的维度） · 当前模型维度：1024",
      false,
    ],
    ["vectors of another size than the model's", {}, "检测到向量维度不一致，需要重建索引", "当前索引维度：1024 · 当前模型维度：1536", true],
  ])("%s", async (_, over, line, dims, button) => {
    mockBridge.handleAll({ kb_get_index_stats: () => stats(over) });
    render(<IndexStatusPanel />);
    expect(await screen.findByText(line)).toBeTruthy();
    expect(screen.getByText(dims)).toBeTruthy();
    expect(screen.queryByRole("button", { name: "重建所有索引" }) !== null).toBe(button);
  });

  test("the estimate rounds minutes up", () => {
    expect(rebuildQuestion(stats())).toBe(
      "重建索引将清空所有现有向量，并重新向量化 4 篇已完成的文章（共 250 个分块）。\n\n此操作可能需要 3 分钟左右，期间无法使用检索和 AI 生成功能。\n\n确认继续？",
    );
  });

  test("the question counts the articles still owed vectors that the rebuild embeds too", () => {
    expect(rebuildQuestion(stats({ rebuild_articles: 6, total_chunks: 301, expected_chunks: 301 })).split("\n\n").slice(0, 2)).toEqual([
      "重建索引将清空所有现有向量，并重新向量化 6 篇文章（其中 2 篇此前未完成向量化），共 301 个分块。",
      "此操作可能需要 4 分钟左右，期间无法使用检索和 AI 生成功能。",
    ]);
  });

  test("a panel shown while a rebuild runs follows it and reads the figures again when it ends", async () => {
    let running = true;
    mockBridge.handleAll({
      kb_get_index_stats: () =>
        running
          ? stats({ rebuilding: true, rebuild_current: 2, rebuild_total: 6, rebuild_message: "正在处理第 2/6 篇文章", index_incomplete: true, completeness_percent: 34 })
          : stats({ needs_rebuild: false, current_config_dim: 1024 }),
    });
    render(<IndexStatusPanel />);
    expect(await screen.findByText("索引不完整（34.0%），需要重建")).toBeTruthy();
    expect(useKbStatusStore.getState().rebuildingIndexes).toBe(true);
    act(() => mockBridge.emit("kb:rebuild:progress", { type: "progress", current: 5, total: 6, message: "正在处理第 5/6 篇文章" }));
    expect(screen.getByText("5 / 6")).toBeTruthy();
    running = false;
    // No task of this window started it: its last frame ends it all the same.
    act(() => mockBridge.emit("kb:rebuild:progress", { type: "complete", current: 6, total: 6, message: "成功重建 301 个分块的向量索引" }));
    expect(await screen.findByText("向量索引正常")).toBeTruthy();
    expect(screen.getByText("✓ 成功重建 301 个分块的向量索引")).toBeTruthy();
    expect(useKbStatusStore.getState().rebuildingIndexes).toBe(false);
  });

  async function startRebuild(user: ReturnType<typeof userEvent.setup>) {
    render(<IndexStatusPanel />);
    await user.click(await screen.findByRole("button", { name: "重建所有索引" }));
  }

  test("progress then completion: notification, toast, statistics read again", async () => {
    const user = userEvent.setup();
    vi.spyOn(window, "confirm").mockReturnValue(true);
    mockBridge.handleAll({ kb_get_index_stats: () => stats(), kb_rebuild_indexes_stream: () => null, "plugin:notification|notify": () => null });
    await startRebuild(user);
    expect(screen.getByRole("button", { name: "重建中..." })).toBeTruthy();
    act(() => mockBridge.emit("kb:rebuild:progress", { type: "progress", current: 1, total: 4, message: "正在重建" }));
    expect(screen.getByText("1 / 4")).toBeTruthy();
    act(() => mockBridge.emit("kb:rebuild:progress", { type: "complete", current: 4, total: 4, message: "完成 4 篇" }));
    expect(screen.getByText("✓ 完成 4 篇")).toBeTruthy();
    await waitFor(() => expect(mockBridge.callsOf("kb_get_index_stats")).toHaveLength(2));
    expect(mockBridge.callsOf("plugin:notification|notify")).toEqual([{ options: { title: "向量索引重建完成", body: "完成 4 篇" } }]);
    expect(useKbStatusStore.getState()).toMatchObject({ rebuildingIndexes: false, lastError: { message: "✓ 完成 4 篇" } });
  });

  test.each([
    ["kb:rebuild:error", "SSE 连接失败: refused", "SSE 连接失败: refused"],
    ["kb:rebuild:progress", { type: "error", current: 0, total: 0, message: "embed failed" }, "embed failed"],
  ])("an error by %s ends the rebuild", async (event, payload, text) => {
    const user = userEvent.setup();
    vi.spyOn(window, "confirm").mockReturnValue(true);
    mockBridge.handleAll({ kb_get_index_stats: () => stats(), kb_rebuild_indexes_stream: () => null, "plugin:notification|notify": () => null });
    await startRebuild(user);
    act(() => mockBridge.emit(event, payload));
    expect(mockBridge.callsOf("plugin:notification|notify")).toEqual([{ options: { title: "向量索引重建失败", body: text } }]);
    expect(useKbStatusStore.getState()).toMatchObject({ rebuildingIndexes: false, lastError: { message: `重建失败：${text}` } });
    // The table may have been emptied before the error: the figures are read again.
    await waitFor(() => expect(mockBridge.callsOf("kb_get_index_stats")).toHaveLength(2));
  });

  test("a cancelled confirmation starts nothing; a refused start toasts and still hears the running rebuild end", async () => {
    const user = userEvent.setup();
    const confirm = vi.spyOn(window, "confirm").mockReturnValue(false);
    mockBridge.handleAll({
      kb_get_index_stats: () => stats(),
      kb_rebuild_indexes_stream: () => {
        throw "索引重建已在进行中，请勿重复触发";
      },
      "plugin:notification|notify": () => null,
    });
    await startRebuild(user);
    expect(mockBridge.callsOf("kb_rebuild_indexes_stream")).toHaveLength(0);
    confirm.mockReturnValue(true);
    await user.click(screen.getByRole("button", { name: "重建所有索引" }));
    await waitFor(() => expect(useKbStatusStore.getState().lastError?.message).toBe("启动重建失败：索引重建已在进行中，请勿重复触发"));
    expect(useKbStatusStore.getState().rebuildingIndexes).toBe(false);

    act(() => mockBridge.emit("kb:rebuild:progress", { type: "complete", current: 9, total: 9, message: "完成 9 篇" }));
    expect(mockBridge.callsOf("plugin:notification|notify")).toEqual([{ options: { title: "向量索引重建完成", body: "完成 9 篇" } }]);
    expect(useKbStatusStore.getState().lastError?.message).toBe("✓ 完成 9 篇");
    await waitFor(() => expect(mockBridge.callsOf("kb_get_index_stats")).toHaveLength(2));
  });
});
