import { act, render, screen, within } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { mockBridge } from "../../bridge";
import { initialPlatformState, usePlatformStore } from "../../stores/platforms";
import PlatformsPage from "./PlatformsPage";

async function show(reply: () => unknown) {
  mockBridge.handle("get_platforms", reply);
  const view = render(<PlatformsPage />);
  await act(async () => undefined);
  return view;
}

describe("platforms page", () => {
  beforeEach(() => usePlatformStore.setState(initialPlatformState));

  it("groups by state, names platforms by their type when they have none, and counts every platform", async () => {
    await show(() => [
      { id: 1, plat_type: "zhihu", status: 2, article: true, video: true, login_path: "x" },
      { id: 2, plat_type: "nope", status: 1, article: true },
      { id: 3, name: "零", status: 0 },
      { id: 4, name: "空", status: 2, article: false },
    ]);
    expect(screen.getByText("共 4 个平台")).toBeTruthy();
    const supported = screen.getByRole("region", { name: "已支持" });
    const zhihu = within(supported).getByRole("article", { name: "知乎" });
    expect(within(zhihu).getByText("文章")).toBeTruthy();
    expect(within(zhihu).getByText("视频")).toBeTruthy();
    expect(within(zhihu).queryByText("图文")).toBeNull();
    expect(within(supported).getByRole("article", { name: "空" }).textContent).toBe("空空");
    const developing = screen.getByRole("region", { name: "开发中" });
    expect(within(developing).getByRole("article", { name: "未知平台" }).textContent).toContain("开发中");
    expect(within(developing).queryByText("文章")).toBeNull();
    expect(screen.queryByRole("article", { name: "零" })).toBeNull();
  });

  it("shows the count alone for platforms of no known state", async () => {
    await show(() => [{ status: 0 }, { status: 0 }, { status: 0 }]);
    expect(screen.getByText("共 3 个平台")).toBeTruthy();
    expect(screen.queryByRole("region")).toBeNull();
    expect(screen.queryByText("暂无平台数据")).toBeNull();
  });

  it("keeps the earlier list beside a failure", async () => {
    const view = await show(() => [{ id: 1, name: "甲", status: 2 }]);
    view.unmount();
    await show(() => {
      throw "请求失败: 拒绝连接";
    });
    expect(screen.getByRole("alert").textContent).toBe("请求失败: 拒绝连接");
    expect(screen.getByRole("article", { name: "甲" })).toBeTruthy();
  });
});
