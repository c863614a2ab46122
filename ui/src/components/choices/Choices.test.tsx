import { fireEvent, render, screen, within } from "@testing-library/react";
import { expect, it, vi } from "vitest";
import { Choices } from ".";

it("holds down the button of the value and reports the value pressed, null included", () => {
  const onChoose = vi.fn();
  const options = [
    { label: "全部", value: null },
    { label: "成功", value: 4 },
  ];
  render(<Choices label="状态" options={options} value={4} onChoose={onChoose} />);
  const group = screen.getByRole("group", { name: "状态" });
  const pressed = within(group)
    .getAllByRole("button")
    .map((b) => [b.textContent, b.getAttribute("aria-pressed")]);
  expect(pressed).toEqual([
    ["全部", "false"],
    ["成功", "true"],
  ]);
  fireEvent.click(within(group).getByRole("button", { name: "全部" }));
  expect(onChoose).toHaveBeenCalledWith(null);
});
