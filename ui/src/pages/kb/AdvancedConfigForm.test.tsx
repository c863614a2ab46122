import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { mockBridge } from "../../bridge";
import { resetKbStatusStore, useKbStatusStore } from "../../kb/status";
import type { LlmConfig } from "../../kb/schemas";
import { AdvancedConfigForm, buildConfigBody, initialFormState, roleValid } from "./AdvancedConfigForm";
import { KbErrorDialog, KB_TOAST_MS } from "./KbErrorDialog";

const stored: LlmConfig = {
  id: "llm_old",
  provider: "openai",
  api_key: "",
  base_url: "https://api.openai.com/v1",
  model: "gpt-4o-mini",
  embed_provider: "openai",
  embed_api_key: "",
  embed_base_url: "https://api.openai.com/v1",
  embed_model: "text-embedding-3-small",
  embed_dim: 0,
  image_provider: "openai",
  image_api_key: "",
  image_base_url: "",
  image_model: "",
  max_context: 0,
  active: true,
  api_key_masked: "sk-a****wxyz",
  embed_api_key_masked: "sk-a****wxyz",
  image_api_key_masked: "",
  created_at: "2026-01-01T00:00:00Z",
};
const created = { ...stored, id: "llm_new", created_at: "2026-01-02T00:00:00Z" };

beforeEach(() => {
  resetKbStatusStore();
  mockBridge.handleAll({ kb_get_connection: () => ({ ready: true, port: 1, master_key_set: true }) });
});

describe("advanced form state", () => {
  test.each([
    [{ provider: "mock", apiKey: "", model: "m", baseUrl: "b" }, true],
    [{ provider: "openai", apiKey: " 1234567 ", model: "m", baseUrl: "b" }, false],
    [{ provider: "openai", apiKey: "12345678", model: "m", baseUrl: "b" }, true],
    [{ provider: "openai", apiKey: "12345678", model: " ", baseUrl: "b" }, false],
    [{ provider: "mock", apiKey: "", model: "m", baseUrl: "  " }, false],
  ])("role valid %j -> %s", (r, want) => expect(roleValid({ ...r, models: [], discovering: false })).toBe(want));

  test("an edit opens with empty keys, default dims and contexts", () => {
    const s = initialFormState(stored);
    expect([s.chat.apiKey, s.embed.apiKey, s.embed.dim, s.maxContext, s.embed.enabled, s.image.enabled]).toEqual(["", "", 1536, 8192, true, false]);
    const fresh = initialFormState();
    expect([fresh.chat.provider, fresh.chat.model, fresh.embed.model, fresh.embed.dim, fresh.image.enabled]).toEqual(["qwen", "qwen-plus", "text-embedding-v3", 1024, false]);
  });

  test("switched-off roles and id are left out of the record", () => {
    const s = initialFormState(stored);
    const off = buildConfigBody({ ...s, embed: { ...s.embed, enabled: false } });
    expect(Object.keys(off)).toEqual(["provider", "api_key", "base_url", "model", "max_context"]);
    const on = buildConfigBody({ ...s, image: { ...s.image, enabled: true } });
    expect(Object.keys(on)).toContain("image_model");
    expect(Object.keys(on)).not.toContain("id");
  });
});

