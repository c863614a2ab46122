import { test } from "node:test";
import assert from "node:assert/strict";
import { openPage } from "./harness.mjs";

const { page, url, errors, shot } = await openPage({ viewport: { width: 1400, height: 900 } });
await page.goto(url + "/article-editor");
await page.getByText("新建文章").waitFor();

const source = () => page.locator(".cm-content");
const text = () => page.evaluate(() => document.querySelector(".cm-content").cmTile.root.view.state.doc.toString());

async function replaceText(value) {
  await source().click();
  await page.keyboard.press("Control+A");
  await page.keyboard.press("Backspace");
  await page.keyboard.insertText(value);
}

test("formatting buttons and shortcuts wrap the selection or insert a selected placeholder", async () => {
  await replaceText("word");
  await page.keyboard.press("Shift+Home");
  await page.keyboard.press("Control+B");
  assert.equal(await text(), "**word**");
  await page.keyboard.press("End");
  await page.getByRole("button", { name: "超链接", exact: true }).click();
  assert.equal(await text(), "**word**[链接文本](https://)");
  // The placeholder is selected, so typing replaces it.
  await page.keyboard.insertText("站点");
  assert.equal(await text(), "**word**[站点](https://)");
  assert.equal(await page.getByRole("button", { name: "加粗", exact: true }).getAttribute("title"), "加粗（Ctrl+B）");
});

test("the outline lists headings and jumps to them; the split clamps; the panes scroll together", async () => {
  const body = Array.from({ length: 120 }, (_, i) => `段落 ${i}`).join("\n\n");
  await replaceText(`# 开头\n\n${body}\n\n## 结尾\n\n####### 不是标题`);
  await page.locator("[data-editor-preview=true] h2", { hasText: "结尾" }).waitFor();
  await page.getByRole("button", { name: "目录", exact: true }).click();
  const outline = page.getByRole("navigation", { name: "目录" });
  await outline.getByText("目录 (2)").waitFor();
  await outline.getByRole("button", { name: "结尾" }).click();
  const line = await page.evaluate(() => {
    const v = document.querySelector(".cm-content").cmTile.root.view;
    return v.state.doc.lineAt(v.state.selection.main.head).text;
  });
  assert.equal(line, "## 结尾");
  await shot("editor-outline.png");

  // The jump scrolled the source; the preview followed to the same fraction.
  await page.waitForTimeout(400);
  const fractions = await page.evaluate(() => {
    const f = (el) => el.scrollTop / Math.max(1, el.scrollHeight - el.clientHeight);
    return [f(document.querySelector(".cm-scroller")), f(document.querySelector("[data-testid=preview]"))];
  });
  assert.ok(fractions[0] > 0.5, `source at ${fractions[0]}`);
  assert.ok(Math.abs(fractions[0] - fractions[1]) < 0.02, `fractions ${fractions}`);

  const handle = page.getByRole("separator", { name: "调整分屏宽度" });
  const box = await handle.boundingBox();
  await page.mouse.move(box.x + 2, box.y + 20);
  await page.mouse.down();
  await page.mouse.move(0, box.y + 20, { steps: 5 });
  await page.mouse.up();
  const stored = await page.evaluate(() => JSON.parse(localStorage.getItem("quorvane-editor")).state.splitRatio);
  assert.equal(stored, 0.15);
  await shot("editor-split.png");
  assert.deepEqual(errors, []);
});
