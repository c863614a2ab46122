import { EditorState } from "@codemirror/state";
import { EditorView } from "@codemirror/view";
import { vi } from "vitest";
import { mockBridge } from "../bridge";
import { editorDefaults, useEditorStore } from "./store";
import {
  AI_UPLOAD_FAILED_MARKDOWN,
  PASTE_LIMIT_BYTES,
  TOO_LARGE_MARKDOWN,
  aiInsertion,
  aiMimeExtension,
  base64ToBytes,
  bytesToBase64,
  fileStem,
  htmlNeedsConfirm,
  insertAiImage,
  mimeExtension,
  newPlaceholderId,
  pasteImages,
  rewriteLoopbackPort,
  rewriteStoredImagePorts,
  uploadFailureText,
  type PastedImage,
} from "./uploads";

function viewOf(doc: string, cursor = doc.length): EditorView {
  return new EditorView({ state: EditorState.create({ doc, selection: { anchor: cursor } }) });
}

function image(name: string, type: string, size: number): PastedImage {
  return { name, type, size, bytes: async () => new Uint8Array([1, 2, 3]) };
}

const PLACEHOLDER = /!\[上传中…\]\(uploading:[^)]+\)/g;

describe("upload failure texts", () => {
  test.each([
    ["connect ECONNREFUSED 127.0.0.1:36677", "图片上传失败：请启动 PicGo 并开启 Server"],
    ["PicGo server not reachable", "图片上传失败：请启动 PicGo 并开启 Server"],
    ["HTTP 401 Unauthorized", "图片上传失败：图床凭据无效，请检查设置"],
    ["invalid Access Key", "图片上传失败：图床凭据无效，请检查设置"],
    ["403 Forbidden", "图片上传失败：当前凭据没有写入权限"],
    ["bucket is 私有", "图片上传失败：请确认仓库或存储桶可公开读取"],
    ["request Timeout", "图片上传失败：网络连接异常，请稍后重试"],
    // The table is read top down: credentials come before network trouble.
    ["network said 401", "图片上传失败：图床凭据无效，请检查设置"],
    ["磁盘已满", "图片保存失败：磁盘已满"],
    ["", "图片保存失败，请稍后重试"],
  ])("%j -> %s", (raw, shown) => {
    expect(uploadFailureText(raw)).toBe(shown);
  });

  test("an Error is read by its message", () => {
    expect(uploadFailureText(new Error("permission denied"))).toBe("图片上传失败：当前凭据没有写入权限");
  });
});

describe("upload helpers", () => {
  test.each([
    ["image/png", "png"],
    ["image/jpeg", "jpg"],
    ["image/jpg", "jpg"],
    ["image/svg+xml", "svg"],
    ["image/bmp", "png"],
    ["IMAGE/JPEG", "png"],
  ])("pasted %s is sent as %s", (type, ext) => expect(mimeExtension(type)).toBe(ext));

  test("generated image types are lower-cased and lose their parameters", () => {
    expect(aiMimeExtension("IMAGE/JPEG; q=1")).toBe("jpg");
    expect(aiMimeExtension("image/webp")).toBe("webp");
  });

  test("base64 across slice boundaries matches a one-shot encoding", () => {
    const bytes = new Uint8Array(70000).map((_, i) => (i * 31) % 256);
    const b64 = bytesToBase64(bytes);
    let binary = "";
    for (const b of bytes) binary += String.fromCharCode(b);
    expect(b64).toBe(btoa(binary));
    expect(base64ToBytes(b64)).toEqual(bytes);
  });

  test("placeholder ids: a UUID, a time-based id without one, and the ai- prefix", () => {
    expect(newPlaceholderId()).toMatch(/^[0-9a-f-]{36}$/);
    expect(newPlaceholderId(true)).toMatch(/^ai-[0-9a-f-]{36}$/);
    vi.stubGlobal("crypto", {});
    try {
      expect(newPlaceholderId()).toMatch(/^[0-9a-z]+-[0-9a-z]{8}$/);
    } finally {
      vi.unstubAllGlobals();
    }
  });

  test.each([
    ["/a/b/photo.final.png", "photo.final"],
    ["C:\\pics\\cat.jpg", "cat"],
    ["/x/.hidden", ".hidden"],
    ["noext", "noext"],
  ])("file stem of %s is %s", (path, stem) => expect(fileStem(path)).toBe(stem));

  test("HTML over 5 MiB of UTF-8 asks first; multi-byte characters count by their bytes", () => {
    expect(htmlNeedsConfirm("a".repeat(5 * 1024 * 1024))).toBe(false);
    expect(htmlNeedsConfirm("a".repeat(5 * 1024 * 1024 + 1))).toBe(true);
    expect(htmlNeedsConfirm("字".repeat(1747627))).toBe(true);
  });
});

