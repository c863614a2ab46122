import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { MemoryRouter, Route, Routes } from "react-router-dom";
import { mockBridge } from "../../bridge";
import type { KnowledgeBase } from "../../kb/schemas";
import { resetKbStatusStore, useKbStatusStore } from "../../kb/status";
import KbListPage, { byUpdatedDesc, validateName } from "./KbListPage";

const kb = (id: string, day: number, name = `库${id}`): KnowledgeBase => ({
  id,
  name,
  description: "",
  created_at: "2026-01-01T00:00:00Z",
  updated_at: `2026-01-${String(day).padStart(2, "0")}T00:00:00Z`,
});

const ready = () =>
  act(() => {
    const s = useKbStatusStore.getState();
    s.setConnection({ ready: true, port: 1, master_key_set: true });
    s.setLlmConfigured(true);
  });

function renderPage() {
  return render(
    <MemoryRouter initialEntries={["/kb"]}>
      <Routes>
        <Route path="/kb" element={<KbListPage />} />
        <Route path="/kb/:id" element={<p>detail</p>} />
        <Route path="/kb/stats" element={<p>stats</p>} />
      </Routes>
    </MemoryRouter>,
  );
}

const cardNames = () => screen.getAllByRole("article").map((a) => [a.getAttribute("aria-label"), !!a.dataset.large]);

beforeEach(() => resetKbStatusStore());

describe("knowledge-base list helpers", () => {
  test.each([
    ["   ", "请填写名称"],
    ["a".repeat(64), null],
    ["  " + "a".repeat(64) + "  ", null],
    ["a".repeat(65), "名称不能超过 64 字"],
    ["😀".repeat(32), null],
    ["😀".repeat(32) + "a", "名称不能超过 64 字"],
  ])("validateName(%j)", (name, want) => expect(validateName(name)).toBe(want));

  test("sorting is newest first and stable", () => {
    const list = [kb("a", 1), kb("b", 3), kb("c", 1), kb("d", 3)];
    expect(byUpdatedDesc(list).map((k) => k.id)).toEqual(["b", "d", "a", "c"]);
  });
});

