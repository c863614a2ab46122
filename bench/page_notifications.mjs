// Memory of the page's notification store while the daemon pushes notifications, in the system's
// Chromium with the interface's own store and event modules bundled by Vite over the in-page
// bridge (what is measured is the page's script; the native application is not needed). After a
// warm-up round, each round delivers `per` "notification:new" events as the application sends
// them; after each round the page's garbage is collected and the JavaScript heap and the store's
// entries are read. Prints each round and the growth per 1,000 notifications against the first.
// Run by hand: node bench/page_notifications.mjs [rounds] [per-round]
import { createRequire } from "node:module";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const ui = path.resolve(here, "../ui");
const require = createRequire(path.join(ui, "package.json"));
const [rounds = 8, per = 250] = process.argv.slice(2).map(Number);
const { launch } = await import(path.resolve(ui, "e2e/harness.mjs"));

const work = mkdtempSync(path.join(ui, "node_modules", ".bench-notifications-"));
let browser;
try {
  const entry = path.join(work, "entry.ts");
  writeFileSync(
    entry,
    [
      `import { mockBridge } from "../../src/bridge";`,
      `import { useNotificationStore } from "../../src/stores/notifications";`,
      `(window as any).qvBench = { mockBridge, useNotificationStore };`,
    ].join("\n"),
  );
  const { build } = await import(pathToFileURL(require.resolve("vite")).href);
  await build({
    root: ui,
    configFile: false,
    logLevel: "silent",
    define: { "process.env.NODE_ENV": JSON.stringify("production") },
    build: {
      outDir: path.join(work, "out"),
      emptyOutDir: true,
      minify: true,
      lib: { entry, formats: ["iife"], name: "qvBenchBundle", fileName: () => "bench.js" },
    },
  });
  const bundle = readFileSync(path.join(work, "out", "bench.js"), "utf8");

  browser = await launch();
  const page = browser.context.pages()[0] ?? (await browser.context.newPage());
  page.on("pageerror", (e) => console.log("page error:", String(e)));
  await page.setContent("<!doctype html><html><body></body></html>");
  await page.addScriptTag({ content: bundle });
  await page.evaluate(async () => {
    window.qvBench.useNotificationStore.getState().subscribe();
    await new Promise((r) => setTimeout(r, 0));
    let next = 0;
    // A logged-out account, as the daemon's stream reports it.
    window.qvBench.push = (count) => {
      for (let i = 0; i < count; i++, next++) {
        window.qvBench.mockBridge.deliver("notification:new", {
          id: `00000000-0000-4000-8000-${String(next).padStart(12, "0")}`,
          kind: "warning",
          title: "账号已退出登录",
          body: `账号 demo-${next} 已在平台退出登录，请重新登录后再发布。`,
          event_type: "logout",
          data: JSON.stringify({ name: `demo-${next}`, platform: "wechat", account_id: next, at: Date.now() }),
          timestamp: Date.now(),
          read: false,
        });
      }
      return window.qvBench.useNotificationStore.getState().items.length;
    };
  });
  const cdp = await page.context().newCDPSession(page);
  const measure = async () => {
    for (let i = 0; i < 3; i++) await cdp.send("HeapProfiler.collectGarbage");
    return (await cdp.send("Runtime.getHeapUsage")).usedSize;
  };

  await page.evaluate((n) => window.qvBench.push(n), per); // warm-up
  const heaps = [];
  for (let r = 0; r < rounds; r++) {
    const held = await page.evaluate((n) => window.qvBench.push(n), per);
    heaps.push(await measure());
    console.log(`round ${r + 1}: heap ${(heaps[r] / 1024).toFixed(0)} KiB, entries held ${held}`);
  }
  const grown = heaps[heaps.length - 1] - heaps[0];
  const count = per * (rounds - 1);
  console.log(
    `growth after the first round: ${(grown / 1024).toFixed(0)} KiB over ${count} notifications, ` +
      `${((grown / count) * 1000 / 1024).toFixed(1)} KiB per 1,000, ${((grown / heaps[0]) * 100).toFixed(2)} % of the first round's heap`,
  );
} finally {
  await browser?.close();
  rmSync(work, { recursive: true, force: true });
}
