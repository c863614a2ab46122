import { test } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { artifacts, openPage, signIn } from "./harness.mjs";

const { page, url, errors, shot } = await openPage();
await signIn(page, url);

test("publish window: its steps, a schedule too soon, and the started task in the main window's tray", async () => {
  // Slow enough that the tray shows the task running before it finishes.
  await page.evaluate(() => localStorage.setItem("quorvane.demo.step_ms", "2000"));

  // Opened from the quick-publish menu for the first article, as its own window.
  const opened = page.waitForEvent("popup");
  await page.getByRole("button", { name: "快速发布" }).click();
  await page.getByRole("menuitem").filter({ has: page.getByText("周报 1", { exact: true }) }).click();
  const win = await opened;
  win.on("pageerror", (e) => errors.push(String(e)));
  const winShot = (name) => win.screenshot({ path: join(artifacts, name), fullPage: false });
  assert.equal(new URL(win.url()).search, "?contentId=1&contentType=article");

  // Step 1: nothing chosen keeps the next step closed.
  await win.getByText("选择要发布的账号").waitFor();
  const account = win.getByRole("button", { name: /技术小站/ });
  await account.waitFor();
  const next = win.getByRole("button", { name: "下一步" });
  assert.equal(await next.isDisabled(), true);
  await account.click();
  await win.getByRole("button", { name: /技术小站/, pressed: true }).waitFor();
  await next.click();

  // Step 2: the platform's default set fills the account's settings.
  await win.getByText("配置平台参数").waitFor();
  await win.getByRole("list", { name: "发布账号" }).getByLabel("配置完整").waitFor();
  await win.waitForFunction(() => document.querySelector("input[aria-label='作者']")?.value === "技术小站");
  await win.getByRole("button", { name: "下一步" }).click();

  // Step 3: a scheduled moment less than five hours ahead is refused with its message.
  await win.getByText("确认发布选项").waitFor();
  await win.getByRole("radio", { name: "定时发布" }).click();
  await win.getByLabel("发布时刻").fill("00:00");
  await win.getByRole("alert").filter({ hasText: "定时发布时间需至少在 5 小时后" }).waitFor();
  await win.getByText("直接发布 · 定时").waitFor();
  await winShot("publish-window-schedule.png");
  await win.getByRole("radio", { name: "立即发布" }).click();
  await win.getByRole("alert").waitFor({ state: "detached" });

  // The start is accepted and the window closes itself 1.5 s later.
  const closed = win.waitForEvent("close");
  await win.getByRole("button", { name: "开始发布" }).click();
  // One look: the window may close right after.
  await win.getByRole("status").filter({ hasText: "发布任务已提交" }).filter({ hasText: "请在主窗口右下角查看发布进度" }).waitFor();

  // The main window's tray follows the task to its end, and its record leads the records page.
  await page.getByRole("button", { name: /^发布中 \d+%$/ }).waitFor();
  await shot("publish-tray-running.png");
  await closed;
  const tray = page.getByRole("button", { name: "任务进度" });
  await tray.waitFor({ timeout: 30_000 });
  await tray.click();
  const panel = page.getByRole("dialog", { name: "任务进度" });
  const row = panel.getByRole("listitem").filter({ hasText: "文章 #1 · 微信公众号 - 技术小站" });
  await row.getByRole("img", { name: "已完成" }).waitFor();
  await row.getByText("1/1").waitFor();
  await row.getByRole("button", { expanded: false }).click();
  await row.getByText("微信公众号 - 技术小站：发布成功").waitFor();
  await shot("publish-tray-done.png");
  await row.getByRole("button", { name: "查看记录" }).click();
  const rows = page.getByTestId("record-row");
  await rows.nth(1).waitFor();
  const first = await rows.first().innerText();
  assert.ok(first.includes("全部成功") && !first.includes("2024-06-03"), first);
  assert.deepEqual(errors, []);
});
