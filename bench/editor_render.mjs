// Rendering a 3,000-line article with the editor's renderer (inline styles, highlighting,
// formulas, sanitising) in a browser engine, against plain marked.parse of the same text in the
// same page and run. The same article with one raw HTML tag, which the whole output is sanitised
// for, is timed too. Then a 5 MB article of the same sections: its first rendering and the
// rendering after one keystroke (which takes the unchanged blocks from the first), each against
// marked.parse of the same text. With the interface built (`npm run build` in ui/), the
// new-article page is then opened with the 5 MB article and, while the page renders it, clicks
// into the source pane and arrow keys are sent; the time each waits before it is handled, and until the next frame
// after, is printed (target 100 ms), with the number of elements the preview holds once complete.
// Needs Chromium (`chromium` on PATH, or QV_CHROMIUM).
// Run by hand: node bench/editor_render.mjs [rounds]
import { createRequire } from "node:module";
import { accessSync, constants, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const ui = path.resolve(here, "../ui");
const require = createRequire(path.join(ui, "package.json"));
const rounds = Number(process.argv[2] ?? 15);

function findChromium() {
  const named = process.env.QV_CHROMIUM ?? "chromium";
  if (named.includes("/")) return named;
  for (const dir of (process.env.PATH ?? "").split(path.delimiter)) {
    const candidate = path.join(dir, named);
    try {
      accessSync(candidate, constants.X_OK);
      return candidate;
    } catch {
      // next
    }
  }
  throw new Error(`${named} not found on PATH; set QV_CHROMIUM`);
}

// One section of the article, which uses every styled element; it runs in the page.
function section(n) {
  return [
    `## 第 ${n} 节：渲染`,
    "",
    `这是第 ${n} 段正文，含 **粗体**、*强调*、\`行内代码\` 与[链接](https://example.com/${n})。`,
    "第二行紧随其后，单个换行变成换行。",
    "",
    "> [!TIP]",
    "> 提示块里的一段话。",
    "",
    "- 第一项",
    "- 第二项",
    "",
    "3. 从三开始",
    "4. 接着是四",
    "",
    "```ts",
    `const value${n} = compute(${n});`,
    "console.log(value);",
    "```",
    "",
    "| 列一 | 列二 |",
    "|---|---|",
    `| ${n} | $x^${n}$ |`,
    "",
    `![图 ${n}](https://example.com/${n}.png "标题")`,
    "",
    "$$",
    "\\int_0^1 x^2 dx",
    "$$",
    "",
    "---",
  ];
}

// The editor's default style, as the page's store starts with it; it runs in the page.
function benchOptions() {
  const { computeTheme, FONT_OPTIONS } = window.qvBench;
  return {
    theme: computeTheme({ theme: "default", fontSize: "14px", primaryColor: "#0F4C81", customCss: "" }),
    fonts: FONT_OPTIONS[0].value,
    size: "14px",
    isUseIndent: false,
    legend: "alt",
    isCiteStatus: false,
    isCountStatus: false,
  };
}

// The interface's own modules, bundled as the application bundles them. The entry sits inside
// ui/ so that its imports resolve against the interface's packages.
const work = mkdtempSync(path.join(ui, "node_modules", ".bench-render-"));
const profile = mkdtempSync(path.join(tmpdir(), "qv-bench-"));
let context;
try {
  const entry = path.join(work, "entry.ts");
  writeFileSync(
    entry,
    [
      `import { render, renderUnsafe, renderBlocks, newBlockCache, sanitiserWouldChange } from "../../src/editor/render";`,
      `import { sanitizeHtml } from "../../src/editor/sanitize";`,
      `import { computeTheme, FONT_OPTIONS } from "../../src/editor/theme";`,
      `import { marked } from "marked";`,
      `(window as any).qvBench = { render, renderUnsafe, renderBlocks, newBlockCache, sanitiserWouldChange, sanitizeHtml, computeTheme, FONT_OPTIONS, marked };`,
    ].join("\n"),
  );
  const { build } = await import(pathToFileURL(require.resolve("vite")).href);
  await build({
    root: ui,
    configFile: false,
    logLevel: "silent",
    build: {
      outDir: path.join(work, "out"),
      emptyOutDir: true,
      minify: true,
      lib: { entry, formats: ["iife"], name: "qvBenchBundle", fileName: () => "bench.js" },
    },
  });
  const bundle = readFileSync(path.join(work, "out", "bench.js"), "utf8");

  const { chromium } = require("playwright-core");
  context = await chromium.launchPersistentContext(profile, {
    executablePath: findChromium(),
    headless: false,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking"],
  });
  const page = context.pages()[0] ?? (await context.newPage());
  await page.setContent("<!doctype html><html><body></body></html>");
  await page.addScriptTag({ content: bundle });
  await page.addScriptTag({ content: `window.section = ${section.toString()}; window.benchOptions = ${benchOptions.toString()};` });
  const result = await page.evaluate(
    ({ rounds, lines }) => {
      const { render, renderUnsafe, sanitiserWouldChange, sanitizeHtml, marked } = window.qvBench;
      const all = [];
      for (let n = 1; all.length < lines; n++) all.push(...window.section(n));
      const article = all.slice(0, lines).join("\n");
      const opts = window.benchOptions();
      const ours = () => render(opts, article);
      const withHtml = article + '\n\n<span style="color: red">raw</span>\n';
      const plain = () => marked.parse(article);
      const time = (fn) => {
        const t = performance.now();
        fn();
        return performance.now() - t;
      };
      for (let i = 0; i < 3; i++) {
        ours();
        plain();
      }
      // Interleaved, so that load from other work falls on both alike.
      const a = [];
      const b = [];
      const u = [];
      for (let i = 0; i < rounds; i++) {
        a.push(time(ours));
        b.push(time(plain));
        u.push(time(() => renderUnsafe(opts, article)));
      }
      const unsafeHtml = renderUnsafe(opts, article).html;
      const s = [];
      const h = [];
      const c = [];
      for (let i = 0; i < rounds; i++) {
        s.push(time(() => sanitizeHtml(unsafeHtml)));
        h.push(time(() => render(opts, withHtml)));
        c.push(time(() => sanitiserWouldChange(unsafeHtml)));
      }
      const median = (xs) => [...xs].sort((x, y) => x - y)[Math.floor(xs.length / 2)];
      return { lines: article.split("\n").length, chars: article.length, html: ours().html.length, ours: median(a), plain: median(b), unsafe: median(u), sanitize: median(s), withHtml: median(h), check: median(c), checked: sanitiserWouldChange(unsafeHtml) };
    },
    { rounds, lines: 3000 },
  );
  console.log(`article: ${result.lines} lines, ${result.chars} characters (${result.html} characters of HTML); ${rounds} rounds, medians`);
  console.log(`render (ours):  ${result.ours.toFixed(1)} ms (styled rendering alone ${result.unsafe.toFixed(1)} ms)`);
  console.log(`marked.parse:   ${result.plain.toFixed(1)} ms`);
  console.log(`ratio:          ${(result.ours / result.plain).toFixed(1)}`);
  console.log(`attribute check: ${result.check.toFixed(1)} ms (finds text the sanitiser would change: ${result.checked})`);
  console.log(`with raw HTML:  ${result.withHtml.toFixed(1)} ms, ratio ${(result.withHtml / result.plain).toFixed(1)} (sanitising the output alone ${result.sanitize.toFixed(1)} ms)`);

  // 5 MB: the first rendering, and one keystroke later, which reuses the blocks it did not change.
  const large = await page.evaluate(() => {
    const { renderBlocks, newBlockCache, marked } = window.qvBench;
    const parts = [];
    let size = 0;
    for (let n = 1; size < 5_000_000; n++) {
      const s = window.section(n).join("\n") + "\n\n";
      parts.push(s);
      size += s.length;
    }
    const article = parts.join("");
    const mid = article.indexOf("这是第", article.length >> 1);
    const typed = article.slice(0, mid) + "字" + article.slice(mid);
    const opts = window.benchOptions();
    const time = (fn) => {
      const t = performance.now();
      const r = fn();
      return [performance.now() - t, r];
    };
    const cache = newBlockCache();
    const [first, r] = time(() => renderBlocks(opts, article, cache));
    const [plainFirst] = time(() => marked.parse(article));
    const [again] = time(() => renderBlocks(opts, typed, cache));
    const [plainAgain] = time(() => marked.parse(typed));
    const html = r.blocks.reduce((n, b) => n + b.length, 0);
    return { chars: article.length, blocks: r.blocks.length, html, first, plainFirst, again, plainAgain };
  });
  console.log(
    `5 MB article: ${large.chars} characters, ${large.blocks} blocks, ${(large.html / 1e6).toFixed(0)} MB of HTML; one round`,
  );
  console.log(`first render:   ${large.first.toFixed(0)} ms against marked.parse ${large.plainFirst.toFixed(0)} ms, ratio ${(large.first / large.plainFirst).toFixed(1)}`);
  console.log(`after a key:    ${large.again.toFixed(0)} ms against marked.parse ${large.plainAgain.toFixed(0)} ms, ratio ${(large.again / large.plainAgain).toFixed(1)}`);

  const dist = path.join(ui, "dist");
  if (!existsSync(path.join(dist, "index.html"))) {
    console.log("the page's answer to input: skipped, build the interface first (npm run build in ui/)");
  } else {
    const { serveDist } = await import(pathToFileURL(path.join(ui, "e2e", "harness.mjs")).href);
    const served = await serveDist();
    try {
      await page.goto(served.url + "/article-editor");
      await page.getByText("新建文章").waitFor({ timeout: 30_000 });
      await page.addScriptTag({ content: `window.section = ${section.toString()};` });
      const view = `document.querySelector("[data-testid=source-editor] .cm-content").cmTile.root.view`;
      // Each input's wait from its event's creation to its handler, and to the next frame after.
      await page.evaluate(() => {
        window.qvWaits = [];
        const note = (kind) => (e) => {
          const handled = performance.now() - e.timeStamp;
          requestAnimationFrame(() => window.qvWaits.push({ kind, handled, frame: performance.now() - e.timeStamp }));
        };
        window.addEventListener("keydown", note("key"), true);
        window.addEventListener("pointerdown", note("click"), true);
      });
      const startedAt = Date.now();
      await page.evaluate((view) => {
        let text = "";
        for (let n = 1; text.length < 5_000_000; n++) text += window.section(n).join("\n") + "\n\n";
        text += "终点段落\n";
        const v = eval(view);
        v.dispatch({ changes: { from: 0, to: v.state.doc.length, insert: text } });
      }, view);
      // Input that moves the cursor only, so the page renders the article once while it is measured.
      const pane = page.getByTestId("source-editor").locator(".cm-content");
      // The preview is busy until it holds the whole rendering; the parts out of view are put in
      // only when they come near it, so its end is looked at once the input has been measured.
      const caughtUp = () =>
        page.evaluate(() => {
          const preview = document.querySelector("[data-editor-preview=true]");
          return !preview.hasAttribute("aria-busy") && preview.querySelector("[data-preview-chunk]") !== null;
        });
      let inputs = 0;
      // Input while the page renders, every 300 ms until the preview has the whole text.
      while (!(await caughtUp()) && Date.now() - startedAt < 600_000) {
        if (inputs % 2 === 0) await pane.click({ position: { x: 40, y: 20 + (inputs % 10) * 18 } });
        else await page.keyboard.press("ArrowDown");
        inputs++;
        await page.waitForTimeout(300);
      }
      const caught = Date.now() - startedAt;
      const waits = await page.evaluate(() => window.qvWaits);
      const elements = await page.evaluate(() => document.querySelectorAll("[data-editor-preview=true] *").length);
      await page.waitForFunction(
        () => {
          const pane = document.querySelector("[data-testid=preview]");
          pane.scrollTop = pane.scrollHeight;
          const last = document.querySelector("[data-editor-preview=true] > section")?.lastElementChild;
          const ps = last ? last.querySelectorAll("p") : [];
          return ps.length > 0 && ps[ps.length - 1].textContent.endsWith("终点段落");
        },
        null,
        { timeout: 60_000, polling: 500 },
      );
      const stats = (kind, key) => {
        const xs = waits.filter((w) => w.kind === kind).map((w) => w[key]).sort((a, b) => a - b);
        return xs.length ? `median ${xs[xs.length >> 1].toFixed(0)} ms, slowest ${xs[xs.length - 1].toFixed(0)} ms (${xs.length})` : "none";
      };
      console.log(
        `page with the 5 MB article: preview complete after ${(caught / 1000).toFixed(0)} s (${elements} elements in it, its end shown when scrolled to); while it rendered:`,
      );
      console.log(`  clicks handled:     ${stats("click", "handled")}; next frame ${stats("click", "frame")}`);
      console.log(`  keystrokes handled: ${stats("key", "handled")}; next frame ${stats("key", "frame")}`);
    } finally {
      served.server.close();
    }
  }
} finally {
  await context?.close();
  rmSync(work, { recursive: true, force: true });
  rmSync(profile, { recursive: true, force: true });
}
