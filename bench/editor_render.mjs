// Rendering a 3,000-line article with the editor's renderer (inline styles, highlighting,
// formulas, sanitising) in a browser engine, against plain marked.parse of the same text in the
// same page and run. The same article with one raw HTML tag, which the whole output is sanitised
// for, is timed too. Needs Chromium (`chromium` on PATH, or QV_CHROMIUM).
// Run by hand: node bench/editor_render.mjs [rounds]
import { createRequire } from "node:module";
import { accessSync, constants, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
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
      `import { render, renderUnsafe, sanitiserWouldChange } from "../../src/editor/render";`,
      `import { sanitizeHtml } from "../../src/editor/sanitize";`,
      `import { computeTheme, FONT_OPTIONS } from "../../src/editor/theme";`,
      `import { marked } from "marked";`,
      `(window as any).qvBench = { render, renderUnsafe, sanitiserWouldChange, sanitizeHtml, computeTheme, FONT_OPTIONS, marked };`,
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
  const result = await page.evaluate(
    ({ rounds, lines }) => {
      const { render, renderUnsafe, sanitiserWouldChange, sanitizeHtml, computeTheme, FONT_OPTIONS, marked } = window.qvBench;
      const section = (n) => [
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
      const all = [];
      for (let n = 1; all.length < lines; n++) all.push(...section(n));
      const article = all.slice(0, lines).join("\n");
      const opts = {
        theme: computeTheme({ theme: "default", fontSize: "14px", primaryColor: "#0F4C81", customCss: "" }),
        fonts: FONT_OPTIONS[0].value,
        size: "14px",
        isUseIndent: false,
        legend: "alt",
        isCiteStatus: false,
        isCountStatus: false,
      };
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
} finally {
  await context?.close();
  rmSync(work, { recursive: true, force: true });
  rmSync(profile, { recursive: true, force: true });
}