describe("pasting images", () => {
  test("two images become two placeholders at the selection, each replaced by its address", async () => {
    let n = 0;
    const release: (() => void)[] = [];
    mockBridge.handle("upload_image_bytes_to_daemon", () => {
      const url = `http://img/${++n}`;
      return new Promise((r) => release.push(() => r(url)));
    });
    const view = viewOf("前后", 1);
    const done = pasteImages(view, [image("a.png", "image/png", 3), image("", "image/bmp", 3)]);
    const doc = view.state.doc.toString();
    expect(doc.match(PLACEHOLDER)).toHaveLength(2);
    expect(doc).toMatch(/^前!\[上传中…\]\(uploading:[^)]+\)\n!\[上传中…\]\(uploading:[^)]+\)后$/);
    expect(view.state.selection.main.head).toBe(doc.length - 1);
    await vi.waitFor(() => expect(release).toHaveLength(2));
    release[1]();
    release[0]();
    await done;
    expect(view.state.doc.toString()).toBe("前![a](http://img/1)\n![图片](http://img/2)后");
    expect(mockBridge.callsOf("upload_image_bytes_to_daemon").map((a) => a.ext)).toEqual(["png", "png"]);
    expect(mockBridge.callsOf("upload_image_bytes_to_daemon")[0].data).toBe("AQID");
  });

  test("the 10 MiB limit: one byte over sends nothing, exactly the limit uploads", async () => {
    mockBridge.handle("upload_image_bytes_to_daemon", () => "http://img/ok");
    const view = viewOf("");
    await pasteImages(view, [image("big.png", "image/png", PASTE_LIMIT_BYTES + 1), image("ok.png", "image/png", PASTE_LIMIT_BYTES)]);
    expect(view.state.doc.toString()).toBe(`${TOO_LARGE_MARKDOWN}\n![ok](http://img/ok)`);
    expect(mockBridge.callsOf("upload_image_bytes_to_daemon")).toHaveLength(1);
  });

  test("a failure becomes an image with the mapped text and no address; an empty result fails", async () => {
    const log = vi.spyOn(console, "error").mockImplementation(() => undefined);
    mockBridge.handle("upload_image_bytes_to_daemon", (a) => {
      if (a.ext === "gif") return "";
      throw "上传失败: PicGo 未响应";
    });
    const view = viewOf("");
    await pasteImages(view, [image("a.png", "image/png", 1), image("b.gif", "image/gif", 1)]);
    expect(view.state.doc.toString()).toBe(
      "![图片上传失败：请启动 PicGo 并开启 Server]()\n![图片保存失败：图片上传未返回有效地址]()",
    );
    expect(log).toHaveBeenCalledWith("粘贴图片失败", expect.anything());
  });

  test("a placeholder removed by the user drops its result", async () => {
    let finish!: (v: string) => void;
    mockBridge.handle("upload_image_bytes_to_daemon", () => new Promise((r) => (finish = r)));
    const view = viewOf("x");
    const done = pasteImages(view, [image("a.png", "image/png", 1)]);
    view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: "gone" } });
    await vi.waitFor(() => expect(finish).toBeDefined());
    finish("http://img/late");
    await done;
    expect(view.state.doc.toString()).toBe("gone");
  });
});

