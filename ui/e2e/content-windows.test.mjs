import { test } from "node:test";
import assert from "node:assert/strict";
import { openPage } from "./harness.mjs";

const { page, url, errors, shot } = await openPage();

const tileSources = () => page.getByTestId("image-tile").locator("img").evaluateAll((els) => els.map((e) => e.src));

test("edit image-text window: dragging the third tile onto the first makes it the cover", async () => {
  await page.goto(url + "/edit-graph-text/2");
  await page.getByText("编辑图文").waitFor();
  const tiles = page.getByTestId("image-tile");
  await tiles.nth(2).waitFor();
  const before = await tileSources();
  assert.equal(before.length, 3);
  await page.getByText("拖拽调整顺序 · 首张为封面").waitFor();

  const from = await tiles.nth(2).boundingBox();
  const to = await tiles.nth(0).boundingBox();
  await page.mouse.move(from.x + from.width / 2, from.y + from.height / 2);
  await page.mouse.down();
  await page.mouse.move(from.x + from.width / 2 - 10, from.y + from.height / 2, { steps: 4 });
  await page.mouse.move(to.x + to.width / 2, to.y + to.height / 2, { steps: 12 });
  await page.mouse.up();

  await page.waitForFunction(
    (third) => document.querySelector("[data-testid=image-tile] img")?.getAttribute("src") === third,
    before[2],
  );
  const after = await tileSources();
  assert.deepEqual(after, [before[2], before[0], before[1]]);
  assert.equal(await tiles.nth(0).getByText("封面").count(), 1);

  // A press on a tile's remove button removes it and starts no drag.
  await tiles.nth(1).getByRole("button", { name: "移除图片 2" }).click();
  assert.deepEqual(await tileSources(), [before[2], before[1]]);
  await shot("edit-graph-text.png");
  assert.deepEqual(errors, []);
});

test("create image-text window: topic and mention advice while typing", async () => {
  await page.goto(url + "/create-graph-text");
  await page.getByText("新建图文").waitFor();
  await page.getByLabel("描述").fill("周末 #露营# 和 #徒步 @小红书");
  await page.getByText("已识别 1 个话题：露营").waitFor();
  await page.getByText("已识别 1 个用户：小红书").waitFor();
  await page.getByText("发现未闭合的话题标签，请使用 #话题名# 格式（前后各一个 #）").waitFor();
  await page.getByText("@小红书 后面请加一个空格，再输入其他内容或下一个 @用户").waitFor();
  await page.getByRole("button", { name: "创建图文" }).click();
  await page.getByText("请填写标题").waitFor();
  await shot("create-graph-text.png");
  assert.deepEqual(errors, []);
});

test("edit video window: a file the browser cannot play shows its name and the notice", async () => {
  await page.goto(url + "/edit-video/3");
  await page.getByText("编辑视频").waitFor();
  await page.getByText("demo-3.mkv").first().waitFor();
  await page.getByText("该格式不支持预览，但不影响发布").waitFor();
  await page.getByRole("button", { name: "更换视频" }).waitFor();
  await page.getByText("自动提取需要先安装 ffmpeg，并将 ffmpeg 加入系统环境变量 PATH。").waitFor();
  await shot("edit-video.png");
  assert.deepEqual(errors, []);
});
