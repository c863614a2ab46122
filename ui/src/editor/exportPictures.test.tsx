import { act, fireEvent, render, screen } from "@testing-library/react";
import { vi } from "vitest";
import { mockBridge } from "../bridge";
import { toast } from "../components/ui";
import { buildHtmlDocument } from "./export";
import { keptAsWritten, linkSegment, PICTURE_READS_AT_ONCE } from "./exportPictures";
import { FileMenu } from "./FileMenu";
import { editorDefaults, useEditorStore } from "./store";
import { base64ToBytes } from "./uploads";

const flush = () => act(() => new Promise((r) => setTimeout(r, 0)));

// A 1x1 PNG and a small drawing, as the daemon and the file reader hand them over.
const PNG = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==";
const SVG = btoa('<svg xmlns="http://www.w3.org/2000/svg"/>');
const DAEMON = "http://127.0.0.1:41000/files";

const COVER = `asset://localhost/${encodeURIComponent("/pics/u/.Quorvane/editor-assets/封面 1.svg")}`;

// The application reads two of the daemon's pictures and one local drawing; it refuses the rest.
function machine() {
  mockBridge.handle("read_article_picture", (a) => {
    if (a.address === `${DAEMON}/paste-1.png` || a.address === `${DAEMON}/a%20b.png`) return `data:image/png;base64,${PNG}`;
    if (a.address === COVER) return `data:image/svg+xml;base64,${SVG}`;
    throw "读取文件失败: 图片地址不在可读取的范围内";
  });
}

describe("which addresses the application is asked about", () => {
  test.each([
    [`${DAEMON}/paste-1.png`, false],
    ["http://127.0.0.1:41000/files/../proxy/export?path=/home/u/.bashrc", false],
    ["http://127.0.0.1:36677/a.png", false],
    ["http://localhost:8080/a.png", false],
    ["http://2130706433/a.png", false],
    ["http://cdn.example@127.0.0.1/a.png", false],
    ["http://192.168.1.2/a.png", false],
    ["http://[fd00::1]/a.png", false],
    ["https://172.32.0.1/a.png", true],
    ["asset://localhost/%2Fpics%2Fu%2Fa%20b.png", false],
    ["file:///home/u/.ssh/id_rsa", false],
    ["/home/u/.ssh/id_rsa", false],
    ["https://cdn.example/a.png", true],
    ["data:image/png;base64,AA", true],
    ["a.png", true],
    ["", true],
  ])("%s kept as written: %s", (address, kept) => expect(keptAsWritten(address)).toBe(kept));
});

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

  test("links them relatively from a folder named after the file; other hosts, code and unreadable ones stay", async () => {
    machine();
    const warn = vi.spyOn(toast, "warning");
    const lines = (link: (address: string) => string) => [
      "---",
      "title: 文",
      "---",
      `![a](${link(`${DAEMON}/paste-1.png`)} "标题")`,
      `![a again](<${link(`${DAEMON}/paste-1.png`)}>)`,
      `<img alt="b" src='${link(`${DAEMON}/a%20b.png`)}'>`,
      `![c](${link(COVER)})`,
      `![by reference][logo]`,
      "![d](https://cdn.example/x.png)",
      `![e](${DAEMON}/gone.png)`,
      `[a link](${DAEMON}/paste-1.png)`,
      `例子：\`![x](/etc/hostname)\` 与 \`\`<img src=/etc/passwd>\`\``,
      "",
      "```markdown",
      "![logo](/etc/hostname)",
      "```",
      "",
      "    ![indented](/etc/hostname)",
      "",
      `[logo]: ${link(`${DAEMON}/paste-1.png`)}`,
    ];
    exportMarkdown(lines((a) => a).join("\n"), "/out/我的 文章(1).md", { "paste-1.png": "paste-1-2.png" });
    await flush();
    await flush();
    const folder = "/out/我的 文章(1).assets";
    const writes = mockBridge.callsOf("write_export_picture");
    expect(writes.map((w) => w.name).sort()).toEqual(["a b.png", "paste-1.png", "封面 1.svg"].sort());
    expect(writes.every((w) => w.folder === folder)).toBe(true);
    expect(writes.find((w) => w.name === "paste-1.png")!.data).toBe(PNG);
    expect(writes.find((w) => w.name === "封面 1.svg")!.data).toBe(SVG);
    expect(mockBridge.callsOf("read_article_picture").map((c) => c.address)).not.toContain("/etc/hostname");
    const link = "我的%20文章%281%29.assets";
    const written: Record<string, string> = {
      [`${DAEMON}/paste-1.png`]: `${link}/paste-1-2.png`,
      [`${DAEMON}/a%20b.png`]: `${link}/a%20b.png`,
      [COVER]: `${link}/封面%201.svg`,
    };
    expect(mockBridge.callsOf("write_text_file_utf8")).toEqual([
      { path: "/out/我的 文章(1).md", content: lines((a) => written[a] ?? a).join("\n") },
    ]);
    expect(warn).toHaveBeenCalledWith("1 张图片无法读取，导出文件中保留了原地址");
    expect(screen.getByRole("dialog").textContent).toContain("已写入 我的 文章(1).md");
  });

  test("a picture the application does not write keeps its address and is counted", async () => {
    mockBridge.handle("read_article_picture", () => `data:image/png;base64,${PNG}`);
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
    expect(warn).toHaveBeenCalledWith("1 张图片无法读取，导出文件中保留了原地址");
  });

  test("a text without such pictures is written as it stands", async () => {
    exportMarkdown("# 标题\n\n![d](https://cdn.example/x.png)", "/out/n.md");
    await flush();
    expect(mockBridge.callsOf("write_export_picture")).toHaveLength(0);
    expect(mockBridge.callsOf("read_article_picture")).toHaveLength(0);
    expect(mockBridge.callsOf("write_text_file_utf8")[0].content).toContain("![d](https://cdn.example/x.png)");
  });

  test("link segments escape what would end or bend the address", () => {
    expect(linkSegment("a b(1)<2>[3]%#?.png")).toBe("a%20b%281%29%3C2%3E%5B3%5D%25%23%3F.png");
    expect(linkSegment("图　片.png")).toBe("图%E3%80%80片.png");
  });
});

