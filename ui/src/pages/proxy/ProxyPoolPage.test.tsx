import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { vi } from "vitest";
import { mockBridge, type Proxy } from "../../bridge";
import { initialProxyState, useProxyStore } from "../../stores/proxy";
import { checkAddressProblem, proxyInputOf } from "./checks";
import ProxyPoolPage, { DELETE_CONFIRM_MS } from "./ProxyPoolPage";

const flush = () => act(() => new Promise((r) => setTimeout(r, 0)));
const proxy = (id: number, delay: number | null, extra: Partial<Proxy> = {}): Proxy => ({
  id,
  scheme: "socks5",
  host: `h${id}.test`,
  port: 1000 + id,
  username: null,
  password: null,
  delay,
  created_at: null,
  updated_at: null,
  ...extra,
});

beforeEach(() => useProxyStore.setState(initialProxyState));

describe("proxy form checks", () => {
  test.each([
    [{ host: "  ", port: "80" }, "请输入主机地址"],
    [{ host: "h", port: "" }, "请输入有效端口号 (1-65535)"],
    [{ host: "h", port: "0" }, "请输入有效端口号 (1-65535)"],
    [{ host: "h", port: "65536" }, "请输入有效端口号 (1-65535)"],
    [{ host: "h", port: "abc" }, "请输入有效端口号 (1-65535)"],
    [{ host: " h ", port: " 8080.5 ", username: "  ", password: " p " }, { scheme: "http", host: "h", port: 8080.5, password: "p" }],
    [{ host: "h", port: "1", username: " u " }, { scheme: "http", host: "h", port: 1, username: "u" }],
  ])("%j gives %j", (fields, expected) => {
    expect(proxyInputOf({ scheme: "http", username: "", password: "", ...fields })).toEqual(expected);
  });

  test.each([
    ["  ", "请输入检测地址"],
    ["www.example.com", "请输入有效的网址，例如 https://www.example.com"],
    ["ftp://x.test", "检测地址必须以 http:// 或 https:// 开头"],
    [" https://x.test/ok ", null],
  ])("check address %j", (text, problem) => expect(checkAddressProblem(text)).toBe(problem));
});

describe("proxy pool page", () => {
  test("shows the pool with its figures, never a password, and filters by health", async () => {
    mockBridge
      .handle("get_proxies", () => [proxy(1, 120, { username: "u", password: "秘密口令" }), proxy(2, -1), proxy(3, 0), proxy(4, 80)])
      .handle("get_user_sys", () => ({ watchEnable: true, watchInterval: 30, browserType: 1, fingerBrowser: "", proxyCheckAddr: "https://c.test" }));
    render(<ProxyPoolPage />);
    await flush();
    expect(screen.getByText("已配置认证")).toBeTruthy();
    expect(screen.queryByText(/秘密口令/)).toBeNull();
    expect(screen.getByText("120ms", { selector: "strong" })).toBeTruthy(); // median of 80 and 120: the upper
    expect(within(screen.getByLabelText("h2.test:1002")).getByText("不可用")).toBeTruthy();
    expect(within(screen.getByLabelText("h3.test:1003")).getByText("未检测")).toBeTruthy();
    fireEvent.click(screen.getByText("可用", { selector: "span" }).closest("button")!);
    expect(screen.queryByLabelText("h2.test:1002")).toBeNull();
    expect(screen.getByLabelText("h4.test:1004")).toBeTruthy();
    fireEvent.click(screen.getByText("不可用", { selector: "button span" }).closest("button")!);
    expect(screen.getByLabelText("h2.test:1002")).toBeTruthy();
  });

  test("an empty pool and a filter that hides everything say so", async () => {
    mockBridge.handle("get_proxies", () => []).handle("get_user_sys", () => {
      throw "x";
    });
    render(<ProxyPoolPage />);
    await flush();
    expect(screen.getByText(/暂无代理节点/)).toBeTruthy();
    act(() => useProxyStore.setState({ list: [proxy(1, 5)] }));
    fireEvent.click(screen.getByText("未检测", { selector: "button span" }).closest("button")!);
    expect(screen.getByText(/当前筛选无结果/)).toBeTruthy();
  });

  test("the form refuses a blank host; a failed import closes the dialog and shows the banner", async () => {
    mockBridge
      .handle("get_proxies", () => [])
      .handle("get_user_sys", () => ({}))
      .handle("plugin:dialog|open", () => "/home/u/代理 列表.txt")
      .handle("import_proxies", () => {
        throw "文件格式错误";
      });
    render(<ProxyPoolPage />);
    await flush();
    fireEvent.click(screen.getByText("添加代理"));
    fireEvent.click(screen.getByText("保存"));
    expect(screen.getByText("请输入主机地址")).toBeTruthy();
    expect(mockBridge.callsOf("create_proxy")).toHaveLength(0);
    fireEvent.click(screen.getByText("取消"));

    fireEvent.click(screen.getByText("导入"));
    const start = screen.getAllByText("导入").find((b) => b.closest("[role=dialog]"))!;
    expect((start as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByText("点击选择文件"));
    await flush();
    expect(screen.getByText("代理 列表.txt")).toBeTruthy();
    expect(mockBridge.callsOf("plugin:dialog|open")[0]).toEqual({
      options: { multiple: false, filters: [{ name: "文本文件", extensions: ["txt", "csv", "json"] }] },
    });
    fireEvent.click(screen.getAllByText("导入").find((b) => b.closest("[role=dialog]"))!);
    await flush();
    expect(mockBridge.callsOf("import_proxies")).toEqual([{ path: "/home/u/代理 列表.txt" }]);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(screen.getByRole("alert").textContent).toBe("文件格式错误");
  });

  test("deleting asks in place and the question lapses", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    mockBridge.handle("get_proxies", () => [proxy(1, 0)]).handle("get_user_sys", () => ({}));
    render(<ProxyPoolPage />);
    await flush();
    fireEvent.click(screen.getByText("删除"));
    expect(screen.getByText("删除?")).toBeTruthy();
    act(() => vi.advanceTimersByTime(DELETE_CONFIRM_MS + 10));
    expect(screen.queryByText("删除?")).toBeNull();
    expect(mockBridge.callsOf("delete_proxy")).toHaveLength(0);
  });
});
