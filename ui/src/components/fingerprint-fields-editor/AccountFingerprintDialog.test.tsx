import { act, fireEvent, render, screen } from "@testing-library/react";
import { vi } from "vitest";
import { mockBridge, type Proxy } from "../../bridge";
import { initialProxyState, useProxyStore } from "../../stores/proxy";
import { AccountFingerprintDialog, initialTemplateState, useFingerprintTemplateStore } from "./index";

const flush = () => act(() => new Promise((r) => setTimeout(r, 0)));

const bound: Proxy = {
  id: 5,
  scheme: null,
  host: "p.test",
  port: 1080,
  username: "u",
  password: "秘密",
  delay: 10,
  created_at: null,
  updated_at: null,
};

beforeEach(() => {
  useProxyStore.setState(initialProxyState);
  useFingerprintTemplateStore.setState(initialTemplateState);
});

function show(account: { id: number; proxy_id?: number; fingerprint?: number }, flags: string | null) {
  const onSaved = vi.fn();
  render(<AccountFingerprintDialog account={{ name: "店铺A", ...account }} flags={flags} open onOpenChange={() => undefined} onSaved={onSaved} />);
  return onSaved;
}

describe("account fingerprint dialog", () => {
  test("fills the form from the flags, detects the locale through the bound proxy and saves the flags", async () => {
    mockBridge
      .handle("get_fingerprint_templates", () => [])
      .handle("get_proxies", () => [bound])
      .handle("detect_locale_via_proxy", () => ({ lang: "ja", accept_lang: "ja,ja,en-US;q=0.8,en;q=0.7", timezone: "Asia/Tokyo" }))
      .handle("set_account_fingerprint", () => null);
    const onSaved = show({ id: 9, proxy_id: 5 }, JSON.stringify({ fingerprint: "12345", lang: "zh-CN", "--x": "1" }));
    await flush();
    expect(screen.getByText("http://u@p.test:1080")).toBeTruthy();
    expect(screen.queryByText(/秘密/)).toBeNull();
    expect((screen.getByLabelText("语言") as HTMLInputElement).value).toBe("zh-CN");

    fireEvent.click(screen.getByText("自动检测"));
    await flush();
    expect(mockBridge.callsOf("detect_locale_via_proxy")).toEqual([
      { scheme: "http", host: "p.test", port: 1080, username: "u", password: "秘密" },
    ]);
    expect((screen.getByLabelText("时区") as HTMLInputElement).value).toBe("Asia/Tokyo");

    fireEvent.click(screen.getByText("保存"));
    await flush();
    const [sent] = mockBridge.callsOf("set_account_fingerprint");
    expect(sent.aid).toBe(9);
    expect(sent.flags).toMatchObject({ fingerprint: "12345", lang: "ja", timezone: "Asia/Tokyo", "--x": "1" });
    expect(onSaved).toHaveBeenCalledTimes(1);
    expect(screen.queryByText("清空配置")).toBeNull();
  });

  test("without a proxy there is no detection; clearing sends an empty object and a failure stays in the dialog", async () => {
    mockBridge.handle("get_fingerprint_templates", () => []).handle("set_account_fingerprint", () => {
      throw "请求失败: refused";
    });
    const onSaved = show({ id: 3, fingerprint: 1 }, null);
    await flush();
    expect(screen.getByText("未使用代理")).toBeTruthy();
    expect(screen.getByText("绑定代理后，可点击右侧按钮自动检测生成语言和时区")).toBeTruthy();
    expect(screen.queryByText("自动检测")).toBeNull();
    expect(mockBridge.callsOf("get_proxies")).toHaveLength(0);
    fireEvent.click(screen.getByText("清空配置"));
    await flush();
    expect(mockBridge.callsOf("set_account_fingerprint")).toEqual([{ aid: 3, flags: {} }]);
    expect(screen.getByText("请求失败: refused")).toBeTruthy();
    expect(onSaved).not.toHaveBeenCalled();
  });

  test("a chosen template replaces the whole form; a failed detection says so", async () => {
    const template = {
      id: "t",
      name: "日区",
      fingerprint: 54321,
      platform: "linux",
      brand: "Opera",
      lang: "ja",
      accept_lang: "",
      timezone: "",
      platform_version: "",
      brand_version: "",
      hardware_concurrency: 4,
      gpu_vendor: "",
      gpu_renderer: "",
      disable_non_proxied_udp: false,
      custom_args: [{ key: "--a", value: "1" }],
      created_at: "1",
    };
    mockBridge
      .handle("get_fingerprint_templates", () => [template])
      .handle("get_proxies", () => [bound])
      .handle("detect_locale_via_proxy", () => {
        throw "GeoIP 请求失败：timeout";
      })
      .handle("set_account_fingerprint", () => null);
    show({ id: 2, proxy_id: 5 }, JSON.stringify({ lang: "zh-CN", "--old": "x" }));
    await flush();
    fireEvent.change(screen.getByLabelText("选择模板"), { target: { value: "t" } });
    fireEvent.click(screen.getByText("自动检测"));
    await flush();
    expect(screen.getByText("自动检测失败：GeoIP 请求失败：timeout")).toBeTruthy();
    fireEvent.click(screen.getByText("保存"));
    await flush();
    const flags = mockBridge.callsOf("set_account_fingerprint")[0].flags as Record<string, unknown>;
    expect(flags).toMatchObject({ fingerprint: "54321", "fingerprint-platform": "linux", "fingerprint-brand": "Opera", lang: "ja", "--a": "1" });
    expect(flags).not.toHaveProperty("--old");
  });
});
