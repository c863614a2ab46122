import { act, fireEvent, render, screen } from "@testing-library/react";
import { mockBridge } from "../../bridge";
import { appendUnique, contentIdFromPath, ContentWindow, FFMPEG_WARNING, INVALID_ID } from "./ContentWindow";
import { moveImage } from "./ImageGridSortable";

const flush = () => act(() => new Promise((r) => setTimeout(r, 0)));

// The dialog answers with the next queued pick; the window close is recorded.
function dialogAnswers(...answers: (string | string[] | null)[]) {
  mockBridge.handle("plugin:dialog|open", () => answers.shift() ?? null);
  mockBridge.handle("plugin:window|close", () => null);
}

function events(name: string) {
  const got: unknown[] = [];
  mockBridge.listen(name, (p) => got.push(p));
  return got;
}

const submitButton = (name: string) => screen.getByRole("button", { name });

describe("content window helpers", () => {
  test.each([
    ["/edit-video/42", 42],
    ["/edit-graph-text/7abc", 7],
    ["/edit-video/abc", null],
    ["/edit-video/0", null],
    ["/edit-video/", null],
  ])("id of %s is %s", (path, id) => expect(contentIdFromPath(path)).toBe(id));

  test("added images keep the first occurrence in place", () => {
    expect(appendUnique(["a", "b"], ["c", "a", "c"])).toEqual(["a", "b", "c"]);
  });

  test("dropping the third image on the first makes it the cover", () => {
    expect(moveImage(["a", "b", "c"], 2, 0)).toEqual(["c", "a", "b"]);
    expect(moveImage(["a", "b", "c"], 0, 2)).toEqual(["b", "c", "a"]);
  });
});

describe("create image-text window", () => {
  test("checks title then images before calling anything", async () => {
    dialogAnswers();
    render(<ContentWindow kind="graph-text" mode="create" />);
    expect(screen.queryByRole("button", { name: "取消" })).toBeNull();
    fireEvent.change(screen.getByLabelText("标题"), { target: { value: "   " } });
    fireEvent.click(submitButton("创建图文"));
    expect((await screen.findByRole("alert")).textContent).toBe("请填写标题");
    fireEvent.change(screen.getByLabelText("标题"), { target: { value: "标题" } });
    fireEvent.click(submitButton("创建图文"));
    expect((await screen.findByRole("alert")).textContent).toBe("请至少选择一张图片");
    expect(mockBridge.callsOf("create_graph_text")).toHaveLength(0);
  });

  test("images from two dialogs without repeats; sends trimmed texts, the order and the first as cover", async () => {
    dialogAnswers(["/p/a.png", "/p/b.png"], ["/p/b.png", "/p/c.png"]);
    mockBridge.handle("create_graph_text", () => 5);
    const created = events("content:created");
    render(<ContentWindow kind="graph-text" mode="create" />);
    fireEvent.click(screen.getByRole("button", { name: "添加" }));
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "添加" }));
    await flush();
    expect(screen.getAllByTestId("image-tile")).toHaveLength(3);
    screen.getByText("拖拽调整顺序 · 首张为封面");
    expect(mockBridge.callsOf("plugin:dialog|open")[0]).toEqual({
      options: { multiple: true, filters: [{ name: "图片", extensions: ["jpg", "jpeg", "png", "gif", "webp"] }] },
    });
    fireEvent.click(screen.getByRole("button", { name: "移除图片 1" }));
    fireEvent.change(screen.getByLabelText("标题"), { target: { value: "  春游 " } });
    fireEvent.change(screen.getByLabelText("描述"), { target: { value: " #春天# " } });
    fireEvent.click(submitButton("创建图文"));
    await flush();
    expect(mockBridge.callsOf("create_graph_text")).toEqual([
      { title: "春游", desc: "#春天#", files: ["/p/b.png", "/p/c.png"], thumb: ["/p/b.png"] },
    ]);
    expect(created).toEqual([{ type: "graph-text" }]);
    expect(mockBridge.callsOf("plugin:window|close")).toHaveLength(1);
  });
});

