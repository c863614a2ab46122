import { act, fireEvent, render, screen } from "@testing-library/react";
import { mockBridge, type FingerprintTemplate } from "../../bridge";
import { formFromTemplate, initialTemplateState, useFingerprintTemplateStore } from "../../components/fingerprint-fields-editor";
import FingerprintTemplatesPage, { brandCount, platformCounts } from "./FingerprintTemplatesPage";

const flush = () => act(() => new Promise((r) => setTimeout(r, 0)));
const t = (id: string, platform: string, brand: string): FingerprintTemplate => ({
  id,
  name: `模板${id}`,
  fingerprint: null,
  platform,
  brand,
  lang: "",
  accept_lang: "",
  timezone: "",
  platform_version: "",
  brand_version: "",
  hardware_concurrency: null,
  gpu_vendor: "",
  gpu_renderer: "",
  disable_non_proxied_udp: true,
  custom_args: [],
  created_at: "1",
});

beforeEach(() => useFingerprintTemplateStore.setState(initialTemplateState));

describe("fingerprint templates page", () => {
  test("platform counts and distinct brands come from the list", () => {
    const list = [t("1", "windows", "Chrome"), t("2", "macos", "Edge"), t("3", "windows", "Edge")];
    expect(platformCounts(list)).toEqual({ "": 3, windows: 2, linux: 0, macos: 1 });
    expect(brandCount(list)).toBe(2);
    expect(formFromTemplate(list[0]).fingerprint).toBe("");
  });

  test("a blank name is refused in the dialog; a refused save stays open with its text; a saved one re-reads the list", async () => {
    let stored: FingerprintTemplate[] = [];
    mockBridge.handle("get_fingerprint_templates", () => stored).handle("create_fingerprint_template", (args) => {
      if (args.name === "坏") throw "持久化失败：disk full";
      stored = [t("9", args.platform as string, args.brand as string)];
      return stored[0];
    });
    render(<FingerprintTemplatesPage />);
    await flush();
    fireEvent.click(screen.getByText("新建模板"));
    fireEvent.click(screen.getByText("保存"));
    expect(screen.getByText("模板名称不能为空")).toBeTruthy();
    expect(mockBridge.callsOf("create_fingerprint_template")).toHaveLength(0);

    const name = screen.getByLabelText("模板名称");
    fireEvent.change(name, { target: { value: "坏" } });
    fireEvent.click(screen.getByText("保存"));
    await flush();
    expect(screen.getByText("持久化失败：disk full")).toBeTruthy();

    fireEvent.change(name, { target: { value: "  美区 " } });
    fireEvent.click(screen.getByText("保存"));
    await flush();
    expect(mockBridge.callsOf("create_fingerprint_template")[1]).toMatchObject({
      name: "美区",
      platform: "windows",
      brand: "Chrome",
      disableNonProxiedUdp: true,
      fingerprint: null,
    });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(screen.getByLabelText("模板9")).toBeTruthy();
  });
});
