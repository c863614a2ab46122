import { describeKbError, isMasterKeyNotSetError, kbErrorFromCode, reportKbToast } from "./errors";
import { findPreset, inferEmbedDim, pickModel, presetsForRole, supportsEmbedding, trialConfig } from "./provider-presets";
import { resetKbStatusStore, useKbStatusStore } from "./status";

describe("provider presets", () => {
  test("roles and lookups", () => {
    expect(presetsForRole("chat").map((p) => p.provider)).toEqual(["qwen", "siliconflow", "deepseek", "openai", "custom"]);
    expect(presetsForRole("embedding").map((p) => p.provider)).toEqual(["qwen", "siliconflow", "openai", "custom"]);
    expect(presetsForRole("image").map((p) => p.provider)).toEqual(["qwen", "siliconflow", "openai", "custom"]);
    expect(presetsForRole().length).toBe(5);
    expect(findPreset("mock")).toBeUndefined();
    expect(findPreset("custom")?.apiKeyUrl).toBeUndefined();
    expect(findPreset("custom")?.defaults.base_url).toBe("");
    expect(presetsForRole().filter((p) => p.recommended).map((p) => p.provider)).toEqual(["qwen"]);
  });

  test.each([
    ["qwen", true],
    ["openai", true],
    ["custom", true],
    ["deepseek", false],
    ["mock", false],
    ["nope", false],
  ])("supportsEmbedding(%s) = %s", (p, want) => expect(supportsEmbedding(p)).toBe(want));

  test.each([
    [[], "gpt-4o", "openai", "chat", ""],
    [["gpt-4o-mini", "gpt-4o"], "gpt-4o", "openai", "chat", "gpt-4o"],
    [["a", "gpt-4o-mini"], "zzz", "openai", "chat", "gpt-4o-mini"],
    [["a", "dall-e-3"], "", "openai", "image", "dall-e-3"],
    [["a", "text-embedding-3-small"], "", "openai", "embedding", "text-embedding-3-small"],
    [["x", "y"], "z", "openai", "chat", "x"],
    [["x", "y"], "", "custom", "chat", "x"],
  ] as const)("pickModel(%j, %s, %s, %s) = %s", (list, current, provider, role, want) =>
    expect(pickModel(list, current, provider, role)).toBe(want),
  );

  test.each([
    ["BAAI/BGE-M3", 0, 1024],
    ["text-embedding-3-large", 0, 3072],
    ["Text-Embedding-3-Small", 99, 1536],
    ["text-embedding-v3", 0, 1024],
    ["bge-large-zh", 0, 1024],
    ["unknown", 0, 1536],
    ["unknown", 768, 768],
  ])("inferEmbedDim(%s, %d) = %d", (name, fb, want) => expect(inferEmbedDim(name, fb)).toBe(want));

  test("the trial configuration is complete and keyless for the service", () => {
    expect(Object.keys(trialConfig)).toHaveLength(14);
    expect(trialConfig.api_key).toHaveLength(13);
    expect([trialConfig.provider, trialConfig.embed_provider, trialConfig.image_provider]).toEqual(["mock", "mock", "mock"]);
    expect(supportsEmbedding(trialConfig.provider)).toBe(false);
  });
});

describe("knowledge-base error table", () => {
  test.each([
    [4011, "", "请检查 API Key 是否正确", "dialog"],
    [500, "auth", "请检查 API Key 是否正确", "dialog"],
    [4012, "", "账户余额不足，请充值后重试", "dialog"],
    [0, "timeout", "请求超时，请检查网络或代理", "toast"],
    [425, "", "请先在设置中完成配置", "dialog"],
    [5992, "", "请求超时，请检查网络", "toast"],
    [7, "", "操作失败（7）", "toast"],
    [7, "unknown-kind", "操作失败（7）", "toast"],
    [200, "", "成功", "info"],
  ])("code %d kind %s", (code, kind, message, severity) => {
    expect(kbErrorFromCode(code, kind)).toEqual({ message, severity, code, kind });
  });

  test.each([
    ["当前知识库向量维度不一致 (1024 vs 1536)", "当前知识库向量维度不一致，请重建索引"],
    ["query dim 1024 != repo dim 1536", "当前知识库向量维度不一致，请重建索引"],
    [new Error("embed_dim mismatch"), "当前知识库向量维度不一致，请重建索引"],
    ["dim only", "dim only"],
    ["repository dim? no", "repository dim? no"],
    ["embed: embed batch: [custom/rate_limited] slow down", "请求过快，请稍后再试"],
    ["fetch feed: [not a kind] x", "fetch feed: [not a kind] x"],
  ])("describeKbError(%s)", (e, want) => expect(describeKbError(e)).toBe(want));

  test("master key detection ignores case", () => {
    expect(isMasterKeyNotSetError("Master Key Not Set")).toBe(true);
    expect(isMasterKeyNotSetError(new Error("unauthorized"))).toBe(false);
  });

  test("reportKbToast stores a toast record", () => {
    resetKbStatusStore();
    reportKbToast("加载失败：x");
    expect(useKbStatusStore.getState().lastError).toEqual({ message: "加载失败：x", severity: "toast", code: 0, kind: "" });
  });
});
