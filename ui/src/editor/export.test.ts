import { buildArticleHtml, buildHtmlDocument, escapeSheet, parseCustomRules } from "./export";
import { defaultExportName, withFrontMatter, yamlTitle } from "./frontMatter";
import { rewriteLoopbackPort } from "./uploads";
import { render } from "./render";
import { computeTheme, FONT_OPTIONS } from "./theme";

function preview(html: string): HTMLElement {
  const el = document.createElement("div");
  el.setAttribute("data-editor-preview", "true");
  el.innerHTML = html;
  document.body.replaceChildren(el);
  return el;
}

function article(html: string, customCss = "", primaryColor = "#009874"): HTMLElement {
  const out = document.createElement("div");
  out.innerHTML = buildArticleHtml({ preview: preview(html), output: "", customCss, primaryColor });
  return out;
}

describe("article HTML with inlined styles", () => {
  it("returns the rendered HTML unchanged without a preview element", () => {
    expect(buildArticleHtml({ preview: null, output: "<p>raw</p>", customCss: "p{color:red}", primaryColor: "#000" })).toBe(
      "<p>raw</p>",
    );
  });

  it("inlines the preview's style elements, keeps !important and writes pseudo-element content out", () => {
    const out = article(
      '<style>.preview-wrapper h2 { color: blue !important } .preview-wrapper p::before { content: "»" }</style><h2>T</h2><p>x</p>',
    );
    expect(out.querySelector("style")).toBeNull();
    expect(out.querySelector("h2")!.getAttribute("style")).toContain("color: blue !important");
    expect(out.querySelector("p:not([style*='font-size: 0'])")!.textContent).toBe("»x");
  });

  it("maps custom CSS names to elements and appends after the existing style", () => {
    const out = article(
      '<section style="color: #333;"><p>a <code>c</code></p><pre class="code__pre"><code>x</code></pre><img src="i.png"><a href="h">w</a></section>',
      "/* c */ container { padding: 1px } image { border: 1px solid red } codespan { color: red } wx_link { color: green } code_pre { margin: 2px }",
    );
    // The container rule styles the preview element, whose inner HTML alone is kept.
    expect(out.querySelector("section")!.getAttribute("style")).toBe("color: #333;");
    expect(out.querySelector("img")!.getAttribute("style")).toContain("border: 1px solid red");
    expect(out.querySelector("p code")!.getAttribute("style")).toContain("color: red");
    expect(out.querySelector("a")!.getAttribute("style")).toContain("color: green");
    expect(out.querySelector("pre")!.getAttribute("style")).toContain("margin: 2px");
  });

  it("moves nested lists after their item and writes variables and offsets as plain values", () => {
    const out = article(
      '<ul><li>a<ul><li>b</li></ul></li></ul><p style="--md-primary-color: #009874; color: var(--md-primary-color); background: var(--blockquote-background)">p</p><span style="top: -1.5em; margin-top: 2em">k</span>',
    );
    const outer = out.querySelector("ul")!;
    expect(outer.children.length).toBe(2);
    expect(outer.children[1].tagName).toBe("UL");
    expect(outer.querySelector("li")!.textContent).toBe("a");
    const p = Array.from(out.querySelectorAll("p")).find((e) => e.textContent === "p")!;
    expect(p.getAttribute("style")).not.toContain("--md-primary-color");
    expect(p.getAttribute("style")).toContain("color: #009874");
    expect(p.getAttribute("style")).toContain("#f7f7f7");
    const span = out.querySelector("span")!.getAttribute("style")!;
    expect(span).toContain("transform: translateY(-1.5em)");
    expect(span).toContain("margin-top: 2em");
  });

  it("moves two nested lists of one item out in their own order", () => {
    const out = article("<ul><li>a<ul><li>b</li></ul><ol><li>c</li></ol></li></ul>");
    const outer = out.querySelector("ul")!;
    expect(Array.from(outer.children, (e) => `${e.tagName}:${e.textContent}`)).toEqual(["LI:a", "UL:b", "OL:c"]);
  });

  it("rewrites offsets in style attributes only, never in the text", () => {
    const out = article('<p style="top: 1em">Set top: 3em and  top:2em in prose.</p><code>.a { top: 1em }</code>');
    const p = Array.from(out.querySelectorAll("p")).find((e) => e.textContent!.startsWith("Set"))!;
    expect(p.textContent).toBe("Set top: 3em and  top:2em in prose.");
    expect(p.getAttribute("style")).toBe("transform: translateY(1em)");
    expect(out.querySelector("code")!.textContent).toBe(".a { top: 1em }");
  });

  it("puts image sizes into the style and frames the content with invisible paragraphs", () => {
    const out = article('<p>x</p><img src="a.png" width="120" height="80">');
    const img = out.querySelector("img")!;
    expect(img.hasAttribute("width")).toBe(false);
    expect(img.getAttribute("style")).toContain("width: 120px");
    expect(img.getAttribute("style")).toContain("height: 80px");
    const kids = Array.from(out.children);
    for (const edge of [kids[0], kids[kids.length - 1]]) {
      expect(edge.tagName).toBe("P");
      expect(edge.textContent).toBe("\u00a0");
      expect(edge.getAttribute("style")).toContain("font-size: 0");
    }
  });

  it("unwraps diagram labels", () => {
    const out = article(
      '<div class="g"><div xmlns="http://www.w3.org/1999/xhtml" style="display: table"><span class="nodeLabel"><p>节点</p></span></div></div>',
    );
    const g = out.querySelector(".g")!;
    expect(g.children.length).toBe(1);
    const section = g.querySelector(":scope > section")!;
    expect(section.getAttribute("xmlns")).toBe("http://www.w3.org/1999/xhtml");
    expect(section.innerHTML).toBe('<span class="nodeLabel">节点</span>');
  });

  it("carries the renderer's inline styles and the chosen colour through a full article", () => {
    const theme = computeTheme({ theme: "default", fontSize: "14px", primaryColor: "#009874", customCss: "" });
    const { html } = render(
      { theme, fonts: FONT_OPTIONS[0].value, size: "14px", isUseIndent: false, legend: "alt", isCiteStatus: false, isCountStatus: false },
      "# 标题\n\n正文 **粗**\n\n![图](http://127.0.0.1:9/a.png)\n\n- a\n  - b\n",
    );
    const out = article(html);
    expect(out.innerHTML).toContain("#009874");
    expect(out.innerHTML).not.toContain("var(--md-primary-color)");
    expect(out.querySelector("h1")!.getAttribute("style")).toContain("text-align: center");
    expect(out.querySelector("img")!.getAttribute("src")).toBe("http://127.0.0.1:9/a.png");
  });
});

