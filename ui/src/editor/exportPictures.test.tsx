import { act, fireEvent, render, screen } from "@testing-library/react";
import { vi } from "vitest";
import { mockBridge } from "../bridge";
import { toast } from "../components/ui";
import { rememberDaemonPort } from "../stores/daemonPort";
import { buildHtmlDocument } from "./export";
import { linkSegment, PICTURE_READS_AT_ONCE, pictureSource } from "./exportPictures";
import { FileMenu } from "./FileMenu";
import { editorDefaults, useEditorStore } from "./store";
import { base64ToBytes } from "./uploads";

const flush = () => act(() => new Promise((r) => setTimeout(r, 0)));

// A 1x1 PNG and a small drawing, as the daemon and the file reader hand them over.
const PNG = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==";
const SVG = btoa('<svg xmlns="http://www.w3.org/2000/svg"/>');
const DAEMON = "http://127.0.0.1:41000/files";

// The daemon serves two pictures; the file reader knows one file and types it as the real command
// does (JPEG for a drawing).
function machine() {
  mockBridge.handle("read_daemon_file_base64", (a) => {
    if (a.path === "/files/paste-1.png" || a.path === "/files/a%20b.png?v=2") return `data:image/png;base64,${PNG}`;
    throw "读取文件失败: HTTP 404 Not Found";
  });
  mockBridge.handle("read_file_base64", (a) => {
    if (a.path === "/pics/u/.Quorvane/editor-assets/封面 1.svg") return `data:image/jpeg;base64,${SVG}`;
    throw "读取文件失败: No such file or directory";
  });
}

describe("where a picture's bytes come from", () => {
  test.each([
    [`${DAEMON}/paste-1.png`, { daemonPath: "/files/paste-1.png" }],
    [`${DAEMON}/a.png?v=2#top`, { daemonPath: "/files/a.png?v=2" }],
    ["asset://localhost/%2Fpics%2Fu%2Fa%20b.png", { file: "/pics/u/a b.png" }],
    ["http://asset.localhost/%2Fpics%2Fu%2Fa.png", { file: "/pics/u/a.png" }],
    ["file:///pics/u/%E5%9B%BE.png", { file: "/pics/u/图.png" }],
    ["/pics/u/a.png", { file: "/pics/u/a.png" }],
    ["http://127.0.0.1:36677/a.png", null],
    ["http://127.0.0.1:8080/img/a.png", null],
    ["https://cdn.example/a.png", null],
    ["//cdn.example/a.png", null],
    ["data:image/png;base64,AA", null],
    ["a.png", null],
    ["asset://localhost/%E0%A4", null],
  ])("%s", (address, source) => expect(pictureSource(address)).toEqual(source));

  test("a daemon port of an earlier run counts whatever the path", () => {
    rememberDaemonPort(41000);
    expect(pictureSource("http://127.0.0.1:41000/pix/9.png")).toEqual({ daemonPath: "/pix/9.png" });
  });
});

