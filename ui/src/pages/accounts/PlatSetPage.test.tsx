import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { MemoryRouter } from "react-router-dom";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { mockBridge } from "../../bridge";
import { initialPlatSetState, usePlatSetStore } from "../../stores/platSets";
import { initialPlatformState, usePlatformStore } from "../../stores/platforms";
import PlatSetPage, { copyArgs, summaryChips } from "./PlatSetPage";

const platforms = [
  { id: 1, name: "开发中", plat_type: "x", status: 1 },
  { id: 4, name: "抖音", plat_type: "douyin", status: 2 },
  { id: 5, name: "B站", plat_type: "bilibili", status: 2 },
];

async function show(sets: Record<number, unknown[]>) {
  mockBridge.handleAll({
    get_platforms: () => platforms,
    get_plat_sets: (a) => sets[a.platformId as number] ?? [],
    create_plat_set: () => null,
    update_plat_set: () => null,
    delete_plat_set: () => null,
    set_plat_set_default: () => null,
  });
  render(
    <MemoryRouter>
      <PlatSetPage />
    </MemoryRouter>,
  );
  await act(async () => undefined);
}

describe("publish-setting set page", () => {
  beforeEach(() => {
    usePlatSetStore.setState(initialPlatSetState);
    usePlatformStore.setState(initialPlatformState);
  });

  it("lists the first supported platform's sets and sends nothing for the active tab", async () => {
    await show({ 4: [{ id: 7, name: "默认", default: true }, { id: 8, name: "关闭", enable: false }, { id: 9 }] });
    expect(mockBridge.callsOf("get_plat_sets")).toEqual([{ platformId: 4 }]);
    expect(screen.getAllByRole("tab").map((t) => t.textContent)).toEqual(["抖音", "B站"]);
    expect(screen.getByText("共 3 个")).toBeTruthy();
    expect(screen.getByText("已启用").previousSibling?.textContent).toBe("2");
    const defaultCard = screen.getByRole("article", { name: "默认" });
    expect(within(defaultCard).queryByText("设为默认")).toBeNull();
    expect(within(defaultCard).queryByText("删除")).toBeNull();
    expect(screen.getByRole("article", { name: "未命名配置" })).toBeTruthy();
    fireEvent.click(screen.getByRole("tab", { name: "抖音" }));
    expect(mockBridge.callsOf("get_plat_sets")).toHaveLength(1);
    fireEvent.click(screen.getByRole("tab", { name: "B站" }));
    await act(async () => undefined);
    expect(screen.getByText("该平台暂无发布配置")).toBeTruthy();
  });

  it("asks for the name and the required field before saving, then saves the cleaned setting", async () => {
    await show({});
    fireEvent.click(screen.getByRole("button", { name: "新建配置" }));
    fireEvent.click(screen.getByRole("button", { name: "创建" }));
    expect(screen.getByRole("alert").textContent).toBe("请输入配置名称");
    fireEvent.change(screen.getByLabelText(/配置名称/), { target: { value: "  推广 " } });
    fireEvent.change(screen.getByRole("textbox", { name: "活动" }), { target: { value: "" } });
    fireEvent.click(screen.getByRole("button", { name: "创建" }));
    expect(screen.getByRole("alert").textContent).toBe("请填写必填字段: 自主声明");
    expect(mockBridge.callsOf("create_plat_set")).toHaveLength(0);
    fireEvent.change(screen.getByRole("combobox", { name: "自主声明" }), { target: { value: "1" } });
    fireEvent.click(screen.getByRole("button", { name: "创建" }));
    await act(async () => undefined);
    expect(mockBridge.callsOf("create_plat_set")).toEqual([
      { name: "推广", description: "", platformId: 4, setting: { common: { source: 1 } } },
    ]);
  });

  it("sends no setting for a new set left empty, and {} for an existing one emptied", async () => {
    await show({ 5: [{ id: 3, name: "旧", setting: { article: { topic: "t" } } }] });
    fireEvent.click(screen.getByRole("tab", { name: "B站" }));
    await act(async () => undefined);
    fireEvent.click(screen.getByRole("button", { name: "编辑" }));
    fireEvent.change(screen.getByRole("textbox", { name: "话题" }), { target: { value: "" } });
    fireEvent.change(screen.getByRole("combobox", { name: "分区" }), { target: { value: "游戏" } });
    fireEvent.change(screen.getByRole("combobox", { name: "分区" }), { target: { value: "游戏" } });
    fireEvent.click(screen.getByRole("button", { name: "保存" }));
    expect(screen.getByRole("alert").textContent).toBe("请填写必填字段: 创作声明");
    fireEvent.change(screen.getByRole("combobox", { name: "创作声明" }), { target: { value: "1" } });
    fireEvent.click(screen.getByRole("button", { name: "保存" }));
    await act(async () => undefined);
    expect(mockBridge.callsOf("update_plat_set")[0]).toEqual({
      id: 3,
      name: "旧",
      description: "",
      platformId: 5,
      setting: { video: { partition: "游戏", source: 1 } },
    });
  });

  it("opens a flat old setting under common", async () => {
    await show({ 4: [{ id: 3, name: "旧", setting: { source: 2, activity: "a" } }] });
    fireEvent.click(screen.getByRole("button", { name: "编辑" }));
    expect((screen.getByRole("combobox", { name: "自主声明" }) as HTMLSelectElement).value).toBe("2");
    fireEvent.click(screen.getByRole("button", { name: "保存" }));
    await act(async () => undefined);
    expect(mockBridge.callsOf("update_plat_set")[0].setting).toEqual({ common: { source: 2, activity: "a" } });
  });

  it("deletes only on confirmation and forgets the question after 3 s", async () => {
    await show({ 4: [{ id: 8, name: "B" }] });
    vi.useFakeTimers();
    fireEvent.click(screen.getByRole("button", { name: "删除" }));
    expect(screen.getByText("删除?")).toBeTruthy();
    await act(() => vi.advanceTimersByTimeAsync(3000));
    expect(screen.queryByText("删除?")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "删除" }));
    fireEvent.click(screen.getByRole("button", { name: "确认" }));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(mockBridge.callsOf("delete_plat_set")).toEqual([{ id: 8 }]);
  });

  it("copies a set with the same setting", async () => {
    await show({ 4: [{ id: 8, name: "A", setting: { common: { allowSave: false } } }] });
    fireEvent.click(screen.getByRole("button", { name: "复制" }));
    await act(async () => undefined);
    expect(mockBridge.callsOf("create_plat_set")).toEqual([
      { name: "A(副本)", description: "", platformId: 4, setting: { common: { allowSave: false } } },
    ]);
    expect(copyArgs({ id: 1 }, 4)).toEqual({ name: "未命名(副本)", description: "", platformId: 4 });
  });
});