describe("KbListPage", () => {
  test("makes no call while starting, loads when the state moves on", async () => {
    mockBridge.handle("kb_list_knowledge_bases", () => ({ total: 1, list: [kb("1", 1)] }));
    renderPage();
    expect(screen.getByLabelText("加载中")).toBeTruthy();
    expect(mockBridge.callsOf("kb_list_knowledge_bases")).toHaveLength(0);
    act(() => useKbStatusStore.getState().setConnection({ ready: true, port: 1, master_key_set: false }));
    expect(await screen.findByText("库1")).toBeTruthy();
    expect(screen.getByText("尚无描述")).toBeTruthy();
    expect(screen.getByRole("button", { name: "配置 AI 服务" })).toBeTruthy();
    fireEvent.click(screen.getByRole("link", { name: "使用统计" }));
    expect(screen.getByText("stats")).toBeTruthy();
  });

  test("cards every fifth are large; an edited base moves first and becomes large", async () => {
    const user = userEvent.setup();
    const bases = Array.from({ length: 7 }, (_, i) => kb(String(i), 10 - i));
    mockBridge.handleAll({
      kb_list_knowledge_bases: () => ({ total: 7, list: bases }),
      kb_update_knowledge_base: (a) => ({ ...kb("3", 20), ...(a.body as object) }),
    });
    ready();
    renderPage();
    await screen.findByText("库0");
    expect(cardNames().filter(([, large]) => large).map(([n]) => n)).toEqual(["库0", "库5"]);
    await user.click(within(screen.getByRole("article", { name: "库3" })).getByRole("button", { name: "编辑" }));
    const name = screen.getByLabelText("名称");
    await user.clear(name);
    await user.type(name, "  新名字  ");
    await user.click(screen.getByRole("button", { name: "保存" }));
    await waitFor(() => expect(cardNames()[0]).toEqual(["新名字", true]));
    expect(mockBridge.callsOf("kb_update_knowledge_base")[0]).toEqual({ id: "3", body: { name: "新名字", description: "" } });
    expect(cardNames()[1]).toEqual(["库0", false]);
  });

  test("create refuses bad names inline and navigates to the new base", async () => {
    const user = userEvent.setup();
    mockBridge.handleAll({
      kb_list_knowledge_bases: () => ({ total: 0, list: null }),
      kb_create_knowledge_base: (a) => ({ ...kb("new", 2), ...(a.body as object) }),
    });
    ready();
    renderPage();
    expect(await screen.findByText("还没有知识库")).toBeTruthy();
    await user.click(screen.getAllByRole("button", { name: "新建知识库" })[0]);
    const name = screen.getByLabelText("名称");
    fireEvent.change(name, { target: { value: "😀".repeat(32) + "a" } });
    await user.click(screen.getByRole("button", { name: "创建" }));
    expect(screen.getByText("名称不能超过 64 字")).toBeTruthy();
    fireEvent.change(name, { target: { value: " 随笔 " } });
    expect(screen.queryByText("名称不能超过 64 字")).toBeNull();
    await user.keyboard("{Enter}");
    expect(await screen.findByText("detail")).toBeTruthy();
    expect(mockBridge.callsOf("kb_create_knowledge_base")).toEqual([{ body: { name: "随笔", description: "" } }]);
  });

  test("delete needs the exact name; a failure toasts and keeps the dialog", async () => {
    const user = userEvent.setup();
    let fail = true;
    mockBridge.handleAll({
      kb_list_knowledge_bases: () => ({ total: 1, list: [kb("1", 1, "Notes")] }),
      kb_delete_knowledge_base: () => {
        if (fail) throw "delete kb: busy";
        return null;
      },
    });
    ready();
    renderPage();
    await user.click(within(await screen.findByRole("article", { name: "Notes" })).getByRole("button", { name: "删除" }));
    const dialog = screen.getByRole("dialog");
    const del = within(dialog).getByRole("button", { name: "删除" }) as HTMLButtonElement;
    const input = within(dialog).getByPlaceholderText("Notes");
    await user.type(input, "notes");
    expect(del.disabled).toBe(true);
    await user.clear(input);
    await user.type(input, "  Notes ");
    expect(del.disabled).toBe(false);
    await user.click(del);
    await waitFor(() => expect(useKbStatusStore.getState().lastError?.message).toBe("删除失败：delete kb: busy"));
    expect(screen.getByRole("dialog")).toBeTruthy();
    fail = false;
    await user.keyboard("{Enter}");
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(screen.getByText("还没有知识库")).toBeTruthy();
  });

  test("a load failure toasts with its prefix", async () => {
    mockBridge.handle("kb_list_knowledge_bases", () => {
      throw "down";
    });
    ready();
    renderPage();
    await waitFor(() => expect(useKbStatusStore.getState().lastError?.message).toBe("加载知识库失败：down"));
  });
});

describe("the database's health", () => {
  const DB = "/home/u/.Quorvane/kb.db";
  test.each([
    [
      "damaged, with its copy",
      { database: "damaged", path: DB, copy: `${DB}.damaged-20260101-120000`, detail: "database disk image is malformed" },
      `知识库数据库已损坏：${DB}。损坏的文件已另存一份副本：${DB}.damaged-20260101-120000。能读取的内容仍可查看，导入和修改已停止。`,
    ],
    [
      "damaged, no copy kept",
      { database: "damaged", path: DB },
      `知识库数据库已损坏：${DB}。未能另存损坏文件的副本。能读取的内容仍可查看，导入和修改已停止。`,
    ],
    ["emptied and started over", { database: "started_over", path: DB }, `知识库数据库文件为空：${DB}。已重新建立空的数据库，原有的知识库内容不在其中。`],
  ])("%s is said on the page", async (_, health, said) => {
    mockBridge.handleAll({ kb_list_knowledge_bases: () => ({ total: 0, list: [] }), kb_get_database_health: () => health });
    renderPage();
    ready();
    const alert = await screen.findByRole("alert", { name: "知识库数据库" });
    expect(alert.textContent).toContain(said);
  });

  test("a whole database, or a service that cannot say, shows nothing", async () => {
    for (const reply of [() => ({ database: "ok", path: DB }), () => {
      throw "请求失败: 连接被拒绝";
    }]) {
      mockBridge.handleAll({ kb_list_knowledge_bases: () => ({ total: 0, list: [] }), kb_get_database_health: reply });
      const page = renderPage();
      ready();
      await waitFor(() => expect(mockBridge.callsOf("kb_get_database_health").length).toBeGreaterThan(0));
      await screen.findByText("还没有知识库");
      expect(screen.queryByRole("alert", { name: "知识库数据库" })).toBeNull();
      page.unmount();
      mockBridge.calls.length = 0;
    }
  });
});
