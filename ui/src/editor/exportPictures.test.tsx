import { act, fireEvent, render, screen } from "@testing-library/react";
import { vi } from "vitest";
import { mockBridge } from "../bridge";
import { toast } from "../components/ui";
import { buildHtmlDocument } from "./export";
import { linkSegment, PICTURE_READS_AT_ONCE, pictureSafeMarkdown, tellPicturesOverBudget } from "./exportPictures";
import { FileMenu } from "./FileMenu";
import { editorDefaults, useEditorStore } from "./store";
import { base64ToBytes } from "./uploads";

const flush = () => act(() => new Promise((r) => setTimeout(r, 0)));

// A 1x1 PNG and a small drawing, as the daemon and the file reader hand them over.
const PNG = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==";
const SVG = btoa('<svg xmlns="http://www.w3.org/2000/svg"/>');
const DAEMON = "http://127.0.0.1:41000/files";

const COVER = `asset://localhost/${encodeURIComponent("/pics/u/.Quorvane/editor-assets/封面 1.svg")}`;

// The application reads two of the daemon's pictures and one local drawing, leaves another host's
// picture as written and refuses the rest.
function machine() {
  mockBridge.handle("read_article_picture", (a) => {
    if (a.address === `${DAEMON}/paste-1.png` || a.address === `${DAEMON}/a%20b.png`) return `data:image/png;base64,${PNG}`;
    if (a.address === COVER) return `data:image/svg+xml;base64,${SVG}`;
    if (String(a.address).startsWith("https://cdn.example/")) return null;
    throw "读取文件失败: 图片地址不在可读取的范围内";
  });
}

describe("the HTML export embeds its pictures", () => {
  test("readable pictures become data addresses, each read once; other hosts and unreadable ones stay", async () => {
    machine();
    const warn = vi.spyOn(toast, "warning");
    const preview = document.createElement("div");
    preview.innerHTML = [
      `<img src="${DAEMON}/paste-1.png" alt="a">`,
      `<img src="${DAEMON}/paste-1.png" alt="again">`,
      `<img src="${COVER}">`,
      '<img src="https://cdn.example/x.png">',
      '<img src="http://127.0.0.1:36677/up.png">',
      `<img src="${DAEMON}/gone.png">`,
    ].join("");
    const doc = await buildHtmlDocument({
      preview,
      output: "",
      customCss: "",
      primaryColor: "#000",
      title: "t",
      codeBlockTheme: "none.css",
    });
    const page = new DOMParser().parseFromString(doc, "text/html");
    const sources = Array.from(page.querySelectorAll("img"), (i) => i.getAttribute("src")!);
    expect(sources.slice(0, 3).map((s) => s.slice(0, s.indexOf(","))))
      .toEqual(["data:image/png;base64", "data:image/png;base64", "data:image/svg+xml;base64"]);
    expect(base64ToBytes(sources[0].split(",")[1])).toEqual(base64ToBytes(PNG));
    expect(atob(sources[2].split(",")[1])).toBe('<svg xmlns="http://www.w3.org/2000/svg"/>');
    expect(sources.slice(3)).toEqual(["https://cdn.example/x.png", "http://127.0.0.1:36677/up.png", `${DAEMON}/gone.png`]);
    expect(mockBridge.callsOf("read_article_picture").map((c) => c.address)).toEqual([
      `${DAEMON}/paste-1.png`,
      COVER,
      "https://cdn.example/x.png",
      "http://127.0.0.1:36677/up.png",
      `${DAEMON}/gone.png`,
    ]);
    // The preview itself keeps its addresses.
    expect(preview.querySelector("img")!.getAttribute("src")).toBe(`${DAEMON}/paste-1.png`);
    expect(warn).toHaveBeenCalledWith("2 张图片无法读取，导出文件中保留了原地址");
  });

  test("without a preview the rendered HTML's pictures are embedded too, and nothing is told when all were read", async () => {
    machine();
    const warn = vi.spyOn(toast, "warning");
    const doc = await buildHtmlDocument({
      preview: null,
      output: `<p>x</p><img src="${DAEMON}/paste-1.png">`,
      customCss: "",
      primaryColor: "#000",
      title: "",
      codeBlockTheme: "none.css",
    });
    expect(doc).not.toContain("127.0.0.1");
    expect(doc).toContain(`<img src="data:image/png;base64,${PNG}">`);
    expect(warn).not.toHaveBeenCalled();
  });
  test("an article of many pictures keeps only a few reads waiting on the daemon at once", async () => {
    let waiting = 0;
    let most = 0;
    mockBridge.handle("read_article_picture", async () => {
      most = Math.max(most, ++waiting);
      await new Promise((r) => setTimeout(r, 1));
      waiting--;
      return `data:image/png;base64,${PNG}`;
    });
    const pictures = Array.from({ length: 200 }, (_, i) => `<img src="${DAEMON}/p${i}.png">`).join("");
    const doc = await buildHtmlDocument({
      preview: null,
      output: pictures,
      customCss: "",
      primaryColor: "#000",
      title: "",
      codeBlockTheme: "none.css",
    });
    expect(mockBridge.callsOf("read_article_picture")).toHaveLength(200);
    expect(doc).not.toContain("127.0.0.1");
    expect(most).toBeLessThanOrEqual(PICTURE_READS_AT_ONCE);
  });
});

