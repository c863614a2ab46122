import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { mockBridge } from "../../bridge";
import { editorDefaults, useEditorStore } from "../store";
import { useEditorUi } from "../ui";
import { getEditorView } from "../view";
import { resetKbStatusStore, useKbStatusStore } from "../../kb";
import { MarkdownEditor } from "../../pages/editor/EditorPage";
import { openModelSettings } from "./AssistantPanel";

const hits = Array.from({ length: 6 }, (_, i) => ({
  chunk_id: `c${i}`,
  article_id: "a",
  title: `资料${i}`,
  content: `内容${i}`,
  chunk_index: i,
  distance: 0.25,
  created_at: "2026-01-02T00:00:00Z",
  source_url: "",
  tags: [],
}));

beforeEach(() => {
  resetKbStatusStore();
  useEditorUi.setState({ assistantOpen: false, assistantTask: "materials" });
  useEditorStore.setState({ ...editorDefaults(), post: { title: "t", content: "# 主题\n\n正文段落", updatedAt: 1 } });
  mockBridge.handleAll({
    get_editor_style_config: () => ({ custom_css: "x {}" }),
    kb_inject_master_key: () => true,
    kb_get_connection: () => ({ ready: true, port: 1, master_key_set: true }),
    kb_latest_llm_config: () => ({ id: "1", provider: "qwen", model: "m", embed_model: "e", created_at: "" }),
    kb_list_knowledge_bases: () => ({ total: 1, list: [{ id: "kb1", name: "库", description: "", created_at: "", updated_at: "" }] }),
    kb_search: () => hits,
  });
});

const doc = () => getEditorView()!.state.doc.toString();

// Each case mounts the whole editor, which is slow under jsdom on a loaded machine.
const SLOW = 60000;

