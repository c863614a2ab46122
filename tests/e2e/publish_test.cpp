// One publish in the real application with the stand-in daemon: two accounts, one of them failing
// on its remark; the task tray follows the task, and the records page and the dashboard show its
// outcome. The task is started in the publish window, as a user starts it.
#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "driver.hpp"
#include "page_test.hpp"
#include "fixtures/test_paths.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using qv::e2e::Driver;

namespace {

using qv::test::read_file;

// Page helpers: a command whose reply is unwrapped or thrown, polling, clicks by visible name.
const std::string kHelpers = qv::e2e::page_helpers({"checkbox"}) + R"JS(
const cmd = async (name, args) => {
  const r = await call(name, args);
  if (!r.ok) throw new Error(name + ': ' + r.error);
  return 'json' in r ? JSON.parse(r.json) : r.value;
};
const text = () => document.body.innerText;
)JS";

// Slow enough that the tray shows the task half done between the two accounts.
constexpr int kStepMs = 2500;

class PublishE2e : public qv::e2e::PageTest {
protected:
    PublishE2e() : PageTest(kHelpers) {}

    void SetUp() override {
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        start_app({{"login_ms", 200}, {"step_ms", kStepMs}});
    }
};

TEST_F(PublishE2e, TwoAccountsOneFailingReachTheTrayTheRecordsAndTheDashboard) {
    ASSERT_TRUE(driver_->ready()) << output();
    ASSERT_TRUE(driver_->switch_to_page("quorvane://localhost/"));
    ASSERT_TRUE(driver_->wait_ready());
    ASSERT_EQ(driver_->sign_in(), "") << output();

    // The second demo account, logged in, with a remark that makes the stand-in fail it.
    STEP(R"JS(
await cmd('set_account_remark', {aid: 2, remark: '端到端 fail'});
await cmd('login_account', {platformId: 2, aid: 2});
for (let i = 0; i < 100; i++) {
  const accounts = await cmd('get_accounts');
  if (accounts.find((a) => a.id === 2)?.login) return;
  await new Promise((r) => setTimeout(r, 100));
}
throw new Error('the second account did not log in');
)JS");

    // The publish window, opened for the welcome article from the quick-publish menu.
    const std::string main_window = driver_->current();
    ASSERT_EQ(open_publish_window_for_the_welcome_article(), "") << output();
    const std::string publish_window = driver_->current();
    ASSERT_NE(publish_window, main_window);

    // Both accounts, each platform's settings checked, published directly in a visible browser.
    STEP(R"JS(
const q = new URLSearchParams(location.search);
if (q.get('contentId') !== '1' || q.get('contentType') !== 'article') throw new Error('opened for ' + location.search);
const account = (name) => all('button[aria-pressed]').find((b) => b.textContent.startsWith(name));
await until('the accounts', () => account('技术小站') && account('知乎写作者'));
account('技术小站').click();
account('知乎写作者').click();
await until('both chosen', () => text().includes('已选择 2'));
await click('next to the settings', () => all('button').find((b) => b.textContent.trim() === '下一步' && !b.disabled));
await until('the settings step', () => text().includes('配置平台参数'));
const list = await until('the chosen accounts', () => document.querySelector("[aria-label='发布账号']"));
await until('both settings complete', () => list.querySelectorAll("[aria-label='配置完整']").length === 2);
await click('next to the options', () => all('button').find((b) => b.textContent.trim() === '下一步' && !b.disabled));
await until('the options step', () => text().includes('确认发布选项'));
const checked = (group) => document.querySelector("[role=radiogroup][aria-label='" + group + "'] [aria-checked=true]")?.textContent;
if (checked('发布类型') !== '直接发布' || checked('发布时间') !== '立即发布' || checked('发布方式') !== '浏览器可视')
  throw new Error('options ' + checked('发布类型') + ' ' + checked('发布时间') + ' ' + checked('发布方式'));
)JS");
    shot("01-publish-window");
    STEP(R"JS(
await click('start', () => all('button').find((b) => b.textContent.trim() === '开始发布' && !b.disabled));
await until('the task accepted', () => text().includes('发布任务已提交') && text().includes('请在主窗口右下角查看发布进度'));
)JS");

    // The task is followed in the main window; the publish window has closed itself.
    driver_->switch_to(main_window);
    // Half done between the two accounts, then partly failed with one of two.
    STEP(R"JS(
await until('the tray at 50 %', () => document.querySelector("button[aria-label='发布中 50%']"), 20000);
)JS");
    shot("02-tray-half");
    std::vector<std::string> left;
    for (int i = 0; i < 100 && (left = driver_->handles()).size() != 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(left, std::vector<std::string>{main_window}) << output();
    STEP(R"JS(
await until('the task done', () => document.querySelector("button[aria-label='任务进度']"), 30000);
await click('the tray', () => document.querySelector("button[aria-label='任务进度']"));
const panel = await until('the tray panel', () => document.querySelector("[role=dialog][aria-label='任务进度']"));
await until('partly failed, one of two', () => panel.querySelector("[role=img][aria-label='部分失败']") && panel.innerText.includes('1/2'));
)JS");
    shot("03-tray-done");

    // The records page: the new record first, partly successful, its two results unfolded.
    driver_->go("/publish");
    STEP(R"JS(
const row = await until('the first row', () => {
  const r = document.querySelector("[data-testid='record-row']");
  return r && r.innerText.includes('部分成功') && r.querySelector("button[aria-label='展开平台详情']") && r;
});
await click('unfold', () => row.querySelector("button[aria-label='展开平台详情']"));
const lines = await until('the results', () => row.querySelector("[aria-label='平台详情']"));
const seen = lines.innerText;
if (!seen.includes('成功') || !seen.includes('失败') || !seen.includes('平台返回错误'))
  throw new Error('results read ' + seen);
)JS");
    shot("04-records");

    // The dashboard: the demo record and this one, one of them a full success.
    driver_->go("/dashboard");
    STEP(R"JS(
const figure = (name) => document.querySelector("[role=group][aria-label='" + name + "'] strong")?.textContent;
await until('two publish tasks', () => figure('发布次数') === '2');
await until('the rate', () => text().includes('成功率 50%') && named('发布状态', document, 'section')?.innerText.includes('50%'));
)JS");
    shot("05-dashboard");

    // What the window sent: its own account labels, the default set's fields and the timing.
    const json doc = json::parse(read_file(work_.path() / "standin" / "standin.json"));
    std::map<std::int64_t, json> sent;
    for (const auto& info : doc.at("record_infos"))
        if (info.value("publish_record_id", 0) != 1) sent[info.at("account_id").get<std::int64_t>()] = info.at("setting");
    ASSERT_EQ(sent.size(), 2u) << doc.at("record_infos").dump(2);
    EXPECT_EQ(sent[1].value("author", ""), "技术小站") << sent[1].dump();
    EXPECT_EQ(sent[1].value("platType", ""), "wechat");
    EXPECT_EQ(sent[2].value("platType", ""), "zhihu");
    for (auto& [id, setting] : sent) EXPECT_EQ(setting.at("timerPublish"), (json{{"enable", false}, {"timer", nullptr}})) << id;
}

}  // namespace
