import { vi } from "vitest";
import { newBlockCache, PREVIEW_PRE_RULE, render, renderBlocks, renderUnsafe, type RenderOptions } from "./render";
import { previewBlocks } from "./largeRender";
import { BlockPreview, CHUNK_ATTR } from "./previewBlocks";
import { sanitizeHtml } from "./sanitize";
import { computeTheme, CUSTOM_CSS_TEMPLATE, FONT_OPTIONS, normalizeCodeBlockTheme, parseCustomCss } from "./theme";

function options(over: Partial<RenderOptions> = {}, css = CUSTOM_CSS_TEMPLATE): RenderOptions {
  return {
    theme: computeTheme({ theme: "default", fontSize: "14px", primaryColor: "#009874", customCss: css }),
    fonts: FONT_OPTIONS[0].value,
    size: "14px",
    isUseIndent: false,
    legend: "alt",
    isCiteStatus: false,
    isCountStatus: false,
    ...over,
  };
}

// The HTML as the page's parser writes it back.
function normalized(html: string): string {
  const t = document.createElement("template");
  t.innerHTML = html;
  return t.innerHTML;
}

function dom(md: string, over: Partial<RenderOptions> = {}): HTMLElement {
  const el = document.createElement("div");
  el.innerHTML = render(options(over), md).html;
  return el;
}

describe("theme computation", () => {
  it("scales heading sizes by the font size and sets the primary colour", () => {
    const t = computeTheme({ theme: "default", fontSize: "16px", primaryColor: "#009874", customCss: "" });
    expect(t.block.h1["font-size"]).toBe("19.2px");
    expect(t.block.h3["font-size"]).toBe("17.6px");
    expect(t.base["--md-primary-color"]).toBe("#009874");
    const odd = computeTheme({ theme: "default", fontSize: "big", primaryColor: "#000", customCss: "" });
    expect(odd.block.h1["font-size"]).toBe(`${1.2 * 14}px`);
  });

  it("lays a custom rule over several headings without scaling it", () => {
    const t = computeTheme({
      theme: "default",
      fontSize: "16px",
      primaryColor: "#000",
      customCss: "h1, h2 { color: red; font-size: 20px }",
    });
    for (const h of ["h1", "h2"]) {
      expect(t.block[h].color).toBe("red");
      expect(t.block[h]["font-size"]).toBe("20px");
    }
  });

  it("ignores names outside the theme keys and empty rules after comments", () => {
    const base = computeTheme({ theme: "default", fontSize: "14px", primaryColor: "#000", customCss: "" });
    for (const css of ["li { color: red }", "em { color: red }", "/* note */ p {}", CUSTOM_CSS_TEMPLATE]) {
      expect(computeTheme({ theme: "default", fontSize: "14px", primaryColor: "#000", customCss: css })).toEqual(base);
    }
  });

  it("parses leniently", () => {
    expect(parseCustomCss("a { b; :x; c: d: e; c2 : f } } g { h: i")).toEqual({ a: { c: "d: e", c2: "f" } });
    expect(parseCustomCss("} a { b: c }")).toEqual({});
    expect(parseCustomCss("p { color: red } p { color: blue; margin: 0 }")).toEqual({ p: { color: "blue", margin: "0" } });
  });

  it("grace keeps the default keys and adds its own", () => {
    const g = computeTheme({ theme: "grace", fontSize: "14px", primaryColor: "#000", customCss: "" });
    expect(g.block["markdown-alert"]).toBeDefined();
    expect(g.block.h2.color).toBe("#fff");
    expect(g.block.h1["font-size"]).toBe(`${1.4 * 14}px`);
  });

  it.each([
    ["github-dark.min.css", "github-dark.min.css"],
    ["styles/base/xt256.min.css", "xt256.min.css"],
    ["nothing.css", "1c-light.min.css"],
    ["", "1c-light.min.css"],
    [undefined, "1c-light.min.css"],
  ])("normalises code theme %s", (stored, want) => {
    expect(normalizeCodeBlockTheme(stored)).toBe(want);
  });
});

