import { mockBridge, type FingerprintTemplate } from "../../bridge";
import {
  emptyForm,
  flagsFromForm,
  formFromFlags,
  formFromTemplate,
  initialTemplateState,
  randomSeed,
  SEED_MAX,
  SEED_MIN,
  templateArgsFromForm,
  useFingerprintTemplateStore,
} from "./index";

const template: FingerprintTemplate = {
  id: "t1",
  name: "美区",
  fingerprint: 12345,
  platform: "macos",
  brand: "Edge",
  lang: "en-US",
  accept_lang: "en-US,en;q=0.9",
  timezone: "America/New_York",
  platform_version: "14.1",
  brand_version: "120",
  hardware_concurrency: 8,
  gpu_vendor: "Apple",
  gpu_renderer: "M1",
  disable_non_proxied_udp: false,
  custom_args: [{ key: "--window-size", value: "1280,800" }],
  created_at: "1700000000000",
};

describe("fingerprint form", () => {
  test("flags and form convert both ways, custom rows after the fixed keys", () => {
    const flags = flagsFromForm(formFromTemplate(template));
    expect(Object.keys(flags)).toEqual([
      "fingerprint",
      "fingerprint-platform",
      "fingerprint-brand",
      "lang",
      "accept-lang",
      "timezone",
      "fingerprint-platform-version",
      "fingerprint-brand-version",
      "fingerprint-hardware-concurrency",
      "fingerprint-gpu-vendor",
      "fingerprint-gpu-renderer",
      "disable-non-proxied-udp",
      "--window-size",
    ]);
    expect(flags).toMatchObject({ fingerprint: "12345", "fingerprint-hardware-concurrency": "8", "disable-non-proxied-udp": false });
    expect(formFromFlags(JSON.stringify(flags))).toEqual(formFromTemplate(template));
  });

  test("reading flags: defaults for absent or null keys, other keys as custom rows", () => {
    const form = formFromFlags(
      JSON.stringify({ fingerprint: 23456, "fingerprint-platform": null, lang: "ja", x: null, y: 3, "disable-non-proxied-udp": null }),
    );
    expect(form).toEqual({
      ...emptyForm(),
      fingerprint: "23456",
      lang: "ja",
      custom_args: [
        { key: "x", value: "" },
        { key: "y", value: "3" },
      ],
    });
    for (const text of [null, undefined, "", "not json", "[1]", "null", '"x"']) expect(formFromFlags(text)).toEqual(emptyForm());
  });

  test("writing flags: trimmed texts, null for an empty seed or core count, a custom row may replace a fixed key", () => {
    const flags = flagsFromForm({
      ...emptyForm(),
      fingerprint: "  ",
      lang: " zh-CN ",
      custom_args: [
        { key: " lang ", value: " fr " },
        { key: "  ", value: "dropped" },
      ],
    });
    expect(flags.fingerprint).toBeNull();
    expect(flags["fingerprint-hardware-concurrency"]).toBeNull();
    expect(flags.lang).toBe(" fr ");
    expect(Object.keys(flags)).toHaveLength(12);
  });

  test("template arguments: numbers or null, texts trimmed, blank custom rows dropped and others as typed", () => {
    const args = templateArgsFromForm("  名字 ", {
      ...emptyForm(),
      fingerprint: " 10001 ",
      hardware_concurrency: "",
      timezone: " Asia/Tokyo ",
      custom_args: [
        { key: " --a ", value: " 1 " },
        { key: " ", value: "x" },
      ],
    });
    expect(args).toMatchObject({
      name: "名字",
      fingerprint: 10001,
      hardwareConcurrency: null,
      timezone: "Asia/Tokyo",
      platform: "windows",
      brand: "Chrome",
      disableNonProxiedUdp: true,
      customArgs: [{ key: " --a ", value: " 1 " }],
    });
  });

  test("the random seed covers exactly its range", () => {
    expect(randomSeed(() => 0)).toBe(SEED_MIN);
    expect(randomSeed(() => 0.999999999)).toBe(SEED_MAX);
    for (let i = 0; i < 200; i++) {
      const seed = randomSeed();
      expect(Number.isInteger(seed) && seed >= SEED_MIN && seed <= SEED_MAX).toBe(true);
    }
  });
});

describe("template store", () => {
  beforeEach(() => useFingerprintTemplateStore.setState(initialTemplateState));
  const st = () => useFingerprintTemplateStore.getState();

  test("changes re-read the list after success; create and update pass failures on, delete swallows them", async () => {
    mockBridge
      .handle("get_fingerprint_templates", () => [template])
      .handle("create_fingerprint_template", () => template)
      .handle("update_fingerprint_template", () => {
        throw "参数无效: 模板名称不能为空";
      })
      .handle("delete_fingerprint_template", () => {
        throw "指纹模板不存在";
      });
    await st().createTemplate(templateArgsFromForm("a", emptyForm()));
    expect(st().list).toEqual([template]);
    await expect(st().updateTemplate("t1", templateArgsFromForm("", emptyForm()))).rejects.toBe("参数无效: 模板名称不能为空");
    await st().deleteTemplate("t1");
    expect(mockBridge.callsOf("get_fingerprint_templates")).toHaveLength(1);
    expect(mockBridge.callsOf("update_fingerprint_template")[0]).toMatchObject({ id: "t1" });

    mockBridge.handle("get_fingerprint_templates", () => {
      throw "打开指纹模板存储失败：x";
    });
    await st().fetchTemplates();
    expect(st()).toMatchObject({ list: [template], error: "打开指纹模板存储失败：x" });
  });
});
