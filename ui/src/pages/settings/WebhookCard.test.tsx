import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { mockBridge } from "../../bridge";
import { WebhookCard } from "./WebhookCard";

const flush = () => act(() => new Promise((r) => setTimeout(r, 0)));
const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;

function pending() {
  let resolve!: (v: unknown) => void;
  const promise = new Promise((r) => (resolve = r));
  return { promise, resolve };
}

describe("webhook card", () => {
  it("disables every control while it loads", async () => {
    const load = pending();
    mockBridge.handle("get_webhook_config", () => load.promise);
    render(<WebhookCard />);
    await flush();
    const controls = [...document.querySelectorAll("button, input, select")] as HTMLInputElement[];
    expect(controls.length).toBeGreaterThan(4);
    expect(controls.filter((c) => !c.disabled).map((c) => c.outerHTML)).toEqual([]);
    await act(async () => load.resolve({ id: 3, enabled: true, provider: "dingtalk", url: "https://hook", secret: "k" }));
    expect(button("保存配置").disabled).toBe(false);
    expect(button("发送测试").disabled).toBe(false);
  });

  it("keeps a running save disabled while a test runs beside it", async () => {
    const save = pending();
    const test = pending();
    mockBridge.handle("get_webhook_config", () => ({ enabled: true, provider: "telegram", url: " t ", secret: " 42 " }));
    mockBridge.handle("save_webhook_config", () => save.promise);
    mockBridge.handle("test_webhook", () => test.promise);
    render(<WebhookCard />);
    await flush();
    fireEvent.click(button("保存配置"));
    fireEvent.click(button("发送测试"));
    await flush();
    expect(button("保存中...").disabled).toBe(true);
    expect(button("发送中...").disabled).toBe(true);
    await act(async () => test.resolve(null));
    expect(screen.getByRole("status").textContent).toBe("测试消息已发送");
    expect(button("保存中...").disabled).toBe(true);
    await act(async () => save.resolve({ id: 1, enabled: true, provider: "telegram", url: "t", secret: "42" }));
    expect(screen.getByRole("status").textContent).toBe("Webhook 配置已保存");
    expect(mockBridge.callsOf("save_webhook_config")).toEqual([
      { body: { enabled: true, provider: "telegram", url: "t", secret: "42" } },
    ]);
  });

  it("empties and disables the second field for Feishu, and blocks a test without a URL", async () => {
    mockBridge.handle("get_webhook_config", () => ({ enabled: false, provider: "dingtalk", url: "", secret: "sig" }));
    mockBridge.handle("test_webhook", () => "ignored");
    render(<WebhookCard />);
    await flush();
    expect(button("发送测试").disabled).toBe(true);
    fireEvent.change(screen.getByRole("combobox"), { target: { value: "feishu" } });
    const second = screen.getByLabelText("附加参数（当前不使用）") as HTMLInputElement;
    expect([second.value, second.disabled]).toEqual(["", true]);
    fireEvent.change(screen.getByLabelText("Webhook URL"), { target: { value: "   " } });
    expect(button("发送测试").disabled).toBe(true);
  });

  it.each([
    ["get_webhook_config", "加载 Webhook 配置失败：", null],
    ["save_webhook_config", "保存失败：", "保存配置"],
    ["test_webhook", "测试失败：", "发送测试"],
  ])("shows a failure of %s behind its prefix", async (cmd, prefix, click) => {
    mockBridge.handle("get_webhook_config", () => ({ enabled: true, provider: "feishu", url: "https://f", secret: "" }));
    mockBridge.handle(cmd, () => {
      throw "daemon said no";
    });
    render(<WebhookCard />);
    await flush();
    if (click) fireEvent.click(button(click));
    await flush();
    expect(screen.getByRole("alert").textContent).toBe(`${prefix}daemon said no`);
  });
});