describe("after a successful create or update", () => {
  test.each([
    ["create", "content:created", "create_graph_text", "创建图文", "创建中…"],
    ["edit", "content:updated", "update_article", "保存", "保存中"],
  ] as const)("%s: a failed announcement or close is no failure, and nothing is sent twice", async (mode, event, command, label, busy) => {
    dialogAnswers(["/p/a.png"]);
    mockBridge.handleAll({
      create_graph_text: () => 5,
      update_article: () => null,
      get_article: () => ({ id: 7, publish_type: 2, publish_data: { title: "旧", desc: "", files: ["/p/a.png"] } }),
      "plugin:window|close": () => {
        throw "window gone";
      },
    });
    mockBridge.listen(event, () => {
      throw new Error("no event bus");
    });
    render(<ContentWindow kind="graph-text" mode={mode} path="/edit-graph-text/7" />);
    await flush();
    if (mode === "create") {
      fireEvent.click(screen.getByRole("button", { name: "添加" }));
      await flush();
    }
    fireEvent.change(screen.getByLabelText("标题"), { target: { value: "春游" } });
    fireEvent.click(submitButton(label));
    await flush();
    await flush();
    expect(mockBridge.callsOf(command)).toHaveLength(1);
    expect(mockBridge.callsOf("plugin:window|close")).toHaveLength(1);
    expect(screen.queryByRole("alert")).toBeNull();
    expect(submitButton(busy)).toHaveProperty("disabled", true);
    fireEvent.click(submitButton(busy));
    await flush();
    expect(mockBridge.callsOf(command)).toHaveLength(1);
  });
});

describe("edit windows", () => {
  test("a path without a number shows the id error, calls nothing and leaves an empty form", async () => {
    dialogAnswers();
    render(<ContentWindow kind="video" mode="edit" path="/edit-video/x" />);
    expect(screen.getByRole("alert").textContent).toBe(INVALID_ID);
    expect((screen.getByLabelText("标题") as HTMLTextAreaElement).value).toBe("");
    await flush();
    expect(mockBridge.callsOf("get_article")).toHaveLength(0);
  });

  test("image-text: the stored cover is ignored, the first image is sent as cover", async () => {
    dialogAnswers();
    mockBridge.handle("get_article", () => ({
      id: 3,
      publish_type: 2,
      status: 0,
      publish_data: { title: "旧", desc: null, files: ["/a.png", "/b.png"], thumb: ["/b.png"], markdown: null },
    }));
    mockBridge.handle("update_article", () => null);
    const updated = events("content:updated");
    render(<ContentWindow kind="graph-text" mode="edit" path="/edit-graph-text/3" />);
    await flush();
    expect((screen.getByLabelText("标题") as HTMLTextAreaElement).value).toBe("旧");
    expect(document.activeElement).toBe(screen.getByLabelText("标题"));
    fireEvent.click(submitButton("保存"));
    await flush();
    expect(mockBridge.callsOf("update_article")).toEqual([
      { id: 3, title: "旧", desc: "", files: ["/a.png", "/b.png"], thumb: ["/a.png"] },
    ]);
    expect(updated).toEqual([{ id: 3, type: "graph-text" }]);
  });

  test("image-text: removing every image asks to keep one", async () => {
    dialogAnswers();
    mockBridge.handle("get_article", () => ({ publish_data: { title: "t", files: ["/a.png"] } }));
    render(<ContentWindow kind="graph-text" mode="edit" path="/edit-graph-text/3" />);
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "移除图片 1" }));
    fireEvent.click(submitButton("保存"));
    expect((await screen.findByRole("alert")).textContent).toBe("请至少保留一张图片");
  });

  test("video: only the first file goes back, stored covers unchanged until replaced", async () => {
    dialogAnswers();
    mockBridge.handle("get_article", () => ({
      publish_data: { title: "v", desc: "d", files: ["/v1.mp4", "/v2.mp4"], thumb: ["/c1.png", "/c2.png"] },
    }));
    mockBridge.handle("update_article", () => null);
    render(<ContentWindow kind="video" mode="edit" path="/edit-video/9" />);
    await flush();
    screen.getByText("v1.mp4");
    screen.getByText("主图");
    fireEvent.click(submitButton("保存"));
    await flush();
    expect(mockBridge.callsOf("update_article")).toEqual([
      { id: 9, title: "v", desc: "d", files: ["/v1.mp4"], thumb: ["/c1.png", "/c2.png"] },
    ]);
  });

  test("a failing load shows its error and still offers the empty form", async () => {
    dialogAnswers();
    mockBridge.handle("get_article", () => {
      throw "内容不存在";
    });
    render(<ContentWindow kind="video" mode="edit" path="/edit-video/9" />);
    await flush();
    expect(screen.getByRole("alert").textContent).toBe("内容不存在");
    expect((submitButton("保存") as HTMLButtonElement).disabled).toBe(false);
  });
});