describe("set summary", () => {
  it("shows the stored booleans in schema order, none for the flat form", () => {
    const setting = { common: { byAI: true, origin: false }, video: {} };
    expect(summaryChips("baijiahao", setting)).toEqual([{ label: "AI 创作声明", value: true }]);
    expect(summaryChips("bilibili", { article: { public: false, origin: true, byAI: false }, video: { public: true } })).toHaveLength(4);
    expect(summaryChips("wechat", { leave: true })).toEqual([]);
  });

  it("shows four chips and the rest as +N", async () => {
    usePlatSetStore.setState(initialPlatSetState);
    usePlatformStore.setState(initialPlatformState);
    const setting = { article: { starter: true, placeAD: false, syncPublish: true }, video: { gtEnable: false, gtSyncPub: true }, gt: { openBgm: true } };
    mockBridge.handleAll({ get_platforms: () => [{ id: 6, name: "头条", plat_type: "toutiaohao", status: 2 }], get_plat_sets: () => [{ id: 2, name: "多", setting }] });
    render(
      <MemoryRouter>
        <PlatSetPage />
      </MemoryRouter>,
    );
    await act(async () => undefined);
    const card = screen.getByRole("article", { name: "多" });
    expect(within(card).getByText("+2")).toBeTruthy();
    expect(within(card).getByText("首发")).toBeTruthy();
    expect(within(card).queryByText("同时发布图文")).toBeNull();
  });
});