describe("HTML document export", () => {
  it("writes a whole document with an escaped title and sheets that cannot close their element", async () => {
    const css = "p { color: red } /* </style><script>x()</script> */";
    const doc = await buildHtmlDocument({
      preview: preview('<p style="color: var(--md-primary-color); --md-primary-color: #1;">x</p>'),
      output: "",
      customCss: css,
      primaryColor: "#009874",
      title: "a<b>&c",
      codeBlockTheme: "github.min.css",
    });
    expect(doc.startsWith("<!doctype html>")).toBe(true);
    expect(doc).toContain('<html lang="zh-CN">');
    expect(doc).toContain("<title>a&lt;b&gt;&amp;c</title>");
    expect(doc.match(/<style>/g)!.length).toBe(1);
    expect(doc).not.toContain("</style><script>");
    expect(doc).toContain("\\3c /style>");
    expect(doc).toContain(".hljs");
    expect(doc).toContain('<div class="qvd-export preview-wrapper"><p style="color: #009874; color: red;">x</p></div>');
    expect(doc).toContain("padding:24px 0");
    expect(doc).toContain("width:min(780px, 92vw)");
  });

  it("falls back to the rendered HTML and a default title", async () => {
    const doc = await buildHtmlDocument({
      preview: null,
      output: "<p>raw</p>",
      customCss: "",
      primaryColor: "#000",
      title: "",
      codeBlockTheme: "none.css",
    });
    expect(doc).toContain("<title>导出文档</title>");
    expect(doc).toContain("<p>raw</p>");
  });

  it("reads rules leniently and escapes every <", () => {
    expect(parseCustomRules("/* x */ h1, h2 { color: red } p {} a { b: c; }")).toEqual([
      { selectors: ["h1", "h2"], declarations: "color: red;" },
      { selectors: ["a"], declarations: "b: c;" },
    ]);
    expect(escapeSheet("a<b<")).toBe("a\\3c b\\3c ");
  });
});