describe("the document converter gets no address of this machine", () => {
  test("readable pictures go as data addresses, the others are emptied; other hosts and code stay", async () => {
    machine();
    const warn = vi.spyOn(toast, "warning");
    const content = [
      `![a](${DAEMON}/paste-1.png)`,
      "![key](/home/u/.ssh/id_rsa)",
      "![rel](../../.ssh/id_rsa)",
      "<img src=file:///etc/passwd>",
      "![d](https://cdn.example/x.png)",
      "`![x](/etc/hostname)`",
    ].join("\n");
    useEditorStore.setState({ ...editorDefaults(), post: { title: "文", content, updatedAt: 5 } });
    mockBridge.handle("plugin:dialog|save", () => "/out/n.docx");
    mockBridge.handle("pandoc_output", () => null);
    render(<FileMenu htmlDocument={async () => ""} />);
    fireEvent.click(screen.getByRole("button", { name: "文件", hidden: true }));
    fireEvent.click(screen.getByRole("menuitem", { name: "导出文档", hidden: true }));
    await flush();
    await flush();
    expect(mockBridge.callsOf("pandoc_output")).toEqual([
      {
        filePath: "/out/n.docx",
        markdown: [
          `![a](data:image/png;base64,${PNG})`,
          "![key]()",
          "![rel]()",
          '<img src="">',
          "![d](https://cdn.example/x.png)",
          "`![x](/etc/hostname)`",
        ].join("\n"),
      },
    ]);
    expect(mockBridge.callsOf("read_article_picture").map((c) => c.address)).toEqual([
      `${DAEMON}/paste-1.png`,
      "/home/u/.ssh/id_rsa",
      "file:///etc/passwd",
    ]);
    expect(warn).toHaveBeenCalledWith("3 张图片无法读取，未放入导出的文档");
  });
});
