// One publish in the real application with the stand-in daemon: two accounts, one of them failing
// on its remark; the task tray follows the task, and the records page and the dashboard show its
// outcome. The task is started from the main page until the publish window's page is in place.
#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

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
constexpr int kStepMs = 1500;

class PublishE2e : public qv::e2e::PageTest {
protected:
    PublishE2e() : PageTest(kHelpers) {}

    void SetUp() override {
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        std::ofstream(work_.path() / "standin-script.json") << json{{"login_ms", 200}, {"step_ms", kStepMs}}.dump();
        driver_ = std::make_unique<Driver>(Driver::Options{
            .binary = qv::test::bin_dir() / "quorvane",
            .home = home_.path(),
            .env = {{"QUORVANE_STANDIN_HOME", (work_.path() / "standin").string()},
                    {"QUORVANE_STANDIN_SCRIPT", (work_.path() / "standin-script.json").string()},
                    {"QUORVANE_TEST_CLOSE_DIALOGS", "1"}},
            .output = output_file()});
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

    // The same request the publish window sends for these two accounts.
    STEP(R"JS(
await cmd('start_publish', {contentType: 'article', contentId: 1, request: {headless: false, syncDraft: false, closeBrowser: true,
  postAccounts: [{id: 1, platName: '微信公众号', settings: null}, {id: 2, platName: '知乎', settings: null}]}});
)JS");
    // Half done between the two accounts, then partly failed with one of two.
    STEP(R"JS(
await until('the tray at 50 %', () => document.querySelector("button[aria-label='发布中 50%']"), 20000);
)JS");
    shot("02-tray-half");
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
}

}  // namespace
