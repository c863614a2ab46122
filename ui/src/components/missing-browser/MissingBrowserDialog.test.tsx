import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { useEffect } from "react";
import { mockBridge } from "../../bridge";
import { useSettingsStore } from "../../stores/settings";
import { MissingBrowserDialog } from ".";

type Report = { logged_in: boolean; port: number | null; chrome: string | null; edge: string | null };
const report = (chrome: string | null, edge: string | null): Report => ({ logged_in: true, port: 17890, chrome, edge });
const tick = () => act(() => new Promise((r) => setTimeout(r, 0)));
const emit = (r: Report) => act(() => mockBridge.emit("daemon:state-changed", r));
const TEXT = "检测到您未安装Chrome/Edge浏览器，请到官网下载并安装，否则发布功能将无法正常使用";

// The dialog as the main window hosts it: fed by the store's browser report.
function Hosted() {
  useEffect(() => useSettingsStore.getState().subscribeBrowserReport(), []);
  return <MissingBrowserDialog />;
}

async function mount(initial: Report) {
  mockBridge.handle("get_server_status", () => initial);
  render(<Hosted />);
  await tick();
}

describe("missing-browser dialog", () => {
  test("opens from the first status when both browsers are reported empty, and 了解 closes it", async () => {
    await mount(report("", ""));
    const dialog = screen.getByRole("dialog");
    expect(screen.getByText("浏览器未安装")).toBeTruthy();
    expect(dialog.textContent).toContain(TEXT);
    expect(within(dialog).getAllByRole("button").map((b) => b.textContent)).toEqual(["了解"]);
    fireEvent.click(screen.getByRole("button", { name: "了解" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    // The same report again (a reconnect) does not nag; a new turn to "missing" does.
    emit(report("", ""));
    expect(screen.queryByRole("dialog")).toBeNull();
    emit(report("/usr/bin/chromium", ""));
    emit(report("", ""));
    expect(screen.getByText("浏览器未安装")).toBeTruthy();
  });

  test.each([
    ["nothing reported yet", null, null],
    ["Chrome present", "/usr/bin/chromium", ""],
    ["Edge present", "", "/usr/bin/microsoft-edge"],
    ["one side not reported", "", null],
  ])("stays closed: %s", async (_name, chrome, edge) => {
    await mount(report(chrome, edge));
    emit(report(chrome, edge));
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  test("opens when a later event reports both missing", async () => {
    await mount(report(null, null));
    expect(screen.queryByRole("dialog")).toBeNull();
    emit(report("", ""));
    expect(screen.getByRole("dialog").textContent).toContain(TEXT);
  });
});
