// A document of about 5 MB in the new-article window: the page goes on answering clicks and keys
// while the preview renders it, the preview catches up with the latest text, the draft, too large
// for local storage, is there again after a reload, and a save pressed at once waits for the
// rendering instead of failing.
import { test } from "node:test";
import assert from "node:assert/strict";
import { openPage } from "./harness.mjs";

const { page, url, errors, shot } = await openPage({ viewport: { width: 1400, height: 900 } });
await page.goto(url + "/article-editor");
await page.getByText("新建文章").waitFor();

const viewOf = `document.querySelector("[data-testid=source-editor] .cm-content").cmTile.root.view`;
const END = "终点段落";
// The preview holds only the part near the view: it is scrolled to its end, and its last paragraph
// read there once the part came in.
const LAST_PARAGRAPH = () => {
  const pane = document.querySelector("[data-testid=preview]");
  pane.scrollTop = pane.scrollHeight;
  const last = document.querySelector("[data-editor-preview=true] > section")?.lastElementChild;
  const ps = last ? last.querySelectorAll("p") : [];
  return ps.length ? ps[ps.length - 1].textContent : null;
};
const lastPreviewText = () => page.evaluate(LAST_PARAGRAPH);
const CATCH_UP_MS = 300_000;

test("a 5 MB document keeps the page answering and the preview catches up", { timeout: 600_000 }, async () => {
  const chars = await page.evaluate(
    ({ viewOf, END }) => {
      const section = (n) =>
        [
          `## 第 ${n} 节`,
          "",
          `第 ${n} 段正文，含 **粗体**、*强调*、\`代码\` 与[链接](https://example.com/${n})。`,
          "",
          "> [!TIP]",
          "> 提示。",
          "",
          "- 一",
          "- 二",
          "",
          "```ts",
          `const v${n} = ${n};`,
          "```",
          "",
          "| a | b |",
          "|---|---|",
          `| ${n} | $x^${n}$ |`,
          "",
        ].join("\n");
      let text = "";
      for (let n = 1; text.length < 5_000_000; n++) text += section(n);
      text += `\n${END}\n`;
      const v = eval(viewOf);
      v.dispatch({ changes: { from: 0, to: v.state.doc.length, insert: text } });
      return text.length;
    },
    { viewOf, END },
  );
  assert.ok(chars > 5_000_000);
  // Let the text reach the store, so that the preview is at work on it.
  await page.waitForTimeout(1000);
  assert.notEqual(await lastPreviewText(), END);

  // A click and a keystroke while it renders: both are handled at once.
  await page.evaluate(`${viewOf}.dispatch({ selection: { anchor: ${viewOf}.state.doc.length } })`);
  await page.getByRole("button", { name: "加粗", exact: true }).click();
  await page.keyboard.type("尾");
  const tail = await page.evaluate(`${viewOf}.state.doc.sliceString(${viewOf}.state.doc.length - 20)`);
  assert.ok(tail.endsWith(`${END}\n**尾**`), tail);
  assert.notEqual(await lastPreviewText(), "尾");

  // The preview follows the latest text, the typed word included.
  await page.waitForFunction(`(${LAST_PARAGRAPH})() === "${END}尾"`, null, { timeout: CATCH_UP_MS, polling: 1000 });
  await shot("editor-large.png");

  // Halfway down the preview are the sections halfway through the text: the parts not yet seen
  // stand in at about their height, and a part is put in as it comes into view.
  const sections = Number(/第 (\d+) 节/.exec(await page.evaluate(`${viewOf}.state.doc.sliceString(${viewOf}.state.doc.length - 400)`))[1]);
  await page.evaluate(() => {
    const pane = document.querySelector("[data-testid=preview]");
    pane.scrollTop = (pane.scrollHeight - pane.clientHeight) / 2;
  });
  const shown = page.locator("[data-editor-preview=true] h2").filter({ visible: true });
  await shown.first().waitFor();
  const middle = Number(/第 (\d+) 节/.exec(await shown.first().textContent())[1]);
  assert.ok(Math.abs(middle / sections - 0.5) < 0.2, `${middle} of ${sections}`);
  assert.ok((await page.locator("[data-editor-preview=true] h2").count()) < sections / 10);

  // The draft does not fit local storage: it was kept apart, and nothing says it was lost.
  await page.waitForFunction(() => JSON.parse(localStorage.getItem("quorvane-editor")).state.newArticleDraft?.keptApart);
  assert.ok((await page.evaluate(() => localStorage.getItem("quorvane-editor").length)) < 100_000);
  assert.equal(await page.getByText(/草稿未能保存/).count(), 0);
  assert.deepEqual(errors, []);
});

test("the large draft opens again after a reload", { timeout: 600_000 }, async () => {
  await page.reload();
  await page.getByText("新建文章").waitFor();
  await page.waitForFunction(
    (viewOf) => eval(viewOf).state.doc.length > 5_000_000,
    `document.querySelector("[data-testid=source-editor] .cm-content").cmTile.root.view`,
    { timeout: 60_000 },
  );
  const tail = await page.evaluate(`${viewOf}.state.doc.sliceString(${viewOf}.state.doc.length - 20)`);
  assert.ok(tail.endsWith(`${END}\n**尾**`), tail);
  assert.deepEqual(errors, []);
});

// The demo bridge has no article save: its refusal of the call shows that the save got as far as
// handing the article over, with the HTML of the whole text.
test("a 2 MB article saved as soon as it is in the pane is handed to the save, not refused as unrendered", { timeout: 600_000 }, async () => {
  await page.evaluate((viewOf) => {
    let text = "";
    for (let n = 1; text.length < 2_000_000; n++) text += `## 第 ${n} 节\n\n第 ${n} 段正文，含 **粗体** 与*强调*，还有一些文字。\n\n`;
    const v = eval(viewOf);
    v.dispatch({ changes: { from: 0, to: v.state.doc.length, insert: text } });
    // Pressed from the page: the save then holds the page while it builds the article's HTML.
    setTimeout(() => [...document.querySelectorAll("button")].find((b) => b.textContent === "保存").click(), 0);
  }, viewOf);
  const told = page.locator("header [role=alert]");
  await told.waitFor({ timeout: 300_000 });
  assert.match(await told.textContent(), /prepare_save_article/);
  assert.deepEqual(errors, []);
});