describe("front matter", () => {
  const day = new Date("2026-03-04T23:30:00Z");
  it("keeps content that has its own", () => {
    expect(withFrontMatter("\n---\ntitle: x\n---\nbody", "t", day)).toBe("\n---\ntitle: x\n---\nbody");
  });

  it("adds title and UTC date", () => {
    expect(withFrontMatter("# x", "标题", day)).toBe("---\ntitle: 标题\ndate: 2026-03-04\n---\n\n# x");
  });

  it.each([
    ["plain", "plain"],
    ["a: b", "'a: b'"],
    ["it's", "'it''s'"],
    [" pad", "' pad'"],
    ["#tag", "'#tag'"],
    ["two\nlines", '"two\\nlines"'],
    ['tab\t"q"', '"tab\\t\\"q\\""'],
    ["bell\u0001", '"bell\\x01"'],
  ])("writes %j as %s", (title, yaml) => {
    expect(yamlTitle(title)).toBe(yaml);
  });

  it("names exports after the title", () => {
    expect(defaultExportName("文章", "markdown")).toBe("文章");
    expect(defaultExportName(undefined, "html")).toBe("未命名");
    expect(defaultExportName("", "markdown")).toBe("untitled");
    expect(defaultExportName("", "document")).toBe("document");
  });
});

describe("loopback port rewrite", () => {
  it("moves image addresses to the current port and leaves links alone", () => {
    const text = [
      "![a](http://127.0.0.1:1234/files/x.png)",
      "[link](http://127.0.0.1:1234/files/x.png)",
      '<img alt="b" src="http://127.0.0.1:1/files/y.png">',
      "<IMG src='http://127.0.0.1:22/files/z.png'>",
    ].join("\n");
    expect(rewriteLoopbackPort(text, 8910).split("\n")).toEqual([
      "![a](http://127.0.0.1:8910/files/x.png)",
      "[link](http://127.0.0.1:1234/files/x.png)",
      '<img alt="b" src="http://127.0.0.1:8910/files/y.png">',
      "<IMG src='http://127.0.0.1:8910/files/z.png'>",
    ]);
  });
});

// A long article's preview holds only what is near the view: both builders read the whole rendering.
describe("a long article's preview", () => {
  const whole = '<section><h2>开头</h2><p>a <code>c</code></p><h2>结尾</h2></section>';
  const longPreview = () => {
    const el = preview('<section><div data-preview-chunk=""><h2>开头</h2></div><div data-preview-chunk="" style="height: 900px"></div></section>');
    el.dataset.long = "true";
    return el;
  };
  it.each([
    ["the article HTML", (el: HTMLElement) => buildArticleHtml({ preview: el, output: whole, customCss: "codespan { color: red }", primaryColor: "#000" })],
    ["the exported document", (el: HTMLElement) => buildHtmlDocument({ preview: el, output: whole, customCss: "codespan { color: red }", primaryColor: "#000", title: "", codeBlockTheme: "none.css" })],
  ])("%s is built from the whole rendering, and the page is left as it was", async (_, build) => {
    const el = longPreview();
    const before = document.body.innerHTML;
    const out = await build(el);
    expect(out).toContain("结尾");
    expect(out).not.toContain("data-preview-chunk");
    expect(out).toMatch(/<code style="[^"]*color: red/);
    expect(document.body.innerHTML).toBe(before);
  });
});