describe("renderer elements", () => {
  it("links: own address as text, citations numbered per render, article host kept", () => {
    const el = dom("[https://a.com](https://a.com)");
    expect(el.querySelector("section")!.innerHTML).toContain("https://a.com");
    expect(el.querySelector("a, span[style] sup")).toBeNull();

    const cited = dom("[one](https://a.com) [two](https://b.com \"B\")", { isCiteStatus: true });
    expect([...cited.querySelectorAll("sup")].map((s) => s.textContent)).toEqual(["[1]", "[2]"]);
    const h4 = cited.querySelector("h4")!;
    expect(h4.textContent).toBe("引用链接");
    expect(h4.nextElementSibling!.textContent).toBe("[1] one: https://a.com\n[2] B: https://b.com");

    const plain = dom("[one](https://a.com)");
    expect(plain.textContent).not.toContain("https://a.com");
    expect(plain.querySelector("sup")).toBeNull();

    const wx = dom("[read](https://mp.weixin.qq.com/s/x)").querySelector("a")!;
    expect(wx.getAttribute("href")).toBe("https://mp.weixin.qq.com/s/x");
    expect(wx.getAttribute("title")).toBe("read");
  });

  it.each([
    ["alt", "a"],
    ["title-alt", "b"],
    ["alt-title", "a"],
    ["title", "b"],
    ["none", ""],
    ["bogus", ""],
  ])("image caption with legend %s", (legend, want) => {
    const el = dom('![a](x.png "b")', { legend });
    expect(el.querySelector("p")).toBeNull();
    const fig = el.querySelector("figure")!;
    expect(fig.querySelector("img")!.getAttribute("title")).toBe("b");
    expect(fig.querySelector("figcaption")!.textContent).toBe(want);
  });

  it("numbers ordered lists as text from their start", () => {
    const items = [...dom("3. a\n4. b").querySelectorAll("ol > li")].map((li) => li.textContent);
    expect(items).toEqual(["3. a", "4. b"]);
    expect(dom("- x").querySelector("ul > li")!.textContent).toBe("• x");
  });

  it("turns a lower-case alert marker into a styled alert", () => {
    const q = dom("> [!tip]\n> be careful").querySelector("blockquote")!;
    expect(q.className).toBe("markdown-alert markdown-alert-tip");
    const title = q.querySelector("p.markdown-alert-title")!;
    expect(title.textContent).toBe("Tip");
    expect(title.getAttribute("style")).toContain("color: #57ab5a");
    expect(title.querySelector("svg")!.getAttribute("style")).toContain("fill: #57ab5a");
    expect(q.querySelectorAll("p")[1].textContent).toBe("be careful");
    expect(q.textContent).not.toContain("[!");
  });

  it("styles paragraphs inside quotes as quote paragraphs", () => {
    const p = dom("> quoted").querySelector("blockquote p")!;
    expect(p.getAttribute("style")).toContain("margin: 0");
    expect(p.getAttribute("style")).not.toContain("margin: 1.5em 8px");
  });

  it("writes tables with td cells only", () => {
    const el = dom("| a | b |\n|---|---|\n| 1 | 2 |");
    expect(el.querySelector("th")).toBeNull();
    expect([...el.querySelectorAll("thead td")].map((c) => c.textContent)).toEqual(["a", "b"]);
    expect(el.querySelector("table")!.className).toBe("preview-table");
  });

  it("escapes inline code and renders code blocks with the mac sign", () => {
    const raw = renderUnsafe(options(), "``<a href=\"x\">'`b``").html;
    expect(raw).toContain("&lt;a href=&quot;x&quot;&gt;&#39;&#96;b</code>");
    const pre = dom("```js extra\nlet a\t= 1;\nb\n```").querySelector("pre")!;
    expect(pre.className).toBe("hljs code__pre");
    expect(pre.querySelector("span.mac-sign svg ellipse")).not.toBeNull();
    const code = pre.querySelector("code")!;
    expect(code.className).toBe("language-js extra");
    expect(code.querySelector(".hljs-keyword")!.textContent).toBe("let");
    expect(code.querySelectorAll("br").length).toBe(1);
    expect(code.textContent).toBe("let\u00a0a\u00a0\u00a0\u00a0\u00a0=\u00a01;b");
    expect(dom("```mermaid\ngraph TD; A-->B\n```").querySelector("pre.mermaid")!.textContent).toBe("graph TD; A-->B");
  });

  it("typesets math and shows a broken formula as red source", () => {
    const el = dom("inline $x^2$ here\n\n$$\n\\frac{1}{2}\n$$");
    expect(el.querySelector("p > span .katex math semantics annotation")!.textContent).toBe("x^2");
    const display = el.querySelector("section > section")!;
    expect(display.querySelector(".katex-display")).not.toBeNull();
    const bad = dom("$\\frac{1$").querySelector('span[style*="#c00"]')!;
    expect(bad.textContent).toBe("\\frac{1");
  });

  it("drops front matter and prefixes the word count", () => {
    const el = dom("---\ntitle: T\n---\none two three", { isCountStatus: true });
    expect(el.textContent).not.toContain("title");
    expect(el.querySelector("section > blockquote p")!.textContent).toBe("字数 3，阅读大约需 1 分钟");
    expect(dom("", { isCountStatus: true }).querySelector("blockquote")).toBeNull();
    expect(render(options(), "---\n: [\n---\nx").html).toContain("x");
  });

  it("indents paragraphs only when asked, unless the theme sets its own indent", () => {
    expect(dom("p", { isUseIndent: true }).querySelector("p")!.getAttribute("style")).toContain("text-indent: 2em");
    expect(dom("p").querySelector("p")!.getAttribute("style")).not.toContain("text-indent");
    const own = options({ isUseIndent: true }, "p { text-indent: 3em }");
    const el = document.createElement("div");
    el.innerHTML = render(own, "p").html;
    expect(el.querySelector("p")!.getAttribute("style")).toContain("text-indent: 3em");
  });
});

