import { act, fireEvent, render, screen } from "@testing-library/react";
import { MemoryRouter } from "react-router-dom";
import { beforeEach, describe, expect, it } from "vitest";
import { usePublishTaskStore } from "../stores/publishTasks";
import { PublishTaskTray } from "./PublishTaskTray";

describe("PublishTaskTray", () => {
  beforeEach(() => usePublishTaskStore.setState({ tasks: [], streamingId: null }));

  it("shows the overall progress and the row of a partial finish", () => {
    render(
      <MemoryRouter>
        <PublishTaskTray />
      </MemoryRouter>,
    );
    expect(screen.getByRole("button", { name: "任务进度" })).toBeTruthy();
    const { dispatch } = usePublishTaskStore.getState();
    act(() => {
      dispatch({ type: "task-created", taskId: "a", contentId: 1, contentType: "article", accountCount: 2, accountNames: ["甲", "乙"] });
      dispatch({ type: "connected", taskId: "a" });
      dispatch({ type: "event", entry: { id: null, event_type: "success", data: null, timestamp: 0, msg: "ok" } });
    });
    fireEvent.click(screen.getByRole("button", { name: "发布中 50%" }));
    act(() => dispatch({ type: "finished", taskId: "a", data: { msg: null, res: [true, false] } }));
    expect(screen.getByText("1/2")).toBeTruthy();
    expect(screen.getByRole("img", { name: "部分失败" })).toBeTruthy();
    expect(screen.getByText("文章 #1 · 甲、乙")).toBeTruthy();
    fireEvent.click(screen.getByText("清空"));
    expect(screen.getByText("暂无发布任务")).toBeTruthy();
  });

  it("marks each log entry by its type and shows its time of day", () => {
    render(
      <MemoryRouter>
        <PublishTaskTray />
      </MemoryRouter>,
    );
    const { dispatch } = usePublishTaskStore.getState();
    const at = new Date(2026, 0, 2, 9, 5, 7).getTime();
    act(() => {
      dispatch({ type: "task-created", taskId: "a", contentId: 4, contentType: "video", accountCount: 9, accountNames: ["甲"] });
      dispatch({ type: "connected", taskId: "a" });
      for (const [type, msg] of [["success", "ok"], ["error", null], ["wait", ""], ["finish", "f"], ["custom", "c"]] as const) {
        dispatch({ type: "event", entry: { id: null, event_type: type, data: null, timestamp: at, msg } });
      }
    });
    fireEvent.click(screen.getByRole("button", { name: /^发布中/ }));
    fireEvent.click(screen.getByRole("button", { name: /视频 #4/ }));
    const entries = screen.getAllByRole("listitem").filter((li) => li.hasAttribute("data-type"));
    expect(entries.map((li) => li.querySelector("[role=img]")?.getAttribute("aria-label"))).toEqual([
      "信息",
      "成功",
      "失败",
      "等待",
      "完成",
      "事件",
    ]);
    // An entry without a message, or with an empty one, shows its type; the time is the local time of day.
    expect(entries[2].textContent).toContain("error");
    expect(entries[3].textContent).toContain("wait");
    expect(entries[1].querySelector("time")?.textContent).toBe("09:05:07");
  });
});
