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
});
