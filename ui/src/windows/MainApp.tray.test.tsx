import { act, render, screen } from "@testing-library/react";
import { mockBridge } from "../bridge";
import { usePublishTaskStore } from "../stores/publishTasks";
import { signedOutMainWindow } from "../test/mainWindow";
import MainApp from "./MainApp";

const flush = () => act(() => new Promise((r) => setTimeout(r, 0)));

// A sign-out leaves the frame while the tasks it ended still report; the tray must hear them.
test("the task tray follows publish events while no one is signed in", async () => {
  usePublishTaskStore.setState({ tasks: [], streamingId: null });
  signedOutMainWindow();
  const { unmount } = render(<MainApp initialPath="/login" />);
  await flush();
  expect(screen.queryByRole("button", { name: "任务进度" })).toBeNull();
  act(() => {
    mockBridge.emit("publish:connected", { taskId: "t1" });
    mockBridge.emit("publish:cancelled", { taskId: "t1" });
  });
  expect(usePublishTaskStore.getState().tasks.map((t) => [t.taskId, t.status])).toEqual([["t1", "cancelled"]]);
  unmount();
  expect(mockBridge.listenerCount("publish:cancelled")).toBe(0);
});