describe("sanitising", () => {
  it.each([
    ["<script>alert(1)</script>", "<script"],
    ['<img src="x" onerror="alert(1)">', "onerror"],
    ['<iframe src="https://e.com"></iframe>', "<iframe"],
    ["[x](javascript:alert(1))", "javascript:"],
    ["![x](javascript:alert(1))", "javascript:"],
    ["![x](  VBScript:msgbox(1))", "vbscript:"],
    ['<a href="vbscript:msgbox(1)">v</a>', "vbscript:"],
    ['<form action="/"><input></form>', "<form"],
    ['<base href="https://e.com/">', "<base"],
    ['<object data="x"></object><embed src="x">', "<embed"],
  ])("drops %s", (md, banned) => {
    expect(render(options(), md).html.toLowerCase()).not.toContain(banned);
  });

  it("keeps the renderer's own styles, SVG and MathML", () => {
    const html = render(options(), "> [!NOTE]\n> n\n\n$x$").html;
    expect(html).toContain("<style>");
    expect(html).toContain("<svg");
    expect(html).toContain("<math");
    expect(html).toContain("--md-primary-color: #009874");
  });

  it("keeps custom CSS from breaking out of the style attribute", () => {
    const el = document.createElement("div");
    el.innerHTML = render(options({}, 'p { color: red" onclick="alert(1) }'), "x").html;
    const p = el.querySelector("p")!;
    expect(p.getAttribute("onclick")).toBeNull();
    expect(p.getAttribute("style")).toContain('color: red" onclick="alert(1)');
  });
});