describe("the HTML export embeds its pictures", () => {
  test("readable pictures become data addresses, each read once; other hosts and unreadable ones stay", async () => {
    machine();
    const warn = vi.spyOn(toast, "warning");
    const preview = document.createElement("div");
    preview.innerHTML = [
      `<img src="${DAEMON}/paste-1.png" alt="a">`,
      `<img src="${DAEMON}/paste-1.png" alt="again">`,
      `<img src="asset://localhost/${encodeURIComponent("/pics/u/.Quorvane/editor-assets/封面 1.svg")}">`,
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
    expect(mockBridge.callsOf("read_daemon_file_base64")).toEqual([{ path: "/files/paste-1.png" }, { path: "/files/gone.png" }]);
    // The preview itself keeps its addresses.
    expect(preview.querySelector("img")!.getAttribute("src")).toBe(`${DAEMON}/paste-1.png`);
    expect(warn).toHaveBeenCalledWith("1 张图片无法读取，导出文件中保留了原地址");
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
    mockBridge.handle("read_daemon_file_base64", async () => {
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
    expect(mockBridge.callsOf("read_daemon_file_base64")).toHaveLength(200);
    expect(doc).not.toContain("127.0.0.1");
    expect(most).toBeLessThanOrEqual(PICTURE_READS_AT_ONCE);
  });
});

describe("the Markdown export writes its pictures beside the file", () => {
  function exportMarkdown(content: string, path: string) {
    useEditorStore.setState({ ...editorDefaults(), post: { title: "文", content, updatedAt: 5 } });
    mockBridge.handle("plugin:dialog|save", () => path);
    mockBridge.handle("write_text_file_utf8", () => null);
    mockBridge.handle("write_file_base64", () => null);
    render(<FileMenu htmlDocument={async () => ""} />);
    fireEvent.click(screen.getByRole("button", { name: "文件", hidden: true }));
    fireEvent.click(screen.getByRole("menuitem", { name: "导出 Markdown", hidden: true }));
  }

  test("links them relatively from a folder named after the file; other hosts and unreadable ones stay", async () => {
    machine();
    const warn = vi.spyOn(toast, "warning");
    const content = [
      "---",
      "title: 文",
      "---",
      `![a](${DAEMON}/paste-1.png "标题")`,
      `![a again](<${DAEMON}/paste-1.png>)`,
      `<img alt="b" src='${DAEMON}/a%20b.png?v=2'>`,
      `![c](asset://localhost/${encodeURIComponent("/pics/u/.Quorvane/editor-assets/封面 1.svg")})`,
      "![d](https://cdn.example/x.png)",
      `![e](${DAEMON}/gone.png)`,
      `[a link](${DAEMON}/paste-1.png)`,
    ].join("\n");
    exportMarkdown(content, "/out/我的 文章(1).md");
    await flush();
    await flush();
    const folder = "/out/我的 文章(1).assets";
    const writes = mockBridge.callsOf("write_file_base64");
    expect(writes.map((w) => w.path).sort()).toEqual([`${folder}/a b.png`, `${folder}/paste-1.png`, `${folder}/封面 1.svg`].sort());
    expect(writes.find((w) => w.path === `${folder}/paste-1.png`)!.data).toBe(PNG);
    expect(writes.find((w) => w.path === `${folder}/封面 1.svg`)!.data).toBe(SVG);
    const link = "我的%20文章%281%29.assets";
    expect(mockBridge.callsOf("write_text_file_utf8")).toEqual([
      {
        path: "/out/我的 文章(1).md",
        content: [
          "---",
          "title: 文",
          "---",
          `![a](${link}/paste-1.png "标题")`,
          `![a again](<${link}/paste-1.png>)`,
          `<img alt="b" src='${link}/a%20b.png'>`,
          `![c](${link}/封面%201.svg)`,
          "![d](https://cdn.example/x.png)",
          `![e](${DAEMON}/gone.png)`,
          `[a link](${DAEMON}/paste-1.png)`,
        ].join("\n"),
      },
    ]);
    expect(warn).toHaveBeenCalledWith("1 张图片无法读取，导出文件中保留了原地址");
    expect(screen.getByRole("dialog").textContent).toContain("已写入 我的 文章(1).md");
  });

  test("two pictures of one name get two files; without pictures no folder is written", async () => {
    mockBridge.handle("read_daemon_file_base64", () => `data:image/png;base64,${PNG}`);
    exportMarkdown(`![x](${DAEMON}/a/p.png)\n![y](${DAEMON}/b/P.png)`, "/out/n.md");
    await flush();
    await flush();
    expect(mockBridge.callsOf("write_file_base64").map((w) => w.path)).toEqual(["/out/n.assets/p.png", "/out/n.assets/P-2.png"]);
    expect(mockBridge.callsOf("write_text_file_utf8")[0].content).toContain("![x](n.assets/p.png)\n![y](n.assets/P-2.png)");
  });

  test("a text without such pictures is written as it stands", async () => {
    exportMarkdown("# 标题\n\n![d](https://cdn.example/x.png)", "/out/n.md");
    await flush();
    expect(mockBridge.callsOf("write_file_base64")).toHaveLength(0);
    expect(mockBridge.callsOf("write_text_file_utf8")[0].content).toContain("![d](https://cdn.example/x.png)");
  });

  test("link segments escape what would end or bend the address", () => {
    expect(linkSegment("a b(1)<2>[3]%#?.png")).toBe("a%20b%281%29%3C2%3E%5B3%5D%25%23%3F.png");
    expect(linkSegment("图　片.png")).toBe("图%E3%80%80片.png");
  });
});
