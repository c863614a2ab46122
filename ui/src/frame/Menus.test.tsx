import { act, fireEvent, render, screen } from "@testing-library/react";
import { mockBridge } from "../bridge";
import { CreateMenu, QuickPublishMenu } from "./Menus";

const flush = () => act(() => new Promise((r) => setTimeout(r, 0)));

describe("top bar menus", () => {
  test.each([
    ["文章", "open_article_editor"],
    ["图文", "open_create_graph_text"],
    ["视频", "open_create_video"],
  ])("create %s calls %s and closes", async (label, cmd) => {
    mockBridge.handle(cmd, () => null);
    render(<CreateMenu />);
    fireEvent.click(screen.getByRole("button", { name: /创作/ }));
    fireEvent.click(screen.getByRole("menuitem", { name: new RegExp(label) }));
    await flush();
    expect(mockBridge.callsOf(cmd)).toEqual([{}]);
    expect(screen.queryByRole("menu")).toBeNull();
  });

  test("quick publish lists 20 items and opens the publish window with the type name", async () => {
    mockBridge.handle("get_article_list", () => ({
      list: [
        { id: 4, title: "", publish_type: 2, created_at: "" },
        { id: 5, title: "t", publish_type: 9, created_at: "" },
      ],
      total: 2,
      page: 1,
    }));
    mockBridge.handle("open_publish_window", () => {
      throw "打开发布窗口失败: x";
    });
    render(<QuickPublishMenu />);
    fireEvent.click(screen.getByRole("button", { name: /快速发布/ }));
    expect(screen.getByText("加载中...")).toBeTruthy();
    await flush();
    expect(mockBridge.callsOf("get_article_list")).toEqual([{ params: { page: { current: 1, size: 20 } } }]);
    const items = screen.getAllByRole("menuitem");
    expect(items[0].textContent).toBe("无标题图文");
    expect(items[1].textContent).toBe("t文章");
    fireEvent.click(items[0]);
    await flush();
    expect(mockBridge.callsOf("open_publish_window")).toEqual([{ contentId: 4, contentType: "graphText" }]);
    expect(screen.queryByRole("menu")).toBeNull();
  });

  test("quick publish shows its empty state when the list call fails", async () => {
    mockBridge.handle("get_article_list", () => {
      throw "boom";
    });
    render(<QuickPublishMenu />);
    fireEvent.click(screen.getByRole("button", { name: /快速发布/ }));
    await flush();
    expect(screen.getByText("暂无可发布的内容")).toBeTruthy();
  });
});