describe("golden article", () => {
  it("renders every element the same way", async () => {
    const md = [
      "---",
      "title: 示例",
      "---",
      "# 一级",
      "## 二级",
      "### 三级",
      "#### 四级",
      "##### 五级",
      "###### 六级",
      "",
      "正文 **粗体** *强调* ~~删除~~ `code` [链接](https://a.com) https://b.com",
      "第二行",
      "",
      "> 引用",
      "",
      "> [!WARNING]",
      "> 小心",
      "",
      "1. 一",
      "2. 二",
      "",
      "- 甲",
      "- 乙",
      "",
      '![图](https://img.example/p.png "标题")',
      "",
      "| 列 | 值 |",
      "|---|---|",
      "| a | 1 |",
      "",
      "---",
      "",
      "```python",
      "def f():",
      "\treturn 1",
      "```",
      "",
      "```mermaid",
      "graph TD; A-->B",
      "```",
      "",
      "$E=mc^2$",
      "",
      "$$",
      "\\sum_{i=1}^n i",
      "$$",
    ].join("\n");
    const o = options({ isCiteStatus: true, isCountStatus: true, legend: "title-alt" });
    const html = normalized(render(o, md).html);
    await expect(html.replace(/></g, ">\n<")).toMatchFileSnapshot("__golden__/article.html");
    expect(normalized(PREVIEW_PRE_RULE + sanitizeHtml(renderUnsafe(o, md).html))).toBe(html);
    // Plain Markdown keeps the fast path, diagrams' arrows included.
    expect(render(o, md).needsSanitizing).toBe(false);
  });
});

// What skips the sanitiser must come out as the sanitiser would have left it: attribute text that
// holds a comment or markup end is one place where the two used to differ.
describe("output that skips the sanitiser equals the sanitised output", () => {
  const wx = "https://mp.weixin.qq.com/s";
  it.each([
    ["an image's alt text holding -->", "![a-->b](x.png)", ""],
    ["an article link to an address holding -->", `[t](${wx}/a-->b)`, ""],
    ["a fence info string holding -->", "```a-->\nx = 1\n```", ""],
    ['an image title "]>"', '![a](x.png "]>")', ""],
    ["a custom style value holding </style>", "text", "p { color: red</style> }"],
    ["an image address holding -->", "![a](x-->y.png)", ""],
    ["an alt text holding --!>", "![a--!>b](x.png)", ""],
    ["a title holding </title", '![a](x.png "</title>")', ""],
    ["an alert title colour holding ]>", "> [!NOTE]\n> n", "blockquote_title_note { color: red]> }"],
    ["a link title holding -->", `[t](${wx} "x-->y")`, ""],
    ["a code block holding --> as text", "```mermaid\ngraph TD; A-->B\n```\n\n`a-->b` a-->b ]>", ""],
    ["an alt text with blanks at its ends", "![ a ](x.png)", ""],
    ["formulas holding --> and <", "$a-->b$ and $$c<d$$", ""],
  ])("%s", (_, md, css) => {
    const o = options({}, css || CUSTOM_CSS_TEMPLATE);
    expect(normalized(render(o, md).html)).toBe(normalized(PREVIEW_PRE_RULE + sanitizeHtml(renderUnsafe(o, md).html)));
  });
});