describe("generated images in the text", () => {
  test.each([
    // cursor line, what follows it, and where the image lands
    ["a|\nb", "a\n\n@\n\n\nb"],
    ["a|\n\nb", "a\n\n@\n\nb"],
    ["a\nlast|", "a\nlast\n\n@"],
  ])("%j", (marked, expected) => {
    const cursor = marked.indexOf("|");
    const doc = marked.replace("|", "");
    const { at, insert } = aiInsertion(doc, cursor, "@");
    expect(doc.slice(0, at) + insert + doc.slice(at)).toBe(expected);
  });

  test("inserts an ai- placeholder, then the address with the alt text", async () => {
    let finish!: (v: string) => void;
    mockBridge.handle("upload_image_bytes_to_daemon", () => new Promise((r) => (finish = r)));
    const view = viewOf("段落", 1);
    const done = insertAiImage(view, new Uint8Array([9]), "", "webp");
    expect(view.state.doc.toString()).toMatch(/^段落\n\n!\[上传中…\]\(uploading:ai-[^)]+\)$/);
    await vi.waitFor(() => expect(finish).toBeDefined());
    finish("http://img/ai");
    await done;
    expect(view.state.doc.toString()).toBe("段落\n\n![AI 生成插图](http://img/ai)");
    expect(mockBridge.callsOf("upload_image_bytes_to_daemon")[0].ext).toBe("webp");
  });

  test("a failed upload leaves the failure mark and rejects", async () => {
    mockBridge.handle("upload_image_bytes_to_daemon", () => {
      throw "boom";
    });
    const view = viewOf("p");
    await expect(insertAiImage(view, new Uint8Array([1]), "x", "png")).rejects.toBe("boom");
    expect(view.state.doc.toString()).toBe(`p\n\n${AI_UPLOAD_FAILED_MARKDOWN}`);
  });
});

describe("loopback port rewrite", () => {
  test("the daemon's image addresses move to the current port; links, other local servers and other hosts stay", () => {
    const text = [
      "![a](http://127.0.0.1:1111/files/a.png)",
      '<IMG alt="x" src="http://127.0.0.1:2222/files/b.png">',
      "<img src='http://127.0.0.1:3333/files/c.png'/>",
      "[link](http://127.0.0.1:1111/files/page)",
      "![o](http://example.com:1111/files/x.png)",
      "![picgo](http://127.0.0.1:36677/a.png) ![local](<http://127.0.0.1:8080/b.png>)",
      '<img src="http://127.0.0.1:36677/c.png">',
    ].join("\n");
    expect(rewriteLoopbackPort(text, 9000)).toBe(
      [
        "![a](http://127.0.0.1:9000/files/a.png)",
        '<IMG alt="x" src="http://127.0.0.1:9000/files/b.png">',
        "<img src='http://127.0.0.1:9000/files/c.png'/>",
        "[link](http://127.0.0.1:1111/files/page)",
        "![o](http://example.com:1111/files/x.png)",
        "![picgo](http://127.0.0.1:36677/a.png) ![local](<http://127.0.0.1:8080/b.png>)",
        '<img src="http://127.0.0.1:36677/c.png">',
      ].join("\n"),
    );
  });

  test("the store's post and new-article draft follow the daemon's port; no status call without such an address", async () => {
    mockBridge.handle("get_server_status", () => ({ logged_in: true, port: 4321 }));
    useEditorStore.setState({ ...editorDefaults(), post: { title: "t", content: "plain", updatedAt: 1 } });
    await rewriteStoredImagePorts();
    expect(mockBridge.callsOf("get_server_status")).toHaveLength(0);

    useEditorStore.setState({
      post: { title: "t", content: "![a](http://127.0.0.1:1/files/a.png)", updatedAt: 1 },
      newArticleDraft: { title: "d", content: "![b](http://127.0.0.1:2/files/b.png)", updatedAt: 1 },
    });
    await rewriteStoredImagePorts();
    const s = useEditorStore.getState();
    expect(s.post.content).toBe("![a](http://127.0.0.1:4321/files/a.png)");
    expect(s.newArticleDraft!.content).toBe("![b](http://127.0.0.1:4321/files/b.png)");
  });

  test("a failing status call leaves the texts alone", async () => {
    mockBridge.handle("get_server_status", () => {
      throw "down";
    });
    useEditorStore.setState({ ...editorDefaults(), post: { title: "t", content: "![a](http://127.0.0.1:1/files/a.png)", updatedAt: 1 } });
    await rewriteStoredImagePorts();
    expect(useEditorStore.getState().post.content).toBe("![a](http://127.0.0.1:1/files/a.png)");
  });
});

