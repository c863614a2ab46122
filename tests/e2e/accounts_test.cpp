// The account pages of the real application with the stand-in daemon: the accounts page with its
// demo accounts, a browser login, a remark and an order value, a category set and filtered by, the
// publish-setting set page with a required field, a default and a switch, and the platforms page.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "driver.hpp"
#include "page_test.hpp"
#include "fixtures/test_paths.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using qv::e2e::Driver;

namespace {

// Page helpers for the steps below: React reads typed values through the native setters.
const std::string kHelpers = qv::e2e::page_helpers({"radio", "switch"}) + R"JS(
const card = (name) => all('article').find((a) => a.getAttribute('aria-label') === name);
const setValue = (el, v) => {
  const proto = el.tagName === 'TEXTAREA' ? HTMLTextAreaElement.prototype
              : el.tagName === 'SELECT' ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
  Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, v);
  el.dispatchEvent(new Event(el.tagName === 'SELECT' ? 'change' : 'input', {bubbles: true}));
};
const press = (el, key) => el.dispatchEvent(new KeyboardEvent('keydown', {key, bubbles: true}));
const go = async (panel, item) => {
  if (!named(item, document.querySelector("aside[aria-label='" + panel + "']") || undefined))
    await click(panel, () => named(panel, document.querySelector("nav[aria-label='导航']")));
  await click(item, () => named(item, document.querySelector("aside[aria-label='" + panel + "']")));
};
)JS";

// Screenshots wait longer here, for the entry motion of the account pages.
class AccountsE2e : public qv::e2e::PageTest {
  protected:
    AccountsE2e() : PageTest(kHelpers, 600) {}

    void SetUp() override {
        start_app({{"login_ms", 300}});
    }
};

TEST_F(AccountsE2e, AccountsCategoriesSetsAndPlatforms) {
    ASSERT_TRUE(driver_->ready()) << output();
    ASSERT_TRUE(driver_->switch_to_page("quorvane://localhost/"));
    ASSERT_TRUE(driver_->wait_ready());
    ASSERT_TRUE(driver_->wait_for_text("登录账号"));
    const std::string input = driver_->find("input[aria-label='验证码']");
    ASSERT_TRUE(driver_->type(input, "246810"));
    ASSERT_TRUE(driver_->click(driver_->find("form button[type='submit']")));

    // The two demo accounts, the one with the larger order value first.
    STEP(R"JS(
await go('账号库', '账号管理');
await until('the demo accounts', () => card('技术小站') && card('知乎写作者'));
const names = all('article').map((a) => a.getAttribute('aria-label'));
if (names.join() !== '技术小站,知乎写作者') throw new Error('order ' + names.join());
)JS");
    shot("01-accounts");

    // A browser login without proxy adds the stand-in's new account.
    STEP(R"JS(
await click('添加账号', () => named('添加账号'));
const dialog = await until('the add dialog', () => document.querySelector('[role=dialog]'));
await click('抖音', () => named('抖音', dialog));
await click('确认登录', () => { const b = named('确认登录', dialog); return b && !b.disabled && b; });
await until('the new account', () => card('抖音账号3'));
)JS");
    shot("02-added");

    // Its remark, then an order value that puts it on top.
    STEP(R"JS(
await click('add remark', () => named('+ 添加备注', card('抖音账号3')));
const area = await until('the remark editor', () => card('抖音账号3').querySelector('textarea'));
setValue(area, '  端到端备注 ');
press(area, 'Enter');
await until('the saved remark', () => named('端到端备注', card('抖音账号3')));
await click('order value', () => named('0', card('抖音账号3')));
const order = await until('the order editor', () => card('抖音账号3').querySelector("input[type=number]"));
setValue(order, '100');
press(order, 'Enter');
await until('the account on top', () => all('article')[0].getAttribute('aria-label') === '抖音账号3' && named('100', card('抖音账号3')));
)JS");
    shot("03-remark-and-order");

    // A new category, set on the account, then the filter by it.
    STEP(R"JS(
await click('管理分类', () => named('管理分类'));
await click('新建分类', () => named('新建分类', document.querySelector('[role=dialog]')));
const name = await until('the name field', () => document.querySelector('#category-name'));
setValue(name, ' 端到端分类 ');
await click('保存', () => named('保存', document.querySelector('[role=dialog]')));
await until('the category row', () => document.querySelector("[role=dialog] [aria-label='端到端分类']"));
await click('关闭', () => named('关闭', document.querySelector('[role=dialog]')));
await until('the dialog gone', () => !document.querySelector('[role=dialog]'));
await click('设置分类', () => named('设置分类', card('抖音账号3')));
await click('the category', () => named('端到端分类', document.querySelector('[role=dialog]')));
await click('保存', () => { const b = named('保存', document.querySelector('[role=dialog]')); return b && !b.disabled && b; });
await until('the chip on the card', () => !document.querySelector('[role=dialog]') && named('端到端分类', card('抖音账号3')));
await click('the strip chip', () => named('端到端分类', document.querySelector("[aria-label='分类筛选']")));
await until('only the account', () => all('article').length === 1 && card('抖音账号3'));
)JS");
    shot("04-category-filter");

    // A douyin set needs its declaration; the second set becomes the default and the first is switched off.
    STEP(R"JS(
await go('账号库', '发布配置');
await click('抖音 tab', () => named('抖音', document.querySelector('[role=tablist]')));
await until('the empty douyin list', () => document.body.innerText.includes('该平台暂无发布配置'));
const create = async (title) => {
  await click('新建配置', () => named('新建配置'));
  const dialog = await until('the set dialog', () => document.querySelector('[role=dialog]'));
  setValue(dialog.querySelector('#plat-set-name'), title);
  await click('创建', () => named('创建', dialog));
  await until('the required message', () => dialog.innerText.includes('请填写必填字段: 自主声明'));
  setValue(dialog.querySelector("select[aria-label='自主声明']"), '1');
  await click('创建', () => named('创建', dialog));
  await until('the new card', () => !document.querySelector('[role=dialog]') && card(title));
};
await create('抖音配置A');
await create('抖音配置B');
await until('B deletable', () => named('删除', card('抖音配置B')) && !named('删除', card('抖音配置A')));
await click('设为默认', () => named('设为默认', card('抖音配置B')));
await until('B default', () => !named('删除', card('抖音配置B')) && named('删除', card('抖音配置A')));
await click('A switch', () => named('启用', card('抖音配置A')));
await until('A off', () => named('启用', card('抖音配置A')).getAttribute('aria-checked') === 'false');
)JS");
    shot("05-plat-sets");

    STEP(R"JS(
await go('账号库', '平台概览');
await until('the platform groups', () => document.body.innerText.includes('共 9 个平台') &&
  document.querySelector("section[aria-label='已支持']") && document.querySelector("section[aria-label='开发中']"));
)JS");
    shot("06-platforms");
}

}  // namespace
