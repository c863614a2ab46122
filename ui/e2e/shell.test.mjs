import { test } from "node:test";
import assert from "node:assert/strict";
import { openPage } from "./harness.mjs";

const { page, url, errors, shot } = await openPage();

test("sign in, land on the dashboard, navigate the rail, switch to dark", async () => {
  await page.goto(url + "/");
  await page.getByRole("heading", { name: "登录账号" }).waitFor();
  await shot("login.png");

  await page.getByLabel("验证码", { exact: true }).fill("   ");
  await page.getByRole("button", { name: "登录" }).click();
  assert.equal(await page.getByRole("alert").textContent(), "验证码不能为空");

  await page.getByLabel("验证码", { exact: true }).fill("demo2024");
  await page.getByRole("button", { name: "登录" }).click();
  const rail = page.getByRole("navigation", { name: "导航" });
  await rail.waitFor();
  await page.getByText("发布次数").first().waitFor();
  assert.equal(await rail.getByRole("button", { name: "总览" }).getAttribute("aria-current"), "page");

  await rail.getByRole("button", { name: "账号库" }).click();
  await page.getByRole("button", { name: "账号管理" }).click();
  await page.waitForFunction(() =>
    document.querySelector('[aria-label="账号库"][aria-current="page"]'),
  );
  await page.getByRole("button", { name: "API 服务 · Docker 部署 · 定制开发" }).waitFor();
  await shot("frame.png");

  await page.keyboard.press("Control+k");
  // Chromium's own Ctrl+K can take the keyboard to its (unseen) address bar now and then; a click
  // brings it back to the page, as a user's would.
  const searchBox = page.getByPlaceholder("搜索文章、图文、视频...");
  await searchBox.click();
  await searchBox.fill("周报");
  await page.getByRole("option").first().waitFor();
  assert.ok((await page.getByRole("option").count()) <= 20);
  await page.keyboard.press("Escape");

  await rail.getByRole("button", { name: "设置" }).click();
  await page.getByRole("heading", { name: "设置" }).waitFor();
  await page.getByText("v2.3.2").first().waitFor();
  await shot("settings.png");

  await page.getByRole("button", { name: /深色/ }).click();
  await page.waitForFunction(() => document.documentElement.classList.contains("dark"));
  await page.waitForTimeout(600);
  await shot("settings-dark.png");

  await rail.getByRole("button", { name: "个人中心" }).click();
  await page.getByRole("button", { name: "退出登录" }).click();
  await page.getByRole("heading", { name: "登录账号" }).waitFor();
  assert.deepEqual(errors, []);
});

test("a child window's address shows its own view, never the main frame", async () => {
  await page.goto(url + "/edit-video/3");
  await page.getByText("编辑视频").waitFor();
  assert.equal(await page.getByRole("navigation", { name: "导航" }).count(), 0);
  assert.equal(await page.getByRole("heading", { name: "登录账号" }).count(), 0);
});