describe("the Markdown export writes its pictures beside the file", () => {
  // The application answers with the name it wrote under: the wanted one, or `renamed`'s when a
  // file of other bytes stands there.
  function exportMarkdown(content: string, path: string, renamed: Record<string, string> = {}) {
    useEditorStore.setState({ ...editorDefaults(), post: { title: "文", content, updatedAt: 5 } });
    mockBridge.handle("plugin:dialog|save", () => path);
    mockBridge.handle("write_text_file_utf8", () => null);
    mockBridge.handle("write_export_picture", (a) => renamed[String(a.name)] ?? a.name);
    render(<FileMenu htmlDocument={async () => ""} />);
    fireEvent.click(screen.getByRole("button", { name: "文件", hidden: true }));
    fireEvent.click(screen.getByRole("menuitem", { name: "导出 Markdown", hidden: true }));
  }

  // Where the text names pictures is the application's reading; the page reads, writes and links them.
  function application(addresses: string[], replaced = "replaced text") {
    mockBridge.handle("article_picture_addresses", () => addresses);
    mockBridge.handle("replace_article_pictures", () => replaced);
  }

  test("links them relatively from a folder named after the file; other hosts' and unreadable ones stay", async () => {
    machine();
    application([`${DAEMON}/paste-1.png`, `${DAEMON}/a%20b.png`, COVER, "https://cdn.example/x.png", `${DAEMON}/gone.png`]);
    const warn = vi.spyOn(toast, "warning");
    exportMarkdown("the article", "/out/我的 文章(1).md", { "paste-1.png": "paste-1-2.png" });
    await flush();
    await flush();
    expect(mockBridge.callsOf("article_picture_addresses")).toEqual([{ markdown: "the article" }]);
    const folder = "/out/我的 文章(1).assets";
    const writes = mockBridge.callsOf("write_export_picture");
    expect(writes.map((w) => w.name).sort()).toEqual(["a b.png", "paste-1.png", "封面 1.svg"].sort());
    expect(writes.every((w) => w.folder === folder)).toBe(true);
    expect(writes.find((w) => w.name === "paste-1.png")!.data).toBe(PNG);
    expect(writes.find((w) => w.name === "封面 1.svg")!.data).toBe(SVG);
    const link = "我的%20文章%281%29.assets";
    expect(mockBridge.callsOf("replace_article_pictures")).toEqual([
      {
        markdown: "the article",
        replacements: {
          [`${DAEMON}/paste-1.png`]: `${link}/paste-1-2.png`,
          [`${DAEMON}/a%20b.png`]: `${link}/a%20b.png`,
          [COVER]: `${link}/封面%201.svg`,
        },
      },
    ]);
    expect(mockBridge.callsOf("write_text_file_utf8")).toHaveLength(1);
    expect(mockBridge.callsOf("write_text_file_utf8")[0].content).toMatch(/^---\ntitle: 文\n[^]*---\n\nreplaced text$/);
    expect(warn).toHaveBeenCalledWith("1 张图片无法读取，导出文件中保留了原地址");
    expect(screen.getByRole("dialog").textContent).toContain("已写入 我的 文章(1).md");
  });

  test("a picture the application does not write keeps its address and is counted", async () => {
    mockBridge.handle("read_article_picture", () => `data:image/png;base64,${PNG}`);
    application([`${DAEMON}/p.png`]);
    const warn = vi.spyOn(toast, "warning");
    useEditorStore.setState({ ...editorDefaults(), post: { title: "文", content: `![x](${DAEMON}/p.png)`, updatedAt: 5 } });
    mockBridge.handle("plugin:dialog|save", () => "/out/n.md");
    mockBridge.handle("write_text_file_utf8", () => null);
    mockBridge.handle("write_export_picture", () => {
      throw "写入文件失败: Permission denied";
    });
    render(<FileMenu htmlDocument={async () => ""} />);
    fireEvent.click(screen.getByRole("button", { name: "文件", hidden: true }));
    fireEvent.click(screen.getByRole("menuitem", { name: "导出 Markdown", hidden: true }));
    await flush();
    await flush();
    expect(mockBridge.callsOf("write_text_file_utf8")[0].content).toContain(`![x](${DAEMON}/p.png)`);
    expect(mockBridge.callsOf("replace_article_pictures")).toHaveLength(0);
    expect(warn).toHaveBeenCalledWith("1 张图片无法读取，导出文件中保留了原地址");
  });

  test("a text without such pictures is written as it stands", async () => {
    application([]);
    exportMarkdown("# 标题\n\n![d](https://cdn.example/x.png)", "/out/n.md");
    await flush();
    expect(mockBridge.callsOf("write_export_picture")).toHaveLength(0);
    expect(mockBridge.callsOf("read_article_picture")).toHaveLength(0);
    expect(mockBridge.callsOf("replace_article_pictures")).toHaveLength(0);
    expect(mockBridge.callsOf("write_text_file_utf8")[0].content).toContain("![d](https://cdn.example/x.png)");
  });

  test("link segments escape what would end or bend the address", () => {
    expect(linkSegment("a b(1)<2>[3]%#?.png")).toBe("a%20b%281%29%3C2%3E%5B3%5D%25%23%3F.png");
    expect(linkSegment("图　片.png")).toBe("图%E3%80%80片.png");
  });
});

