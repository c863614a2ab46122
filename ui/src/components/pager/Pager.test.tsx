import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { Pager } from ".";

const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;

describe("pager", () => {
  it.each([
    // page, pages, busy, previous enabled, next enabled
    [1, 3, false, false, true],
    [2, 3, false, true, true],
    [3, 3, false, true, false],
    [1, 1, false, false, false],
    [2, 3, true, false, false],
  ])("page %i of %i (busy %s): previous %s, next %s", (page, pageCount, busy, prev, next) => {
    render(<Pager page={page} pageCount={pageCount} busy={busy} onPage={() => undefined} />);
    expect(button("上一页").disabled).toBe(!prev);
    expect(button("下一页").disabled).toBe(!next);
    expect(screen.getByRole("navigation", { name: "分页" }).textContent).toBe(`${page} / ${pageCount}`);
  });

  it("asks for the neighbouring page and nothing past the edges", () => {
    const onPage = vi.fn();
    const { rerender } = render(<Pager page={2} pageCount={3} onPage={onPage} />);
    fireEvent.click(button("下一页"));
    fireEvent.click(button("上一页"));
    expect(onPage.mock.calls).toEqual([[3], [1]]);

    onPage.mockClear();
    rerender(<Pager page={3} pageCount={3} onPage={onPage} />);
    fireEvent.click(button("下一页"));
    rerender(<Pager page={1} pageCount={3} onPage={onPage} />);
    fireEvent.click(button("上一页"));
    expect(onPage).not.toHaveBeenCalled();
  });

  it("leads with the page size", () => {
    render(<Pager page={1} pageCount={4} pageSize={12} onPage={() => undefined} />);
    expect(screen.getByRole("navigation", { name: "分页" }).textContent).toBe("每页 12 条1 / 4");
  });

  it("written buttons with the total text in place of the position", () => {
    const onPage = vi.fn();
    render(<Pager words page={3} pageCount={4} total={35} onPage={onPage} />);
    const nav = screen.getByRole("navigation", { name: "分页" });
    expect(nav.textContent).toBe("共 35 条，第 3 / 4 页上一页下一页");
    fireEvent.click(button("下一页"));
    expect(onPage).toHaveBeenCalledWith(4);
  });
});
