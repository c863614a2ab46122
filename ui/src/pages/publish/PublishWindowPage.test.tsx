import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { mockBridge } from "../../bridge";
import { installDemo } from "../../bridge/demo";
import { initialPandoc, usePandocStore } from "../../stores/pandoc";
import PublishWindowPage, { CLOSE_AFTER_SUBMIT_MS } from "./PublishWindowPage";

const NOW = new Date(2030, 2, 10, 21, 30, 0);

const flush = () => act(async () => {
  await vi.advanceTimersByTimeAsync(0);
});

async function open(search = "?contentId=1&contentType=article") {
  const closeWindow = vi.fn();
  render(<PublishWindowPage search={search} now={() => NOW} closeWindow={closeWindow} />);
  await flush();
  return closeWindow;
}

const click = (name: string | RegExp) => fireEvent.click(screen.getByRole("button", { name }));

// Every account, each platform's defaults, the default options, then the start.
async function startWithEveryAccount() {
  click("全选当前筛选");
  click("下一步");
  await flush();
  click("下一步");
  click("开始发布");
  await flush();
}

// Each walk renders the whole window; a loaded machine needs more than the default time.
describe("publish window", { timeout: 20_000 }, () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(NOW);
    usePandocStore.setState(initialPandoc);
    installDemo(mockBridge);
  });

  it("follows an account logged in elsewhere when the window is focused again, and a logout the daemon reports", async () => {
    await open();
    const names = () => [...document.querySelectorAll("ul li button[aria-pressed]")].map((b) => b.textContent);
    const before = names();
    await mockBridge.invoke("login_account", { platformId: 2, aid: 2 });
    await act(async () => window.dispatchEvent(new Event("focus")));
    await flush();
    expect(names()).toHaveLength(before.length + 1);
    await mockBridge.invoke("delete_account", { aid: 2 });
    act(() => mockBridge.emit("notification:new", { id: "n", kind: "warning", title: "平台账号登出", body: null, event_type: "logout", timestamp: 0, read: false }));
    await flush();
    expect(names()).toEqual(before);
  });

  it("walks the steps and sends one request built from the choices, then closes 1.5 s after acceptance", async () => {
    // The second demo account is logged in, with a remark on which the demo fails it.
    await mockBridge.invoke("login_account", { platformId: 2, aid: 2 });
    await mockBridge.invoke("set_account_remark", { aid: 2, remark: "fail once" });
    const closeWindow = await open();

    expect(screen.getByText("选择要发布的账号")).toBeTruthy();
    click("全选当前筛选");
    expect(screen.getByText("已选择").textContent).toContain("2");
    click("下一步");
    await flush();

    // The wechat account took its platform's default set.
    const accounts = screen.getByRole("list", { name: "发布账号" });
    expect(within(accounts).getAllByLabelText("配置完整")).toHaveLength(2);
    expect((screen.getByDisplayValue("技术小站") as HTMLInputElement).value).toBe("技术小站");
    click("下一步");

    fireEvent.click(screen.getByRole("radio", { name: "定时发布" }));
    click("选择日期");
    expect((screen.getByRole("button", { name: "2030-03-10" }) as HTMLButtonElement).disabled).toBe(true);
    click("2030-03-12");
    fireEvent.change(screen.getByLabelText("发布时刻"), { target: { value: "10:15" } });
    expect(screen.getByRole("button", { name: /2030年3月12日/ })).toBeTruthy();
    expect(screen.getByText("直接发布 · 定时")).toBeTruthy();
    click("开始发布");
    await flush();

    const timer = { enable: true, timer: "2030-03-12 10:15:00" };
    expect(mockBridge.callsOf("start_publish")).toEqual([
      {
        contentType: "article",
        contentId: 1,
        request: {
          headless: false,
          syncDraft: false,
          closeBrowser: true,
          postAccounts: [
            {
              id: 1,
              platName: "微信公众号 - 技术小站",
              settings: { source: 7, publishType: "mass", leave: true, origin: false, reprint: false, author: "技术小站", platType: "wechat", timerPublish: timer },
            },
            { id: 2, platName: "知乎 - 知乎写作者", settings: { origin: 0, source: 0, platType: "zhihu", timerPublish: timer } },
          ],
        },
      },
    ]);
    expect(screen.getByText("发布任务已提交")).toBeTruthy();
    expect(screen.getByText("请在主窗口右下角查看发布进度")).toBeTruthy();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(CLOSE_AFTER_SUBMIT_MS - 1);
    });
    expect(closeWindow).not.toHaveBeenCalled();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1);
    });
    expect(closeWindow).toHaveBeenCalledTimes(1);
  });

  it("keeps the next step of the settings closed while a required field is empty", async () => {
    await mockBridge.invoke("login_account", { platformId: 4 });
    await open("?contentId=2&contentType=video");
    fireEvent.click(screen.getByRole("button", { name: /抖音账号/ }));
    click("下一步");
    await flush();
    expect((screen.getByRole("button", { name: "下一步" }) as HTMLButtonElement).disabled).toBe(true);
    expect(screen.queryByLabelText("配置完整")).toBeNull();
  });

  it("moves on from the settings only once the default sets have answered", async () => {
    let answer: () => void = () => undefined;
    const gate = new Promise<void>((resolve) => (answer = resolve));
    const set = { id: 5, name: "常用", default: true, enable: true, platform_id: 1, setting: { common: { author: "默认作者" } } };
    mockBridge.handle("get_plat_sets", async () => {
      await gate;
      return [set];
    });
    await open();
    fireEvent.click(screen.getByRole("button", { name: /技术小站/ }));
    click("下一步");
    await flush();
    const next = screen.getByRole("button", { name: "下一步" }) as HTMLButtonElement;
    expect(next.disabled).toBe(true);
    expect(next.getAttribute("aria-busy")).toBe("true");

    answer();
    await flush();
    expect(next.disabled).toBe(false);
    click("下一步");
    click("开始发布");
    await flush();
    const [call] = mockBridge.callsOf("start_publish") as { request: { postAccounts: { settings: Record<string, unknown> }[] } }[];
    expect(call.request.postAccounts[0].settings.author).toBe("默认作者");
  });

  it("keeps the window of a second item sent during the close countdown of the first", async () => {
    const closeWindow = await open();
    await startWithEveryAccount();
    expect(screen.getByText("发布任务已提交")).toBeTruthy();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(CLOSE_AFTER_SUBMIT_MS - 100);
    });
    act(() => mockBridge.emit("publish:content-changed", { contentId: 2, contentType: "article" }));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(5 * CLOSE_AFTER_SUBMIT_MS);
    });
    expect(closeWindow).not.toHaveBeenCalled();
    expect(screen.getByText("选择要发布的账号")).toBeTruthy();
  });

  it("shows only the missing-content text for an address without an item, and calls nothing", async () => {
    mockBridge.calls.length = 0;
    await open("?contentType=article");
    expect(screen.getByText("缺少内容参数，请从内容列表中选择要发布的内容")).toBeTruthy();
    expect(mockBridge.calls).toEqual([]);
  });

  it("closes at once on sign-out", async () => {
    const closeWindow = await open();
    act(() => mockBridge.emit("app:logout"));
    expect(closeWindow).toHaveBeenCalledTimes(1);
  });

  it("shows a refused start as an error entry of step 4 and stays open", async () => {
    mockBridge.handle("start_publish", () => {
      throw "参数无效: 排队已满（最多 5 个），请稍后再试";
    });
    const closeWindow = await open();
    await startWithEveryAccount();
    expect(screen.getByText("发布出错")).toBeTruthy();
    expect(screen.getByText("参数无效: 排队已满（最多 5 个），请稍后再试")).toBeTruthy();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(5000);
    });
    expect(closeWindow).not.toHaveBeenCalled();
  });

  it("follows only its own task, also for what arrives before the start's reply", async () => {
    mockBridge.handle("start_publish", () => {
      mockBridge.emit("publish:connected", { taskId: "mine" });
      mockBridge.emit("publish:event", { id: null, event_type: "info", data: { msg: "开始" }, timestamp: 1, msg: "开始" });
      return "mine";
    });
    await open();
    await startWithEveryAccount();
    act(() => {
      mockBridge.emit("publish:error", { taskId: "other", message: "别的任务" });
      mockBridge.emit("publish:event", { id: null, event_type: "pandoc", data: null, timestamp: 2, msg: null });
    });
    expect(screen.getByText("发布任务已提交")).toBeTruthy();
    expect(usePandocStore.getState().guideOpen).toBe(true);
    await flush();
    click("稍后再说");
    act(() => mockBridge.emit("publish:error", { taskId: "mine", message: "连接中断" }));
    const log = screen.getByRole("list", { name: "发布日志" });
    expect(within(log).getAllByRole("listitem").map((li) => li.lastChild?.textContent)).toEqual(["SSE 连接已建立，等待发布事件...", "开始", "连接中断"]);
    expect(screen.queryByText("别的任务")).toBeNull();
  });

  it("names the item it publishes, and the new one after a second 发布", async () => {
    const titles: Record<number, string> = { 1: "第一篇", 2: "第二篇" };
    mockBridge.handle("get_article", (a) => {
      const id = a.id as number;
      if (!(id in titles)) throw "内容不存在";
      return { id, publish_type: 1, status: 1, publish_data: { title: titles[id] } };
    });
    await open();
    const item = () => screen.getByRole("note", { name: "发布内容" }).textContent;
    expect(item()).toBe("文章 · 第一篇");
    act(() => mockBridge.emit("publish:content-changed", { contentId: 2, contentType: "article" }));
    await flush();
    expect(item()).toBe("文章 · 第二篇");
    // One whose title cannot be read is named by its kind and id.
    act(() => mockBridge.emit("publish:content-changed", { contentId: 9, contentType: "video" }));
    await flush();
    expect(item()).toBe("视频 #9");
  });

  it("takes a new item unless a publish is running", async () => {
    let reply: (id: string) => void = () => undefined;
    mockBridge.handle("start_publish", () => new Promise<string>((resolve) => (reply = resolve)));
    await open();
    await startWithEveryAccount();
    act(() => mockBridge.emit("publish:content-changed", { contentId: 9, contentType: "video" }));
    expect(screen.getByRole("button", { name: "开始发布" }).getAttribute("aria-busy")).toBe("true");
    reply("t1");
    await flush();
    act(() => mockBridge.emit("publish:content-changed", { contentId: 9, contentType: "video" }));
    await flush();
    expect(screen.getByText("选择要发布的账号")).toBeTruthy();
    expect(screen.getByText("没有支持发布此类型内容的已登录账号")).toBeTruthy();
  });
});
