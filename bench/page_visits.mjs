// Memory of the main window's page over many page visits, in the system's Chromium on the built
// interface with its in-page demo bridge (the page's own script is what is measured; the native
// application is not needed). After a warm-up round, each round visits every page of the frame
// in turn; after each round the page's garbage is collected and the JavaScript heap read. Prints
// each round's heap, the growth per 1,000 visits against the first round and, with --snapshots,
// each round's compiled code apart from the other objects, and the object kinds that grew most
// between the first and the last round.
// Run by hand: (cd ui && npx vite build) && node bench/page_visits.mjs [rounds] [visits-per-round] [--snapshots]
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const { serveDist, launch } = await import(path.resolve(here, "../ui/e2e/harness.mjs"));
const argv = process.argv.slice(2);
const snapshots = argv.includes("--snapshots");
const [rounds = 8, perRound = 144] = argv.filter((a) => !a.startsWith("--")).map(Number);

// Every page the frame's rail reaches: [rail button, panel item] (no item: a page of its own).
const pages = [
  ["总览", "仪表盘"],
  ["内容库", "全部内容"],
  ["创作助手", "我的知识库"],
  ["创作助手", "AI 工坊"],
  ["发布", "发布记录"],
  ["账号库", "平台概览"],
  ["账号库", "账号管理"],
  ["账号库", "发布配置"],
  ["配置库", "代理池"],
  ["配置库", "指纹模板"],
  ["设置", null],
  ["个人中心", null],
];

const served = await serveDist();
const browser = await launch();
try {
  const page = browser.context.pages()[0] ?? (await browser.context.newPage());
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(served.url + "/");
  await page.getByLabel("验证码", { exact: true }).fill("demo2024");
  await page.getByRole("button", { name: "登录" }).click();
  await page.getByRole("navigation", { name: "导航" }).waitFor();
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("HeapProfiler.enable");

  let visit = 0;
  const round = async () => {
    for (let i = 0; i < perRound; i++, visit++) {
      const [rail, item] = pages[visit % pages.length];
      const button = page.locator(`nav[aria-label="导航"] button[aria-label="${rail}"]`);
      if (item !== null && (await button.getAttribute("aria-pressed")) !== "true") await button.click();
      await (item === null ? button : page.locator(`aside[aria-label="${rail}"] button`, { hasText: item })).click();
      // Let the page fetch and draw what it shows before leaving it.
      await page.waitForTimeout(40);
    }
  };
  const settle = async () => {
    await page.waitForTimeout(300);
    for (let i = 0; i < 3; i++) await cdp.send("HeapProfiler.collectGarbage");
    const { usedSize } = await cdp.send("Runtime.getHeapUsage");
    const { nodes, jsEventListeners } = await cdp.send("Memory.getDOMCounters");
    return { used: usedSize, nodes, listeners: jsEventListeners };
  };
  const counts = async () => {
    const chunks = [];
    const onChunk = (c) => chunks.push(c.chunk);
    cdp.on("HeapProfiler.addHeapSnapshotChunk", onChunk);
    await cdp.send("HeapProfiler.takeHeapSnapshot", { reportProgress: false });
    cdp.off("HeapProfiler.addHeapSnapshotChunk", onChunk);
    return kinds(JSON.parse(chunks.join("")));
  };

  await round(); // warm-up: every page's code loaded, every store filled once
  const samples = [];
  let first;
  let last;
  for (let r = 0; r < rounds; r++) {
    await round();
    const s = await settle();
    samples.push(s);
    let split = "";
    if (snapshots) {
      last = await counts();
      first ??= last;
      // Compiled code grows as the engine optimises more of the pages' functions; the rest is
      // what the page's script and the engine's objects hold.
      let code = 0;
      let other = 0;
      for (const [k, v] of last) k.startsWith("code:") ? (code += v.size) : (other += v.size);
      split = `, compiled code ${(code / 1024).toFixed(0)} KiB, other objects ${(other / 1024).toFixed(0)} KiB`;
    }
    console.log(
      `round ${r + 1}: heap ${(s.used / 1024).toFixed(0)} KiB, DOM nodes ${s.nodes}, listeners ${s.listeners}${split}`,
    );
  }
  const a = samples[0].used;
  const b = samples[samples.length - 1].used;
  const visits = perRound * (rounds - 1);
  console.log(
    `growth after the first round: ${((b - a) / 1024).toFixed(0)} KiB over ${visits} visits, ` +
      `${(((b - a) / visits) * 1000 / 1024).toFixed(1)} KiB per 1,000 visits, ` +
      `${(((b - a) / a) * 100).toFixed(2)} % of the first round's heap`,
  );
  if (snapshots) {
    const grown = [...last.entries()]
      .map(([k, v]) => [k, v.n - (first.get(k)?.n ?? 0), v.size - (first.get(k)?.size ?? 0)])
      .filter(([, n]) => n > 0)
      .sort((x, y) => y[2] - x[2])
      .slice(0, 25);
    console.log("grown kinds (count, bytes) between the first and the last round:");
    for (const [k, n, size] of grown) console.log(`  ${String(n).padStart(7)} ${String(size).padStart(10)}  ${k}`);
  }
  if (errors.length) console.log("page errors:", errors.slice(0, 5));
} finally {
  await browser.close();
  served.server.close();
}

// Object counts and shallow sizes by kind and name from a V8 heap snapshot.
function kinds(snap) {
  const { node_fields: fields, node_types: [types] } = snap.snapshot.meta;
  const width = fields.length;
  const at = (f) => fields.indexOf(f);
  const [ti, ni, si] = [at("type"), at("name"), at("self_size")];
  const out = new Map();
  for (let i = 0; i < snap.nodes.length; i += width) {
    const type = types[snap.nodes[i + ti]];
    const name = type === "string" || type === "concatenated string" || type === "sliced string" ? "" : snap.strings[snap.nodes[i + ni]];
    const key = `${type}:${name.slice(0, 60)}`;
    const e = out.get(key) ?? { n: 0, size: 0 };
    e.n++;
    e.size += snap.nodes[i + si];
    out.set(key, e);
  }
  return out;
}
