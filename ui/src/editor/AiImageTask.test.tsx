import { act, fireEvent, render, screen } from "@testing-library/react";
import { vi } from "vitest";
import { mockBridge } from "../bridge";
import { resetKbStatusStore, useKbStatusStore } from "../kb";
import { AiImageTask, sourceText } from "./AiImageTask";

const flush = () => act(() => new Promise((r) => setTimeout(r, 0)));
const PNG_B64 = "iVBORw0KGgo=";

beforeEach(() => {
  resetKbStatusStore();
  useKbStatusStore.setState({ llmConfigured: true, imageConfigured: true });
});

describe("AI image source text", () => {
  test.each([
    ["cover", { title: "题", content: "x".repeat(600) }, "", `题\n${"x".repeat(500)}`],
    ["cover", { title: "", content: "正文" }, "", "正文"],
    ["inline", { title: "t", content: "c", selection: "选中", paragraph: "段" }, "主题", "选中"],
    ["inline", { title: "t", content: "c", paragraph: "段" }, "主题", "段"],
    ["inline", { title: "t", content: "c" }, "主题", "主题"],
  ] as const)("%s %j", (purpose, host, topic, expected) => {
    expect(sourceText(purpose, host, topic)).toBe(expected);
  });
});

describe("AI image task", () => {
  test("inline: prompt then images, sizes and counts as chosen, insertion through the bytes handler", async () => {
    mockBridge.handle("kb_generate_image_prompts", () => ({ prompts: [{ prompt: "一只猫", negative: "模糊", alt: "猫" }] }));
    mockBridge.handle("kb_generate_image", () => ({ images: [{ b64: PNG_B64, mime: "image/JPEG" }] }));
    const onInsertBytes = vi.fn();
    render(<AiImageTask title="文" content="正文" paragraph="猫的段落" onInsertBytes={onInsertBytes} />);
    fireEvent.change(screen.getByLabelText("比例"), { target: { value: "1024x1024" } });
    fireEvent.change(screen.getByLabelText("数量"), { target: { value: "4" } });
    fireEvent.click(screen.getByRole("button", { name: "生成" }));
    await flush();
    expect(mockBridge.callsOf("kb_generate_image_prompts")).toEqual([
      { payload: { title: "文", content: "猫的段落", purpose: "inline", style: "flat" } },
    ]);
    expect(mockBridge.callsOf("kb_generate_image")).toEqual([
      { payload: { prompt: "一只猫", negative: "模糊", size: "1024x1024", n: 4 } },
    ]);
    fireEvent.click(screen.getByRole("button", { name: "插入到段后" }));
    await flush();
    expect(onInsertBytes).toHaveBeenCalledWith(expect.any(Uint8Array), "猫", "jpg");
    expect(Array.from(onInsertBytes.mock.calls[0][0] as Uint8Array).slice(0, 4)).toEqual([0x89, 0x50, 0x4e, 0x47]);

    fireEvent.change(screen.getByLabelText("提示词"), { target: { value: "两只猫" } });
    fireEvent.click(screen.getByRole("button", { name: "仅重新出图" }));
    await flush();
    expect(mockBridge.callsOf("kb_generate_image_prompts")).toHaveLength(1);
    expect(mockBridge.callsOf("kb_generate_image")[1]).toEqual({
      payload: { prompt: "两只猫", negative: "模糊", size: "1024x1024", n: 4 },
    });
    expect(screen.getByRole("button", { name: "换一批" })).toBeTruthy();
  });

  test("cover: always 1280x720, stored as png and handed to the cover handler", async () => {
    mockBridge.handle("kb_generate_image_prompts", () => ({ prompts: [{ prompt: "p" }] }));
    mockBridge.handle("kb_generate_image", () => ({ images: [{ b64: PNG_B64, mime: "image/webp" }] }));
    mockBridge.handle("save_image_bytes", () => "/data/editor-assets/c.png");
    const onCover = vi.fn();
    render(<AiImageTask title="题" content="文" onCover={onCover} />);
    fireEvent.click(screen.getByRole("button", { name: "生成" }));
    await flush();
    expect(mockBridge.callsOf("kb_generate_image")[0]).toMatchObject({ payload: { size: "1280x720", n: 2 } });
    fireEvent.click(screen.getByRole("button", { name: "设为封面" }));
    await flush();
    expect(mockBridge.callsOf("save_image_bytes")).toEqual([{ data: PNG_B64, ext: "png" }]);
    expect(onCover).toHaveBeenCalledWith("/data/editor-assets/c.png", expect.stringContaining("editor-assets"));
  });

  test.each([
    ["no prompt", () => ({ prompts: [] }), () => ({ images: [] }), "生成失败：Error: 提示词生成为空，请重试"],
    ["no images", () => ({ prompts: [{ prompt: "p" }] }), () => ({ images: [] }), "生成失败：Error: 生图服务未返回图片，请重试"],
    [
      "command failure",
      () => {
        throw "知识库服务未就绪，请稍候重试";
      },
      () => ({ images: [] }),
      "生成失败：知识库服务未就绪，请稍候重试",
    ],
  ])("%s", async (_, prompts, images, shown) => {
    mockBridge.handle("kb_generate_image_prompts", prompts);
    mockBridge.handle("kb_generate_image", images);
    render(<AiImageTask title="t" content="c" selection="s" />);
    fireEvent.click(screen.getByRole("button", { name: "生成" }));
    await flush();
    expect(screen.getByRole("alert").textContent).toBe(shown);
    expect((screen.getByRole("button", { name: /^(生成|换一批)$/ }) as HTMLButtonElement).disabled).toBe(false);
  });

  test("generation needs a source text: the manual topic is asked for only without selection and paragraph", () => {
    render(<AiImageTask title="t" content="c" />);
    const go = () => screen.getByRole("button", { name: "生成" }) as HTMLButtonElement;
    expect(go().disabled).toBe(true);
    fireEvent.change(screen.getByLabelText("配图主题"), { target: { value: "  " } });
    expect(go().disabled).toBe(true);
    fireEvent.change(screen.getByLabelText("配图主题"), { target: { value: "秋天" } });
    expect(go().disabled).toBe(false);
  });

  test("without an image model: the setup card, and the trial creates the preset configuration", async () => {
    useKbStatusStore.setState({ llmConfigured: false, imageConfigured: false });
    mockBridge.handle("kb_create_llm_config", () => {
      throw "配置保存失败";
    });
    const onOpen = vi.fn();
    render(<AiImageTask title="t" content="c" onOpenModelSettings={onOpen} />);
    fireEvent.click(screen.getByRole("button", { name: "去配置 AI 服务" }));
    expect(onOpen).toHaveBeenCalled();
    fireEvent.click(screen.getByRole("button", { name: "先体验（无需 Key）" }));
    await flush();
    expect(mockBridge.callsOf("kb_create_llm_config")[0].body).toMatchObject({ provider: "mock", image_model: "mock-image" });
    expect(screen.getByText("启用体验模式失败：配置保存失败")).toBeTruthy();
  });
});
