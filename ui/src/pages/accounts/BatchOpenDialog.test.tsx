import { act, fireEvent, render, screen } from "@testing-library/react";
import { expect, it } from "vitest";
import { mockBridge, type Account } from "../../bridge";
import { initialAccountState, useAccountStore } from "../../stores/accounts";
import { BatchOpenDialog } from "./BatchOpenDialog";

const accounts: Account[] = [
  { id: 1, name: "甲", sort: 1, categories: [{ id: 1, name: "主力" }] },
  { id: 2, name: "乙", sort: 9 },
  { id: 3, name: "丙", sort: 3, categories: [{ id: 1, name: "主力" }] },
  { name: "无编号", sort: 99 },
];

it("opens the ticked accounts of the chosen category, a second tick undoing the first", async () => {
  useAccountStore.setState({ ...initialAccountState, list: accounts });
  const opened: unknown[] = [];
  mockBridge.handle("open_account_manager", (a) => {
    opened.push(a.aids);
    return null;
  });
  let count = -1;
  render(<BatchOpenDialog onClose={() => undefined} onOpened={(n) => (count = n)} />);
  const rows = () => screen.getAllByRole("checkbox").map((c) => c.parentElement!.textContent);
  expect(rows()).toEqual(["乙 ", "丙 ", "甲 "]);

  fireEvent.change(screen.getByLabelText("分类"), { target: { value: "主力" } });
  expect(rows()).toEqual(["丙 ", "甲 "]);
  const [bing, jia] = screen.getAllByRole("checkbox");
  fireEvent.click(bing);
  fireEvent.click(jia);
  fireEvent.click(bing);
  expect(screen.getByText("当前 2 / 共 3 个，已选 1 个")).toBeTruthy();
  await act(async () => fireEvent.click(screen.getByRole("button", { name: "打开 1 个" })));
  expect(opened).toEqual([[1]]);
  expect(count).toBe(1);
});