describe("AdvancedConfigForm", () => {
  test("save needs every switched-on role valid; test needs only chat", async () => {
    const user = userEvent.setup();
    render(<AdvancedConfigForm onSaved={() => undefined} />);
    const save = screen.getByRole("button", { name: "保存配置" });
    const testBtn = screen.getByRole("button", { name: "测试连通" });
    expect((save as HTMLButtonElement).disabled).toBe(true);
    await user.type(screen.getByLabelText("生成模型 API Key"), "sk-12345678");
    expect((testBtn as HTMLButtonElement).disabled).toBe(false);
    expect((save as HTMLButtonElement).disabled).toBe(true); // embedding is on with no key
    await user.click(screen.getByRole("switch", { name: "启用知识库向量检索" }));
    expect((save as HTMLButtonElement).disabled).toBe(false);
    await user.click(screen.getByRole("switch", { name: "启用 AI 配图" }));
    expect((save as HTMLButtonElement).disabled).toBe(true);
    expect((save).getAttribute("title")).toBe("请填写生成模型的服务商、API Key、Base URL 与模型");
  });

  test("another chat provider keeps the key and takes the preset's address and model", async () => {
    const user = userEvent.setup();
    render(<AdvancedConfigForm onSaved={() => undefined} />);
    await user.type(screen.getByLabelText("生成模型 API Key"), "sk-keepme1");
    await user.selectOptions(screen.getByLabelText("生成模型服务商"), "deepseek");
    expect((screen.getByLabelText("生成模型 API Key") as HTMLInputElement).value).toBe("sk-keepme1");
    expect((screen.getByLabelText("生成模型 Base URL") as HTMLInputElement).value).toBe("https://api.deepseek.com/v1");
    expect((screen.getByLabelText("生成模型") as HTMLInputElement).value).toBe("deepseek-chat");
  });

  test("discovery keeps the user's model and sets the embedding dimension", async () => {
    const user = userEvent.setup();
    mockBridge.handle("kb_discover_llm_models", (a) => {
      const p = a.payload as { api_key: string };
      expect(p.api_key).toBe("sk-12345678");
      return { chat_models: ["qwen-max", "qwen-plus"], embedding_models: ["bge-m3"], image_models: [], raw_models: [] };
    });
    render(<AdvancedConfigForm onSaved={() => undefined} />);
    await user.type(screen.getByLabelText("生成模型 API Key"), "  sk-12345678 ");
    await user.tab();
    await waitFor(() => expect((screen.getByLabelText("生成模型") as HTMLInputElement).value).toBe("qwen-plus"));
    expect((screen.getByLabelText("生成模型") as HTMLInputElement).value).toBe("qwen-plus");
    await user.type(screen.getByLabelText("向量模型 API Key"), "sk-12345678");
    await user.click(screen.getAllByRole("button", { name: "获取" })[1]);
    await waitFor(() => expect((screen.getByLabelText("向量模型") as HTMLInputElement).value).toBe("bge-m3"));
    expect((screen.getByLabelText("向量维度") as HTMLInputElement).value).toBe("1024");
  });

  test("a short key starts no discovery", async () => {
    const user = userEvent.setup();
    render(<AdvancedConfigForm onSaved={() => undefined} />);
    await user.type(screen.getByLabelText("生成模型 API Key"), "sk-1234");
    await user.tab();
    expect(mockBridge.callsOf("kb_discover_llm_models")).toHaveLength(0);
  });

  test("a failed test shows the table's message; a failed call its own", async () => {
    const user = userEvent.setup();
    let reply: unknown = { ok: false, code: 4011, kind: "quota" };
    mockBridge.handle("kb_test_llm", () => {
      if (reply instanceof Error) throw reply;
      return reply;
    });
    render(<AdvancedConfigForm config={stored} onSaved={() => undefined} />);
    await user.type(screen.getByLabelText("生成模型 API Key"), "sk-12345678");
    await user.click(screen.getByRole("button", { name: "测试连通" }));
    expect((await screen.findByRole("alert")).textContent).toContain("账户余额不足，请充值后重试");
    reply = new Error("boom");
    await user.click(screen.getByRole("button", { name: "测试连通" }));
    expect(await screen.findByText("测试失败：boom")).toBeTruthy();
    expect(mockBridge.callsOf("kb_create_llm_config")).toHaveLength(0);
  });

  test("editing creates the new configuration, then deletes the old one", async () => {
    const user = userEvent.setup();
    const onSaved = vi.fn();
    mockBridge.handleAll({ kb_create_llm_config: () => created, kb_delete_llm_config: () => null });
    render(<AdvancedConfigForm config={stored} onSaved={onSaved} />);
    expect(screen.getByText("正在编辑已保存配置，API Key 需重新填写。")).toBeTruthy();
    expect((screen.getByLabelText("生成模型 API Key") as HTMLInputElement).placeholder).toBe("sk-a****wxyz");
    await user.type(screen.getByLabelText("生成模型 API Key"), "sk-12345678");
    await user.type(screen.getByLabelText("向量模型 API Key"), "sk-12345678");
    fireEvent.change(screen.getByLabelText("向量维度"), { target: { value: "" } });
    await user.click(screen.getByRole("button", { name: "保存配置" }));
    await waitFor(() => expect(onSaved).toHaveBeenCalledWith(created));
    expect(mockBridge.calls.map((c) => c.cmd).filter((c) => c === "kb_create_llm_config" || c === "kb_delete_llm_config")).toEqual([
      "kb_create_llm_config",
      "kb_delete_llm_config",
    ]);
    const body = mockBridge.callsOf("kb_create_llm_config")[0].body as Record<string, unknown>;
    expect(body.embed_dim).toBe(0);
    expect(body).not.toHaveProperty("image_model");
    const st = useKbStatusStore.getState();
    expect([st.llmConfigured, st.embeddingReady, st.imageConfigured]).toEqual([true, true, false]);
  });

  test("a failed creation deletes nothing", async () => {
    const user = userEvent.setup();
    mockBridge.handle("kb_create_llm_config", () => {
      throw "disk full";
    });
    render(<AdvancedConfigForm config={stored} onSaved={() => undefined} />);
    await user.type(screen.getByLabelText("生成模型 API Key"), "sk-12345678");
    await user.type(screen.getByLabelText("向量模型 API Key"), "sk-12345678");
    await user.click(screen.getByRole("button", { name: "保存配置" }));
    expect(await screen.findByText("保存失败：disk full")).toBeTruthy();
    expect(mockBridge.callsOf("kb_delete_llm_config")).toHaveLength(0);
  });
});

