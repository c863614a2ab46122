import { test } from "node:test";
import assert from "node:assert/strict";
import { openPage, signIn } from "./harness.mjs";

const { page, url, errors, shot } = await openPage({ acceptDialogs: true });

test("knowledge base in the demo world: provider, rebuild, base, import, search", async () => {
  const rail = await signIn(page, url);

  await rail.getByRole("button", { name: "设置" }).click();
  await page.getByRole("region", { name: "AI 服务" }).getByRole("button", { name: "配置 AI 服务" }).click();
  await page.getByText("第 1 步 · 选择 AI 服务").waitFor();
  await page.getByRole("radio", { name: "自定义" }).click();
  await page.getByRole("button", { name: "下一步" }).click();
  await page.getByLabel("接口地址（Base URL）").fill("http://127.0.0.1:9/v1");
  await page.getByPlaceholder(/^粘贴你的 API Key/).fill("sk-demo-12345678");
  await page.getByRole("button", { name: "下一步" }).click();
  await page.getByRole("button", { name: "完成并开始使用" }).click();
  await page.getByText("检测到向量维度不一致，需要重建索引").waitFor();
  await shot("kb-llm-settings.png");
  await page.getByRole("button", { name: "重建所有索引" }).click();
  await page.getByText(/^✓ 已重建/).first().waitFor();

  await page.getByRole("button", { name: "返回设置" }).click();
  await rail.getByRole("button", { name: "创作助手" }).click();
  await page.getByRole("button", { name: "我的知识库" }).click();
  await page.getByRole("heading", { name: "我的知识库" }).waitFor();
  await page.getByRole("article", { name: "个人随笔" }).waitFor();
  await shot("kb-list.png");
  await page.getByRole("article", { name: "个人随笔" }).click();

  await page.getByRole("button", { name: "导入文章" }).first().click();
  const dialog = page.getByRole("dialog");
  await dialog.getByPlaceholder("例如：我的第一篇文章").fill("提纲练习");
  await dialog.getByPlaceholder("也可以直接粘贴文章正文…").fill("先列提纲，再写细节。");
  await dialog.getByRole("button", { name: "导入文章" }).click();
  const row = page.getByRole("listitem", { name: "提纲练习" });
  await row.getByText("已就绪").waitFor({ timeout: 8000 });
  await shot("kb-detail.png");

  await page.getByRole("tab", { name: "语义检索" }).click();
  await page.getByLabel("检索内容").fill("提纲");
  await page.keyboard.press("Enter");
  await page.locator("mark", { hasText: "提纲" }).first().waitFor();
  await shot("kb-search.png");
  assert.equal(errors.length, 0, errors.join("\n"));
});
