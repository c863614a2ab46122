import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installDemo } from "./demo";
import { STEP_KEY } from "./demoPublish";
import { linkDemoWindows, type ChannelLike, type DemoWindowLink } from "./demoWindows";
import { MockBridge } from "./mock";

interface DemoWindow {
  bridge: MockBridge;
  link: DemoWindowLink;
  heard: string[];
}

let channelName = "";
let open: DemoWindow[] = [];

function demoWindow(main: boolean, openWindow?: (url: string, name: string) => Window | null): DemoWindow {
  const bridge = new MockBridge();
  installDemo(bridge);
  const heard: string[] = [];
  for (const e of ["publish:task-created", "publish:finished", "publish:cancelled", "publish:content-changed", "app:logout", "update-status"])
    bridge.listen(e, () => heard.push(e));
  const channel: ChannelLike = new BroadcastChannel(channelName);
  const w = { bridge, link: linkDemoWindows(bridge, { main, channel, openWindow }), heard };
  open.push(w);
  return w;
}

const oneAccount = { headless: false, syncDraft: false, closeBrowser: true, postAccounts: [{ id: 1, platName: "微信公众号 - 技术小站", settings: null }] };
const start = (w: DemoWindow) => w.bridge.invoke("start_publish", { contentType: "article", contentId: 1, request: oneAccount });
const records = async (w: DemoWindow) => ((await w.bridge.invoke("get_publish_records", {})) as { list: unknown[] }).list.length;

describe("demo windows", () => {
  beforeEach(() => {
    channelName = `demo-windows-${crypto.randomUUID()}`;
    localStorage.setItem(STEP_KEY, "0");
  });
  afterEach(() => {
    open.forEach((w) => w.link.close());
    open = [];
    localStorage.removeItem(STEP_KEY);
  });

  it("runs a child window's task in the main window's world, whose events reach both", async () => {
    const main = demoWindow(true);
    const child = demoWindow(false);
    await vi.waitFor(() => expect(child.link.linked()).toBe(true));
    const before = await records(main);

    await start(child);
    await vi.waitFor(() => expect(child.heard).toContain("publish:finished"));
    expect(main.heard.filter((e) => e.startsWith("publish:"))).toEqual(["publish:task-created", "publish:finished"]);
    expect(child.heard).toEqual(["publish:task-created", "publish:finished"]);
    expect(main.bridge.callsOf("start_publish")).toHaveLength(1);
    expect(await records(main)).toBe(before + 1);
    expect(await records(child)).toBe(before);
  });

  it("lets a child without a main window run its task itself, and fails what waits on a main window that leaves", async () => {
    const alone = demoWindow(false);
    await start(alone);
    await vi.waitFor(() => expect(alone.heard).toContain("publish:finished"));

    const main = demoWindow(true);
    main.bridge.handle("start_publish", () => new Promise(() => undefined));
    await vi.waitFor(() => expect(alone.link.linked()).toBe(true));
    const waiting = start(alone);
    await vi.waitFor(() => expect(main.bridge.callsOf("start_publish")).toHaveLength(1));
    main.link.leave();
    await expect(waiting).rejects.toBe("主窗口已关闭");
    expect(alone.link.linked()).toBe(false);
  });

  it("carries only the events every window hears, and never back to where they came from", async () => {
    const main = demoWindow(true);
    const child = demoWindow(false);
    main.bridge.emit("update-status", {});
    main.bridge.emit("app:logout");
    await vi.waitFor(() => expect(child.heard).toEqual(["app:logout"]));
    child.bridge.emit("publish:cancelled", { taskId: "t" });
    await vi.waitFor(() => expect(main.heard).toEqual(["update-status", "app:logout", "publish:cancelled"]));
    expect(child.heard).toEqual(["app:logout", "publish:cancelled"]);
  });

  it("opens one publish window from the main window and then tells it the new item", async () => {
    const win = { closed: false, focus: vi.fn() };
    const openWindow = vi.fn((): Window | null => win as unknown as Window);
    const main = demoWindow(true, openWindow);
    const child = demoWindow(false);

    expect(await main.bridge.invoke("open_publish_window", { contentId: 1, contentType: "a&b c" })).toBeNull();
    expect(openWindow).toHaveBeenCalledWith("/publish-window?contentId=1&contentType=a%26b%20c", "publish-window");
    await main.bridge.invoke("open_publish_window", { contentId: 2, contentType: "video" });
    expect(openWindow).toHaveBeenCalledTimes(1);
    expect(win.focus).toHaveBeenCalledTimes(1);
    await vi.waitFor(() => expect(child.heard).toEqual(["publish:content-changed"]));

    win.closed = true;
    openWindow.mockReturnValueOnce(null);
    await expect(main.bridge.invoke("open_publish_window", { contentId: 3, contentType: "video" })).rejects.toBe(
      "窗口操作失败: 打开发布窗口失败: 浏览器拦截了新窗口",
    );
    await main.bridge.invoke("open_publish_window", { contentId: 3, contentType: "video" });
    expect(openWindow).toHaveBeenCalledTimes(3);
  });
});