describe("KbErrorDialog", () => {
  test("a toast lasts 4500 ms; a dialog shows its code until acknowledged", async () => {
    vi.useFakeTimers();
    try {
      render(<KbErrorDialog />);
      act(() => useKbStatusStore.getState().setLastError({ message: "x", severity: "toast", code: 0, kind: "" }));
      expect((screen.getByRole("alert")).textContent).toContain("知识库提示x");
      act(() => vi.advanceTimersByTime(KB_TOAST_MS - 1));
      expect(screen.getByRole("alert")).toBeTruthy();
      act(() => vi.advanceTimersByTime(1));
      expect(screen.queryByRole("alert")).toBeNull();
      act(() => useKbStatusStore.getState().setLastError({ message: "余额", severity: "dialog", code: 4012, kind: "" }));
      act(() => vi.advanceTimersByTime(KB_TOAST_MS * 2));
      expect(screen.getByText("错误码：4012")).toBeTruthy();
      fireEvent.click(screen.getByRole("button", { name: "我知道了" }));
      expect(useKbStatusStore.getState().lastError).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });

  test("a stopped service's notice stays and starts the service again; a failed start shows its text", async () => {
    vi.useFakeTimers();
    try {
      let fail = true;
      mockBridge.handle("restart_sidecar", () => {
        if (fail) throw "知识库外部组件缺失，请重新安装应用";
        return null;
      });
      render(<KbErrorDialog />);
      const stopped = "知识库服务已停止运行，请重新启动 Quorvane 以恢复";
      act(() =>
        useKbStatusStore.getState().setLastError({ message: stopped, severity: "toast", code: 0, kind: "", restartable: true }),
      );
      act(() => vi.advanceTimersByTime(KB_TOAST_MS * 2));
      // A call that fails meanwhile, the service being down, does not take the offer away.
      act(() => useKbStatusStore.getState().setLastError({ message: "搜索失败", severity: "toast", code: 0, kind: "" }));
      expect(screen.getByRole("alert").textContent).toContain(stopped);
      await act(async () => fireEvent.click(screen.getByRole("button", { name: "重新启动知识库服务" })));
      expect(mockBridge.callsOf("restart_sidecar")).toEqual([{ sidecar: "quorvane_kb" }]);
      expect(screen.getByRole("alert").textContent).toContain("知识库外部组件缺失，请重新安装应用");
      fail = false;
      await act(async () => fireEvent.click(screen.getByRole("button", { name: "重新启动知识库服务" })));
      expect(useKbStatusStore.getState().lastError).toBeNull();

      // Ended again too soon: the reason stays, offering nothing.
      const givenUp = "知识库服务重新启动后不到一分钟再次停止运行，不再重新启动；请完全退出 Quorvane 后重新打开";
      act(() =>
        useKbStatusStore.getState().setLastError({ message: givenUp, severity: "toast", code: 0, kind: "", restartable: false }),
      );
      act(() => vi.advanceTimersByTime(KB_TOAST_MS * 2));
      expect(screen.getByRole("alert").textContent).toContain(givenUp);
      expect(screen.queryByRole("button", { name: "重新启动知识库服务" })).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });
});
