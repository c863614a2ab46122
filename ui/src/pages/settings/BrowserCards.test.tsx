import { act, fireEvent, render, screen } from "@testing-library/react";
import { mockBridge } from "../../bridge";
import { useSettingsStore } from "../../stores/settings";
import { BrowserCard, DataSyncCard, executableExtensions } from "./BrowserCards";

const flush = () => act(() => new Promise((r) => setTimeout(r, 0)));
const sys = { watchEnable: true, watchInterval: 30, browserType: 1, fingerBrowser: "", proxyCheckAddr: "https://c.test" };

describe("browser and sync cards", () => {
  test.each([
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)", ["app"]],
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64)", ["exe"]],
    ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15", ["*"]],
  ])("the executable filter for %s", (agent, extensions) => expect(executableExtensions(agent)).toEqual(extensions));

  test("browsers the daemon did not find cannot be chosen; the fingerprint browser always can", async () => {
    mockBridge.handle("get_user_sys", () => sys);
    useSettingsStore.setState({ installedBrowsers: [1] });
    render(<BrowserCard />);
    await flush();
    const edge = screen.getByText("Edge").closest("button")!;
    expect(edge.disabled).toBe(true);
    expect(edge.title).toBe("未安装");
    expect(screen.getByText("Chrome").closest("button")!.disabled).toBe(false);
    fireEvent.click(screen.getByText("指纹浏览器"));
    await flush();
    expect(screen.getByPlaceholderText("选择指纹浏览器可执行文件...")).toBeTruthy();
    expect(mockBridge.callsOf("set_user_sys")).toHaveLength(0);
  });

  test("the interval is clamped when the field loses focus and sent only when it changed", async () => {
    mockBridge.handle("set_user_sys", () => null);
    render(<DataSyncCard />);
    const field = screen.getByLabelText("同步间隔") as HTMLInputElement;
    fireEvent.change(field, { target: { value: "5000" } });
    fireEvent.blur(field);
    await flush();
    expect(field.value).toBe("1440");
    fireEvent.change(field, { target: { value: "1440" } });
    fireEvent.blur(field);
    await flush();
    expect(mockBridge.callsOf("set_user_sys").map((a) => (a.settings as { watchInterval: number }).watchInterval)).toEqual([1440]);
    act(() => useSettingsStore.setState({ watchEnable: false }));
    expect(field.disabled).toBe(true);
  });
});
