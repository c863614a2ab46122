import { act, fireEvent, render, screen } from "@testing-library/react";
import { MemoryRouter } from "react-router-dom";
import { mockBridge } from "./bridge";
import { Toaster } from "./components/ui";
import { Rail } from "./frame/Rail";
import { StatusBar } from "./frame/StatusBar";
import { LINK_TABLE } from "./links";
import SettingsPage from "./pages/settings/SettingsPage";

const flush = () => act(() => new Promise((r) => setTimeout(r, 0)));
const tableUrl = (id: string) => LINK_TABLE.find((l) => l.id === id)?.url;
const opened = () => mockBridge.callsOf("open_external_url").map((a) => a.url);

describe("link table", () => {
  test("holds the five pages once each, all https", () => {
    expect(LINK_TABLE.map((l) => l.id)).toEqual(["website", "manual", "mcp", "issue_github", "issue_gitee"]);
    for (const l of LINK_TABLE) expect(l.url).toMatch(/^https:\/\/[^\s"\\]+$/);
  });

  test("the settings page's help buttons open the table's addresses", async () => {
    mockBridge.handle("open_external_url", () => null);
    render(<SettingsPage />);
    await flush();
    const buttons: [string, string][] = [
      ["GitHub Issues", "issue_github"],
      ["Gitee Issues", "issue_gitee"],
      ["访问官网", "website"],
      ["使用手册", "manual"],
      ["MCP 服务", "mcp"],
    ];
    for (const [name] of buttons) fireEvent.click(screen.getByRole("button", { name }));
    await flush();
    expect(opened()).toEqual(buttons.map(([, id]) => tableUrl(id)));
  });

  test("a help button that cannot open shows the command's error", async () => {
    mockBridge.handle("open_external_url", () => {
      throw "无效的URL";
    });
    render(
      <>
        <SettingsPage />
        <Toaster />
      </>,
    );
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "访问官网" }));
    expect(await screen.findByText("无效的URL")).toBeTruthy();
  });

  test("the rail's AI action opens the table's MCP address", async () => {
    mockBridge.handle("open_external_url", () => null);
    render(
      <MemoryRouter initialEntries={["/dashboard"]}>
        <Rail />
      </MemoryRouter>,
    );
    fireEvent.click(screen.getByRole("button", { name: "对接AI大模型" }));
    await flush();
    expect(opened()).toEqual([tableUrl("mcp")]);
  });

  test("the status bar's services entry ends with the character ›", () => {
    render(
      <MemoryRouter>
        <StatusBar />
      </MemoryRouter>,
    );
    expect(screen.getByRole("button", { name: /定制开发/ }).textContent).toBe("API 服务 · Docker 部署 · 定制开发 ›");
  });
});