describe("create video window", () => {
  test("asks for a video; without a cover sends an empty thumb; a failure keeps the window and its values", async () => {
    dialogAnswers("/v/clip.mp4");
    let fail = true;
    mockBridge.handle("create_video", () => {
      if (fail) throw "请求失败: 连接被拒绝";
      return 1;
    });
    render(<ContentWindow kind="video" mode="create" />);
    screen.getByText(FFMPEG_WARNING);
    screen.getByText("选填，未选择时自动使用视频首帧");
    fireEvent.change(screen.getByLabelText("标题"), { target: { value: "片子" } });
    fireEvent.click(submitButton("创建视频"));
    expect((await screen.findByRole("alert")).textContent).toBe("请选择视频文件");

    fireEvent.click(screen.getByRole("button", { name: /点击选择视频文件/ }));
    await flush();
    expect(mockBridge.callsOf("plugin:dialog|open")[0]).toEqual({
      options: { multiple: false, filters: [{ name: "视频", extensions: ["mp4", "mov", "avi", "mkv", "flv", "wmv"] }] },
    });
    fireEvent.click(submitButton("创建视频"));
    await flush();
    expect(screen.getByRole("alert").textContent).toBe("请求失败: 连接被拒绝");
    expect((submitButton("创建视频") as HTMLButtonElement).disabled).toBe(false);
    expect((screen.getByLabelText("标题") as HTMLTextAreaElement).value).toBe("片子");
    expect(mockBridge.callsOf("plugin:window|close")).toHaveLength(0);

    fail = false;
    fireEvent.click(submitButton("创建视频"));
    await flush();
    expect(mockBridge.callsOf("create_video").at(-1)).toEqual({ title: "片子", desc: "", files: ["/v/clip.mp4"], thumb: [] });
    expect(mockBridge.callsOf("plugin:window|close")).toHaveLength(1);
  });

  test("while submitting both buttons are disabled and read as busy", async () => {
    dialogAnswers("/v/a.mp4");
    mockBridge.handle("create_video", () => new Promise(() => undefined));
    render(<ContentWindow kind="video" mode="create" />);
    fireEvent.change(screen.getByLabelText("标题"), { target: { value: "t" } });
    fireEvent.click(screen.getByRole("button", { name: /点击选择视频文件/ }));
    await flush();
    fireEvent.click(submitButton("创建视频"));
    await flush();
    expect((submitButton("创建中…") as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByRole("button", { name: "取消" }) as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByRole("button", { name: "更换" }) as HTMLButtonElement).disabled).toBe(true);
  });

  test("a chosen cover replaces the list; clicking it empties the list", async () => {
    dialogAnswers("/c/one.png");
    render(<ContentWindow kind="video" mode="create" />);
    fireEvent.click(screen.getByRole("button", { name: "从本地选择" }));
    await flush();
    screen.getByRole("button", { name: "移除封面 1" });
    fireEvent.click(screen.getByRole("button", { name: "移除封面 1" }));
    expect(screen.queryByRole("button", { name: "移除封面 1" })).toBeNull();
  });

  test("Enter in the title ends editing instead of adding a line", () => {
    render(<ContentWindow kind="video" mode="create" />);
    const title = screen.getByLabelText("标题");
    title.focus();
    fireEvent.keyDown(title, { key: "Enter" });
    expect(document.activeElement).not.toBe(title);
  });
});