describe("the document converter gets no address of this machine", () => {
  function exportDocument(content: string) {
    useEditorStore.setState({ ...editorDefaults(), post: { title: "文", content, updatedAt: 5 } });
    mockBridge.handle("plugin:dialog|save", () => "/out/n.docx");
    mockBridge.handle("pandoc_output", () => null);
    mockBridge.handle("replace_article_pictures", () => "safe text");
    render(<FileMenu htmlDocument={async () => ""} />);
    fireEvent.click(screen.getByRole("button", { name: "文件", hidden: true }));
    fireEvent.click(screen.getByRole("menuitem", { name: "导出文档", hidden: true }));
  }

  test("readable pictures go as data addresses, the others are emptied; other hosts' stay", async () => {
    machine();
    mockBridge.handle("article_picture_addresses", () => [
      `${DAEMON}/paste-1.png`,
      "/home/u/.ssh/id_rsa",
      "https://cdn.example/x.png",
      "data:image/png;base64,AA",
    ]);
    const warn = vi.spyOn(toast, "warning");
    exportDocument("the article");
    await flush();
    await flush();
    expect(mockBridge.callsOf("read_article_picture").map((c) => c.address)).toEqual([
      `${DAEMON}/paste-1.png`,
      "/home/u/.ssh/id_rsa",
      "https://cdn.example/x.png",
    ]);
    expect(mockBridge.callsOf("replace_article_pictures")).toEqual([
      {
        markdown: "the article",
        replacements: { [`${DAEMON}/paste-1.png`]: `data:image/png;base64,${PNG}`, "/home/u/.ssh/id_rsa": "" },
      },
    ]);
    expect(mockBridge.callsOf("pandoc_output")).toEqual([{ filePath: "/out/n.docx", markdown: "safe text" }]);
    expect(warn).toHaveBeenCalledWith("1 张图片无法读取，未放入导出的文档");
  });

  test("past the pictures' budget the rest are left out, and the user is told", async () => {
    const big = "A".repeat(1024 * 1024);
    mockBridge.handle("read_article_picture", () => `data:image/png;base64,${big}`);
    mockBridge.handle("article_picture_addresses", () => Array.from({ length: 5 }, (_, i) => `${DAEMON}/p${i}.png`));
    const warn = vi.spyOn(toast, "warning");
    mockBridge.handle("replace_article_pictures", () => "safe text");
    // Each picture holds 768 KiB; two fit in 2 MiB.
    const out = await pictureSafeMarkdown("the article", 2 * 1024 * 1024);
    expect(out).toEqual({ markdown: "safe text", unread: 0, overBudget: 3 });
    const { replacements } = mockBridge.callsOf("replace_article_pictures")[0] as { replacements: Record<string, string> };
    expect(Object.values(replacements).map((r) => r.length > 0)).toEqual([true, true, false, false, false]);
    expect(warn).not.toHaveBeenCalled();
  });

  test("the export tells of pictures past the budget in its own words", async () => {
    const warn = vi.spyOn(toast, "warning");
    tellPicturesOverBudget(0);
    expect(warn).not.toHaveBeenCalled();
    tellPicturesOverBudget(3);
    expect(warn).toHaveBeenCalledWith("3 张图片超出导出文档的图片总量上限（256 MB），未放入导出的文档");
  });
});
