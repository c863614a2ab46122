import { test } from "node:test";
import assert from "node:assert/strict";
import { openPage, signIn } from "./harness.mjs";

// The restored window's size, with the rail's panel open beside the page.
const { page, url, errors, shot } = await openPage({ viewport: { width: 800, height: 600 } });
const rail = await signIn(page, url);
const DISCOVERY_HOLD = "quorvane.demo.discovery_hold";

// The texts inside `selector` that the layout broke over more than one line.
const brokenTexts = (selector) =>
  page.evaluate((sel) => {
    const out = [];
    for (const el of document.querySelectorAll(sel)) {
      const walk = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
      for (let node = walk.nextNode(); node; node = walk.nextNode()) {
        if (node.textContent.trim() === "") continue;
        const range = document.createRange();
        range.selectNodeContents(node);
        const lines = new Set([...range.getClientRects()].map((r) => Math.round(r.top)));
        if (lines.size > 1) out.push(node.textContent);
      }
    }
    return out;
  }, selector);

test("step 2's 下一步 takes the first real click while leaving the key field starts discovery", async () => {
  await rail.getByRole("button", { name: "设置" }).click();
  await page.getByRole("region", { name: "AI 服务" }).getByRole("button", { name: "配置 AI 服务" }).click();
  await page.getByText("第 1 步 · 选择 AI 服务").waitFor();
  await page.getByRole("button", { name: "下一步" }).click();
  await page.getByPlaceholder(/^粘贴你的 API Key/).fill("sk-demo-12345678");

  // The discovery answers only after the click, as a slow provider's would.
  await page.evaluate((key) => localStorage.setItem(key, "1"), DISCOVERY_HOLD);
  try {
    const next = await page.getByRole("button", { name: "下一步" }).boundingBox();
    await page.mouse.move(next.x + next.width / 2, next.y + next.height / 2);
    await page.mouse.down();
    // Pressing moved the focus out of the key field: the discovery runs between press and release.
    await page.getByText("正在识别可用模型…").waitFor();
    await page.waitForTimeout(100);
    await page.mouse.up();
    await page.getByText("第 3 步 · 完成").waitFor({ timeout: 2000 });
  } finally {
    await page.evaluate((key) => localStorage.removeItem(key), DISCOVERY_HOLD);
  }
  assert.deepEqual(errors, []);
});

test("使用统计 is reached from AI 工坊 and the knowledge-base list, its type table whole at either width", async () => {
  await rail.getByRole("button", { name: "创作助手" }).click();
  await page.getByRole("button", { name: "AI 工坊" }).click();
  await page.getByRole("link", { name: "查看使用统计" }).click();
  await page.getByRole("heading", { name: "使用统计" }).waitFor();
  await page.getByRole("button", { name: "我的知识库" }).click();
  await page.getByRole("link", { name: "使用统计" }).click();
  const table = page.getByRole("region", { name: "类型明细" }).getByRole("table");
  await table.getByText("写摘要").waitFor();

  for (const size of [{ width: 800, height: 600 }, { width: 1280, height: 800 }]) {
    await page.setViewportSize(size);
    await page.waitForTimeout(200);
    await shot(`kb-stats-${size.width}.png`);
    assert.deepEqual(await brokenTexts("[aria-label='类型明细'] th, [aria-label='类型明细'] td"), [], `at ${size.width}`);
    // The table takes its card's width, and the two cards take the page's.
    const room = await page.evaluate(() => {
      const box = (el) => el.getBoundingClientRect();
      const ring = box(document.querySelector("[aria-label='按类型分布']"));
      const card = document.querySelector("[aria-label='类型明细']");
      const inner = box(card).width - 2 * parseFloat(getComputedStyle(card).paddingLeft);
      const row = box(document.querySelector("[aria-label='历史记录']"));
      return { table: box(card.querySelector("table")).width / inner, right: box(card).right - row.right, left: ring.left - row.left };
    });
    assert.ok(room.table > 0.95, `table ${JSON.stringify(room)} at ${size.width}`);
    assert.ok(Math.abs(room.right) < 2 && Math.abs(room.left) < 2, `cards ${JSON.stringify(room)} at ${size.width}`);
  }
  assert.deepEqual(errors, []);
});
