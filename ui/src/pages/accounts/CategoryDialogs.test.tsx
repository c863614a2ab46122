import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { mockBridge, type Account } from "../../bridge";
import { initialAccountState, useAccountStore } from "../../stores/accounts";
import { initialCategoryState, useCategoryStore } from "../../stores/categories";
import { CategoryBatchDialog, CategoryManageDialog, SetCategoriesDialog, categoryFormError } from "./CategoryDialogs";

const categories = [
  { id: 1, name: "主力", account_count: 2 },
  { id: 2, name: "备用", account_count: 0, description: "少用" },
];
const accounts: Account[] = [
  { id: 1, name: "甲", sort: 1, categories: [{ id: 1, name: "主力" }] },
  { id: 2, name: "乙", sort: 9 },
  { id: 3, name: "丙", sort: 3, categories: [{ id: 1, name: "主力" }] },
  { id: 4, name: "丁", sort: 5 },
];

beforeEach(() => {
  useAccountStore.setState({ ...initialAccountState, list: accounts });
  useCategoryStore.setState(initialCategoryState);
  mockBridge.handleAll({
    get_categories: () => categories,
    get_accounts: () => accounts,
    set_account_categories: () => null,
    add_accounts_to_category: (a) => ({ total: (a.aids as number[]).length, added: 1, skipped: (a.aids as number[]).length - 1 }),
    delete_accounts_in_category: (a) => ({ total: 2, deleted: (a.aids as number[]).length }),
    create_category: (a) => ({ id: 9, ...a }),
    delete_category: () => null,
  });
});

const settle = () => act(async () => undefined);

describe("category dialogs", () => {
  it("saves an account's categories only once the selection changed, an empty one included", async () => {
    let closed = 0;
    render(<SetCategoriesDialog account={accounts[0]} onClose={() => closed++} />);
    await settle();
    const save = screen.getByRole("button", { name: "保存" });
    expect(save.hasAttribute("disabled")).toBe(true);
    expect(screen.getByText("已选 1 个")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "主力" }));
    expect(save.hasAttribute("disabled")).toBe(false);
    fireEvent.click(save);
    await settle();
    expect(mockBridge.callsOf("set_account_categories")).toEqual([{ aid: 1, cids: [] }]);
    expect(mockBridge.callsOf("get_accounts")).toHaveLength(1);
    expect(closed).toBe(1);
  });

  it("adds the accounts outside the category, larger order first, and reports what was skipped", async () => {
    let notice = "";
    render(<CategoryBatchDialog mode="add" category={categories[0]} onClose={() => undefined} onDone={(t) => (notice = t)} />);
    const names = () => screen.getAllByRole("checkbox").map((c) => c.parentElement!.textContent);
    expect(names()).toEqual(["乙 ", "丁 "]);
    fireEvent.click(screen.getByRole("button", { name: "全选当前结果" }));
    expect(screen.getByRole("button", { name: "取消全选" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "添加 2 个" }));
    await settle();
    expect(mockBridge.callsOf("add_accounts_to_category")).toEqual([{ cid: 1, aids: [2, 4] }]);
    expect(notice).toBe("已添加 1 个账号到「主力」，跳过 1 个已存在账号");
  });

  it("leaves the skipped part out when nothing was skipped, and names a nameless category", async () => {
    let notice = "";
    render(<CategoryBatchDialog mode="add" category={{ id: 5 }} onClose={() => undefined} onDone={(t) => (notice = t)} />);
    fireEvent.click(screen.getAllByRole("checkbox")[0]);
    fireEvent.click(screen.getByRole("button", { name: "添加 1 个" }));
    await settle();
    expect(notice).toBe("已添加 1 个账号到「当前分类」");
  });

  it("deletes the ticked accounts of the category after its warning", async () => {
    let notice = "";
    render(<CategoryBatchDialog mode="delete" category={categories[0]} onClose={() => undefined} onDone={(t) => (notice = t)} />);
    expect(screen.getByText("删除后不可恢复。只会删除你勾选的账号，不会删除分类本身。")).toBeTruthy();
    expect(screen.getAllByRole("checkbox").map((c) => c.parentElement!.textContent)).toEqual(["甲 ", "丙 "]);
    expect(screen.getByRole("button", { name: "删除 0 个" }).hasAttribute("disabled")).toBe(true);
    fireEvent.click(screen.getAllByRole("checkbox")[1]);
    fireEvent.click(screen.getByRole("button", { name: "删除 1 个" }));
    await settle();
    expect(mockBridge.callsOf("delete_accounts_in_category")).toEqual([{ cid: 1, aids: [3] }]);
    expect(notice).toBe("已删除「主力」下 1 个账号");
  });

  it("manages categories: trimmed required names of at most 64 characters, and a question before deleting", async () => {
    render(<CategoryManageDialog onClose={() => undefined} />);
    await settle();
    const row = screen.getByLabelText("主力");
    fireEvent.click(within(row).getByRole("button", { name: "删除" }));
    expect(within(row).getByText("仍有 2 个账号，确认删除？")).toBeTruthy();
    fireEvent.click(within(row).getByRole("button", { name: "取消" }));
    const spare = screen.getByLabelText("备用");
    fireEvent.click(within(spare).getByRole("button", { name: "删除" }));
    expect(within(spare).getByText("确认删除？")).toBeTruthy();
    fireEvent.click(within(spare).getByRole("button", { name: "删除" }));
    await settle();
    expect(mockBridge.callsOf("delete_category")).toEqual([{ cid: 2 }]);

    fireEvent.click(screen.getByRole("button", { name: "新建分类" }));
    fireEvent.change(screen.getByLabelText("分类名称"), { target: { value: "   " } });
    fireEvent.click(screen.getByRole("button", { name: "保存" }));
    expect(screen.getByText("请输入分类名称")).toBeTruthy();
    expect((screen.getByLabelText("分类名称") as HTMLInputElement).maxLength).toBe(64);
    fireEvent.change(screen.getByLabelText("分类名称"), { target: { value: " 新分类 " } });
    fireEvent.click(screen.getByRole("button", { name: "保存" }));
    await settle();
    expect(mockBridge.callsOf("create_category")).toEqual([{ name: "新分类", description: "" }]);
    expect(screen.queryByLabelText("分类名称")).toBeNull();
  });

  it.each([
    ["", "请输入分类名称"],
    ["  ", "请输入分类名称"],
    ["a".repeat(64), null],
    ["a".repeat(65), "分类名称不能超过 64 个字符"],
    [` ${"名".repeat(64)} `, null],
  ])("name %j", (name, expected) => {
    expect(categoryFormError(name)).toBe(expected);
  });
});
