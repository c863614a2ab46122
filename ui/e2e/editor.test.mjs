import { test } from "node:test";
import assert from "node:assert/strict";
import { openPage } from "./harness.mjs";

const { page, url, errors, shot } = await openPage({ viewport: { width: 1400, height: 900 } });
await page.goto(url + "/article-editor");
await page.getByText("新建文章").waitFor();

const source = () => page.getByTestId("source-editor").locator(".cm-content");
const viewOf = (testId) => `document.querySelector("[data-testid=${testId}] .cm-content").cmTile.root.view`;
const text = () => page.evaluate(`${viewOf("source-editor")}.state.doc.toString()`);
const preview = page.locator("[data-editor-preview=true]");

async function replaceText(value, into = source()) {
  await into.click();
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
    const v = document.querySelector("[data-testid=source-editor] .cm-content").cmTile.root.view;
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

// A 160x90 PNG, half orange, half navy.
const PNG_B64 =
  "iVBORw0KGgoAAAANSUhEUgAAAKAAAABaCAIAAACwpMoFAAAA4ElEQVR42u3RMREAMAgEMOywdKmYLuivDoR87uIg9d+J0neilGDBggULFixYsGDBggULFixYsGDBggULFixYsGDBggULFixYsGDBggULFixYsGDBggULFixYsGDBggULFixYsGDBggULFixYsGDBggULFixYsGDBggULFixYsGDBggULFixYsGDBggULFixYsGDBggULFixYsGDBggULFixYsGDBggULFixYsGDBggULFixYsGDBggULFixYsGDBggULFixYsGDBggULFixYsGDBggULzgpeZLAb5aygP3MAAAAASUVORK5CYII=";
const HOLD = "quorvane.demo.upload_hold";
const UUID = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";
const PLACEHOLDER = `!\\[上传中…\\]\\(uploading:${UUID}\\)`;
const uploaded = (alt, ext) => `!\\[${alt}\\]\\((http://127\\.0\\.0\\.1:17890/files/paste-${UUID}\\.${ext})\\)`;

test("pasting two images shows a placeholder for each, then each address as its upload ends", async () => {
  // The daemon's file server, which the demo world's addresses point at.
  await page.route("http://127.0.0.1:17890/files/**", (route) =>
    route.fulfill({ status: 200, contentType: "image/png", body: Buffer.from(PNG_B64, "base64") }),
  );
  await replaceText("# 图片\n\n");
  // Both uploads wait until released, the jpeg first.
  await page.evaluate(([key]) => localStorage.setItem(key, JSON.stringify(["png", "jpg"])), [HOLD]);
  await page.evaluate((b64) => {
    const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
    const data = new DataTransfer();
    data.items.add(new File([bytes], "晨光.png", { type: "image/png" }));
    data.items.add(new File([bytes], "夜色.v2.jpeg", { type: "image/jpeg" }));
    data.setData("text/plain", "不该出现的文字");
    const target = document.querySelector("[data-testid=source-editor] .cm-content");
    target.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
  }, PNG_B64);

  assert.match(await text(), new RegExp(`^# 图片\\n\\n${PLACEHOLDER}\\n${PLACEHOLDER}$`));
  const captions = () => preview.locator("figure figcaption").allTextContents();
  await page.waitForFunction(() => document.querySelectorAll("[data-editor-preview=true] figure").length === 2);
  assert.deepEqual(await captions(), ["上传中…", "上传中…"]);
  await shot("editor-paste-uploading.png");

  await page.evaluate(([key]) => localStorage.setItem(key, JSON.stringify(["png"])), [HOLD]);
  await page.waitForFunction(() => document.querySelectorAll("[data-editor-preview=true] figcaption")[1]?.textContent === "夜色.v2");
  assert.match(await text(), new RegExp(`^# 图片\\n\\n${PLACEHOLDER}\\n${uploaded("夜色\\.v2", "jpg")}$`));
  assert.deepEqual(await captions(), ["上传中…", "夜色.v2"]);

  await page.evaluate(([key]) => localStorage.removeItem(key), [HOLD]);
  await page.waitForFunction(() => document.querySelectorAll("[data-editor-preview=true] figcaption")[0]?.textContent === "晨光");
  const final = (await text()).match(new RegExp(`^# 图片\\n\\n${uploaded("晨光", "png")}\\n${uploaded("夜色\\.v2", "jpg")}$`));
  assert.ok(final, await text());
  await page.waitForFunction(() =>
    [...document.querySelectorAll("[data-editor-preview=true] figure img")].every((e) => e.complete && e.naturalWidth > 0),
  );
  const images = await preview
    .locator("figure img")
    .evaluateAll((els) => els.map((e) => [e.getAttribute("src"), e.alt, e.naturalWidth]));
  assert.deepEqual(images, [
    [final[1], "晨光", 160],
    [final[2], "夜色.v2", 160],
  ]);
  assert.notEqual(final[1], final[2]);
  await shot("editor-paste-done.png");
  assert.deepEqual(errors, []);
});

test("the CSS panel styles the preview after its pause, reports a broken rule and keeps the style", async () => {
  const css = page.getByTestId("css-editor").locator(".cm-content");
  const status = page.getByRole("status").filter({ hasText: /防抖|CSS 语法错误/ });
  const styleOf = (tag) => preview.locator(tag).first().getAttribute("style");
  const styled = (tag, want) =>
    page.waitForFunction(
      ([t, w]) => document.querySelector(`[data-editor-preview=true] ${t}`)?.getAttribute("style")?.includes(w),
      [tag, want],
    );

  await replaceText("# 一级\n\n## 二级\n\n正文");
  await page.getByRole("button", { name: "CSS 自定义" }).click();
  await page.getByText("自定义样式", { exact: true }).waitFor();
  await replaceText("h1, h2 { color: rgb(255, 0, 0); font-size: 20px }", css);
  await styled("h2", "color: rgb(255, 0, 0)");
  for (const tag of ["h1", "h2"]) {
    const style = await styleOf(tag);
    assert.match(style, /color: rgb\(255, 0, 0\)/);
    assert.match(style, /font-size: 20px/);
  }
  assert.equal(await status.textContent(), "编辑后自动应用到预览（300ms 防抖）");

  // The parser's complaint is shown; the preview still takes what the lenient reading yields.
  const broken = "h1 { color rgb(0, 0, 255); font-size: 22px }\nh2 { color: rgb(0, 128, 0) }";
  await replaceText(broken, css);
  await styled("h2", "color: rgb(0, 128, 0)");
  assert.equal(await status.textContent(), "CSS 语法错误：<css input>:1:6: Unknown word color");
  const h1 = await styleOf("h1");
  assert.match(h1, /font-size: 22px/);
  assert.doesNotMatch(h1, /rgb\(0, 0, 255\)|rgb\(255, 0, 0\)/);
  await shot("editor-css-panel.png");

  // The web view keeps its copy across a reload; the daemon's copy comes back into a fresh store.
  await page.waitForFunction((want) => localStorage.getItem("quorvane.demo.editor_css") === want, broken);
  await page.reload();
  await styled("h2", "color: rgb(0, 128, 0)");
  assert.equal(await page.evaluate(() => JSON.parse(localStorage.getItem("quorvane-editor")).state.customCss), broken);
  await page.evaluate(() => localStorage.removeItem("quorvane-editor"));
  await page.reload();
  await page.getByRole("button", { name: "CSS 自定义" }).click();
  await styled("h2", "color: rgb(0, 128, 0)");
  assert.equal(await page.evaluate(`${viewOf("css-editor")}.state.doc.toString()`), broken);
  assert.deepEqual(errors, []);
});