describe("creation assistant", () => {
  it("finds passages, allows five, and writes into the text only on a click", async () => {
    render(<MarkdownEditor />);
    fireEvent.click(screen.getByTitle("创作助手（仿写创作 / 内容改写 / 标题 / 摘要）"));
    const panel = await waitFor(() => document.querySelector<HTMLElement>("aside[aria-label='创作助手']")!);
    // The open panel covers the floating button's corner: the button steps aside until it closes.
    expect(screen.queryByTitle("创作助手（仿写创作 / 内容改写 / 标题 / 摘要）")).toBeNull();
    await waitFor(() => expect(useKbStatusStore.getState().llmConfigured).toBe(true));
    await waitFor(() => expect(within(panel).getByRole("combobox", { name: "知识库" })).toHaveProperty("value", "kb1"));
    expect(within(panel).getByText("主题")).toBeTruthy();
    fireEvent.click(within(panel).getByRole("button", { name: "开始检索" }));
    await within(panel).findByText("资料5");
    expect(mockBridge.callsOf("kb_search")).toEqual([{ kbId: "kb1", payload: { query: "主题", top_k: 5, threshold: 0 } }]);
    expect(within(panel).getByText(/片段 1 · 距离 0.250 · /)).toBeTruthy();

    const before = doc();
    for (const b of within(panel).getAllByRole("button", { name: "选择" }).slice(0, 5)) fireEvent.click(b);
    expect(within(panel).getByText("已选 5/5 条素材")).toBeTruthy();
    const sixth = within(panel).getByRole("button", { name: "选择" });
    expect(sixth).toHaveProperty("disabled", true);
    expect(doc()).toBe(before);

    const view = getEditorView()!;
    act(() => view.dispatch({ selection: { anchor: view.state.doc.length } }));
    fireEvent.click(within(panel).getByRole("button", { name: "插入已选" }));
    expect(doc()).toBe(`${before}\n\n> 来源：资料0\n>\n> 内容0\n\n> 来源：资料1\n>\n> 内容1\n\n> 来源：资料2\n>\n> 内容2\n\n> 来源：资料3\n>\n> 内容3\n\n> 来源：资料4\n>\n> 内容4`);
  }, SLOW);

  it("refuses a rewrite without a selection and streams an outline that a later stream replaces", async () => {
    let n = 0;
    mockBridge.handle("kb_stream_assist", () => {
      const id = `task-${++n}`;
      setTimeout(() => {
        mockBridge.emit("kb:generate:delta", { taskId: id, text: `大纲${n}` });
        mockBridge.emit("kb:generate:done", { taskId: id });
      }, 0);
      return id;
    });
    render(<MarkdownEditor />);
    act(() => useEditorUi.getState().openAssistant("rewrite"));
    const panel = await waitFor(() => document.querySelector<HTMLElement>("aside[aria-label='创作助手']")!);
    await waitFor(() => expect(useKbStatusStore.getState().llmConfigured).toBe(true));
    expect(within(panel).getByText("请先选中需要润色的文字。")).toBeTruthy();
    expect(within(panel).getByRole("button", { name: "生成" })).toHaveProperty("disabled", true);

    fireEvent.click(within(panel).getByRole("tab", { name: "搭大纲" }));
    fireEvent.click(within(panel).getByRole("button", { name: "生成" }));
    await within(panel).findByText("大纲1");
    const before = doc();
    expect(mockBridge.callsOf("kb_stream_assist")[0].payload).toMatchObject({ task: "outline", title: "主题" });

    fireEvent.click(within(panel).getByRole("tab", { name: "补内容" }));
    fireEvent.click(within(panel).getByRole("button", { name: "生成" }));
    await within(panel).findByText("大纲2");
    fireEvent.click(within(panel).getByRole("tab", { name: "搭大纲" }));
    expect(within(panel).queryByText("大纲1")).toBeNull();
    expect(within(panel).getByText("生成结果会显示在这里")).toBeTruthy();
    expect(doc()).toBe(before);
    expect(mockBridge.callsOf("kb_generate_assist")).toEqual([]);
  }, SLOW);

  it("draws from the cursor's line at the image task, keeps its batch across closing, and inserts after that line", async () => {
    mockBridge.handleAll({
      kb_latest_llm_config: () => ({ id: "1", provider: "qwen", model: "m", embed_model: "e", image_model: "i", created_at: "" }),
      kb_generate_image_prompts: () => ({ prompts: [{ prompt: "落日", alt: "海边落日" }] }),
      kb_generate_image: () => ({ images: [{ b64: "iVBORw0KGgo=", mime: "image/png" }] }),
      upload_image_bytes_to_daemon: () => "http://127.0.0.1:8910/ai.png",
    });
    render(<MarkdownEditor />);
    const view = await waitFor(() => getEditorView()!);
    act(() => view.dispatch({ selection: { anchor: doc().indexOf("正文") + 1 } }));
    fireEvent.contextMenu(view.contentDOM);
    fireEvent.click(screen.getByRole("menuitem", { name: "AI 为此段配图" }));
    const panel = await waitFor(() => document.querySelector<HTMLElement>("aside[aria-label='创作助手']")!);
    await waitFor(() => expect(useKbStatusStore.getState().imageConfigured).toBe(true));
    expect(within(panel).getByRole("tab", { name: "配图" }).getAttribute("aria-selected")).toBe("true");
    fireEvent.click(within(panel).getByRole("button", { name: "生成" }));
    await within(panel).findByRole("button", { name: "插入到段后" });
    expect(mockBridge.callsOf("kb_generate_image_prompts")).toEqual([
      { payload: { title: "主题", content: "正文段落", purpose: "inline", style: "flat" } },
    ]);

    act(() => useEditorUi.getState().closeAssistant());
    expect(screen.getByTitle("创作助手（仿写创作 / 内容改写 / 标题 / 摘要）")).toBeTruthy();
    act(() => useEditorUi.getState().openAssistant());
    const again = await waitFor(() => document.querySelector<HTMLElement>("aside[aria-label='创作助手']")!);
    expect(within(again).getByLabelText("提示词")).toHaveProperty("value", "落日");
    expect(doc()).toBe("# 主题\n\n正文段落");
    fireEvent.click(within(again).getByRole("button", { name: "插入到段后" }));
    await waitFor(() => expect(doc()).toBe("# 主题\n\n正文段落\n\n![海边落日](http://127.0.0.1:8910/ai.png)"));
    expect(mockBridge.callsOf("upload_image_bytes_to_daemon")).toEqual([{ data: "iVBORw0KGgo=", ext: "png" }]);
  }, SLOW);
});

describe("model settings from the image task", () => {
  it.each([
    ["/article-editor/new", [{}]],
    ["/", []],
  ])("from %s goes to the main window's page and closes only an article editor window", async (path, closed) => {
    mockBridge.handle("plugin:window|destroy", () => null);
    const seen: unknown[] = [];
    mockBridge.listen("app:navigate", (p) => seen.push(p));
    useEditorUi.setState({ assistantOpen: true, assistantTask: "image" });
    await openModelSettings(path);
    expect(seen).toEqual([{ path: "/settings/llm" }]);
    expect(mockBridge.callsOf("plugin:window|destroy")).toEqual(closed);
    expect(useEditorUi.getState().assistantOpen).toBe(false);
  });
});