describe("long articles in blocks", () => {
  const article = (para: string, defTarget: string) =>
    [
      "# 标题",
      "",
      para,
      "",
      "见[文档][d]与`代码`。",
      "",
      "- 一\n- 二",
      "",
      "<span style=\"color: red\">原样</span>",
      "",
      `[d]: ${defTarget}`,
      "",
      ...Array.from({ length: 300 }, (_, i) => `第 ${i} 段，含 **粗体** 与 $x^${i}$。\n`),
    ].join("\n");

  it("a rendering that reuses the last one's blocks equals a fresh one, also when a link definition changed", () => {
    const cache = newBlockCache();
    renderBlocks(options(), article("第一版", "https://mp.weixin.qq.com/a"), cache);
    for (const next of [article("第二版", "https://mp.weixin.qq.com/a"), article("第二版", "https://mp.weixin.qq.com/b")]) {
      const reused = renderBlocks(options(), next, cache);
      const fresh = renderBlocks(options(), next);
      expect(reused.blocks).toEqual(fresh.blocks);
      expect(reused.unsafe).toEqual(fresh.unsafe);
      expect(reused.open + reused.blocks.join("") + reused.close).toBe(renderUnsafe(options(), next).html);
    }
  });

  it("the preview built and mended in chunks reads as the whole text would, and the raw HTML is sanitised", async () => {
    const el = document.createElement("div");
    const preview = new BlockPreview(el);
    const show = async (md: string) => {
      const r = renderBlocks(options(), md);
      const b = await previewBlocks(r, md, "", () => false);
      expect(await preview.show(b!)).toBe(true);
      return b!;
    };
    await show(article("第一版", "https://mp.weixin.qq.com/a"));
    const b = await show(article("第二版", "https://mp.weixin.qq.com/b"));
    const copy = el.cloneNode(true) as HTMLElement;
    for (const c of Array.from(copy.querySelectorAll(`[${CHUNK_ATTR}]`))) c.replaceWith(...Array.from(c.childNodes));
    expect(copy.innerHTML).toBe(normalized(render(options(), b.source).html));
    expect(copy.innerHTML).toContain("第二版");
    expect(copy.innerHTML).not.toContain("第一版");
  });

  // A stand-in for the page's observer: the test says which chunks came near the part in view.
  class FakeObserver {
    static last: FakeObserver;
    readonly watched = new Set<Element>();
    constructor(private readonly cb: IntersectionObserverCallback) {
      FakeObserver.last = this;
    }
    observe(el: Element) {
      this.watched.add(el);
    }
    unobserve(el: Element) {
      this.watched.delete(el);
    }
    disconnect() {
      this.watched.clear();
    }
    report(els: Element[], near: boolean, height = 0) {
      const rect = { height, bottom: 1e6 } as DOMRectReadOnly;
      const entries = els.map((target) => ({ target, isIntersecting: near, boundingClientRect: rect }));
      this.cb(entries as unknown as IntersectionObserverEntry[], this as unknown as IntersectionObserver);
    }
  }

  it("holds the HTML only of the chunks near the part in view, and reads as the whole text once all came near", async () => {
    vi.stubGlobal("IntersectionObserver", FakeObserver);
    try {
      const el = document.createElement("div");
      document.body.replaceChildren(el);
      const filled: Element[] = [];
      const preview = new BlockPreview(el, (c) => filled.push(c));
      const show = async (md: string) => {
        const b = await previewBlocks(renderBlocks(options(), md), md, "", () => false);
        expect(await preview.show(b!)).toBe(true);
      };
      const chunks = () => Array.from(el.querySelectorAll<HTMLElement>(`[${CHUNK_ATTR}]`));
      await show(article("第一版", "https://mp.weixin.qq.com/a"));
      const first = chunks();
      expect(first.length).toBeGreaterThan(3);
      expect(first.every((c) => c.childNodes.length === 0 && parseFloat(c.style.height) > 0)).toBe(true);
      expect([...FakeObserver.last.watched]).toEqual(first);

      FakeObserver.last.report(first.slice(0, 2), true);
      expect(filled).toEqual(first.slice(0, 2));
      expect(first[0].textContent).toContain("第一版");
      expect(first[0].style.height).toBe("");
      expect(first.slice(2).every((c) => c.childNodes.length === 0)).toBe(true);
      // Gone out of reach: emptied, as tall as it was.
      FakeObserver.last.report([first[1]], false, 321);
      expect(first[1].childNodes.length).toBe(0);
      expect(first[1].style.height).toBe("321px");

      // An edit in the first chunk: the others stay as they were, the changed one waits to come near.
      const md = article("第二版", "https://mp.weixin.qq.com/a");
      await show(md);
      const second = chunks();
      expect(second.slice(1)).toEqual(first.slice(1));
      expect(second[0]).not.toBe(first[0]);
      expect(second[0].childNodes.length).toBe(0);
      expect(FakeObserver.last.watched.has(first[0])).toBe(false);

      FakeObserver.last.report(second, true);
      const copy = el.cloneNode(true) as HTMLElement;
      for (const c of Array.from(copy.querySelectorAll(`[${CHUNK_ATTR}]`))) c.replaceWith(...Array.from(c.childNodes));
      expect(copy.innerHTML).toBe(normalized(render(options(), md).html));
    } finally {
      vi.unstubAllGlobals();
    }
  });
});
