import { test } from "node:test";
import assert from "node:assert/strict";
import { openPage, signIn } from "./harness.mjs";

const { page, url, errors, shot } = await openPage();
await signIn(page, url);

test("content library pages by 15, switches views and deletes in place", async () => {
  await page.getByRole("navigation", { name: "导航" }).getByRole("button", { name: "内容库" }).click();
  await page.getByRole("button", { name: "全部内容" }).click();
  await page.getByText("共 30 篇").waitFor();
  assert.equal(await page.getByTestId("article-row").count(), 15);
  await page.getByText("1 / 2").waitFor();
  await shot("content-list.png");

  await page.getByRole("button", { name: "下一页" }).click();
  await page.getByText("2 / 2").waitFor();
  const first = page.getByTestId("article-row").first();
  await first.getByRole("button", { name: "删除" }).click();
  await first.getByText("确认删除?").waitFor();
  await first.getByRole("button", { name: "确认" }).click();
  await page.getByText("共 29 篇").waitFor();
  assert.equal(await page.getByTestId("article-row").count(), 14);

  await page.getByRole("button", { name: "网格视图" }).click();
  await page.getByTestId("article-card").first().waitFor();
  await shot("content-grid.png");
  assert.deepEqual(errors, []);
});

test("settings show the image-hosting card and check PicGo addresses", async () => {
  await page.getByRole("button", { name: "设置" }).first().click();
  const card = page.getByRole("region", { name: "图床配置" });
  await card.waitFor();
  await card.getByRole("switch", { name: "使用公网图床" }).click();
  await card.getByRole("radio", { name: /PicGo/ }).click();
  await card.getByLabel("PicGo Server 地址").fill("http://192.168.1.5:36677");
  await card.getByRole("button", { name: "保存配置" }).click();
  await card.getByText("PicGo Server 地址只能使用 localhost 或本机回环地址").waitFor();
  await card.getByLabel("PicGo Server 地址").fill("http://127.0.0.1:36677/upload");
  await card.getByRole("button", { name: "保存配置" }).click();
  await card.getByText("图床配置已保存，仅新插入的图片会上传到公网图床").waitFor();
  await card.scrollIntoViewIfNeeded();
  await shot("image-hosting.png");
  assert.deepEqual(errors, []);
});
