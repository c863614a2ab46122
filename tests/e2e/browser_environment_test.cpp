// The proxy pool, the fingerprint templates and the browser card in the real application, with the
// stand-in daemon behind them and the automation build's test chooser answering file dialogs.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "driver.hpp"
#include "fixtures/test_paths.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using qv::e2e::Driver;

namespace {

using namespace std::chrono_literals;

using qv::test::read_file;

// A fixture that gives each test its own home and work folders, starts the application under a
// WebDriver session, opens its main page and signs in before the test body runs.
class BrowserEnvironmentE2e : public ::testing::Test {
protected:
    void SetUp() override {
        shots_ = qv::e2e::fresh_artifacts_dir();
        driver_ = std::make_unique<Driver>(Driver::Options{
            .binary = qv::test::bin_dir() / "quorvane",
            .home = home_.path(),
            .env = {{"QUORVANE_STANDIN_HOME", (work_.path() / "standin").string()},
                    {"QUORVANE_TEST_DIALOG_ANSWERS", chooser_file().string()},
                    {"QUORVANE_TEST_CLOSE_DIALOGS", "1"}},
            .output = work_.path() / "output.log"});
        // A failed assertion here stops SetUp, so no test body runs without a live session on the
        // application's page.
        ASSERT_TRUE(driver_->ready()) << "WebKitWebDriver did not start a session\n" << output();
        ASSERT_TRUE(driver_->switch_to_page("quorvane://localhost/"));
        ASSERT_TRUE(driver_->wait_ready());
        sign_in();
    }

    // Waits on the driver for `expr`, 15 seconds by default; the tests compare what comes back
    // with json(true).
    json until(const std::string& expr, int timeout_ms = 15000) { return driver_->until(expr, timeout_ms); }
    bool click_button(const std::string& text, const std::string& scope = "body") { return driver_->click_button(text, scope); }
    void go(const std::string& path) { driver_->go(path); }
    void sign_in() {
        const std::string failed = driver_->sign_in();
        ASSERT_TRUE(failed.empty()) << failed << "\n" << output();
    }

    // The driver is reset first so its session ends before the log is copied; the error_code
    // overload keeps a missing log from throwing during teardown.
    void TearDown() override {
        driver_.reset();
        std::error_code ec;
        fs::copy_file(work_.path() / "output.log", shots_ / "output.log", fs::copy_options::overwrite_existing, ec);
    }

    fs::path chooser_file() const { return work_.path() / "chooser-answers"; }
    std::string output() const { return read_file(work_.path() / "output.log"); }
    void shot(const std::string& name) { EXPECT_TRUE(driver_->screenshot(shots_ / (name + ".png"))) << name; }
    // Truncating leaves only this path, one per line, for the next chooser to answer with.
    void answer_chooser(const fs::path& path) { std::ofstream(chooser_file(), std::ios::trunc) << path.string() << '\n'; }

    // Clears the field through the WebDriver element clear endpoint before typing, so the text
    // replaces any earlier value; returns false only when no element matches, and the clear's
    // reply is not checked.
    bool fill(const std::string& css, const std::string& text) {
        const std::string el = driver_->find(css);
        if (el.empty()) return false;
        driver_->call("POST", "/session/" + driver_->session() + "/element/" + el + "/clear", json::object());
        return driver_->type(el, text);
    }

    // json dump quotes and escapes the label, so card("e2e.test:3128") gives
    // article[aria-label="e2e.test:3128"].
    std::string card(const std::string& label) { return "article[aria-label=" + json(label).dump() + "]"; }

    qv::test::TempDir home_;
    qv::test::TempDir work_;
    fs::path shots_;
    std::unique_ptr<Driver> driver_;
};

TEST_F(BrowserEnvironmentE2e, ProxiesAreAddedCheckedEditedDeletedAndImported) {
    go("/config/proxy");
    ASSERT_TRUE(driver_->wait_for_text("proxy.example")) << output();
    shot("01-pool");

    ASSERT_TRUE(click_button("添加代理"));
    ASSERT_TRUE(fill("[role=dialog] input[placeholder='例如 127.0.0.1']", "e2e.test"));
    ASSERT_TRUE(fill("[role=dialog] input[placeholder='1-65535']", "3128"));
    ASSERT_TRUE(fill("[role=dialog] input[autocomplete='off']", "user"));
    // The password carries characters that are special in a proxy URL; the check below the save
    // requires that no part of it reaches the page text.
    ASSERT_TRUE(fill("[role=dialog] input[type='password']", "p@ss/#:"));
    shot("02-form");
    ASSERT_TRUE(click_button("保存", "[role=dialog]"));
    ASSERT_EQ(until("!!document.querySelector(" + json(card("e2e.test:3128")).dump() + ")"), json(true));
    EXPECT_EQ(until("!document.body.innerText.includes('p@ss')"), json(true)) << "the password is never shown";

    ASSERT_TRUE(click_button("检测", card("e2e.test:3128")));
    // Polls the card until its text has digits followed by ms and returns that text; until then
    // the expression yields an empty string.
    json delay = until("(() => { const t = document.querySelector(" + json(card("e2e.test:3128")).dump() +
                       ").innerText; return /\\d+ms/.test(t) ? t : ''; })()");
    EXPECT_TRUE(delay.is_string() && !delay.get<std::string>().empty()) << delay.dump();
    shot("03-checked");

    ASSERT_TRUE(click_button("编辑", card("e2e.test:3128")));
    ASSERT_TRUE(fill("[role=dialog] input[placeholder='1-65535']", "3129"));
    ASSERT_TRUE(click_button("保存", "[role=dialog]"));
    ASSERT_EQ(until("!!document.querySelector(" + json(card("e2e.test:3129")).dump() + ")"), json(true));

    ASSERT_TRUE(click_button("删除", card("e2e.test:3129")));
    // Deleting asks for a second click on 确认 inside the same card before the card goes away.
    ASSERT_TRUE(click_button("确认", card("e2e.test:3129")));
    ASSERT_EQ(until("!document.querySelector(" + json(card("e2e.test:3129")).dump() + ")"), json(true));

    // A name with a space and CJK characters checks that the chosen path reaches the dialog
    // intact; the list mixes a socks5 entry with credentials and a plain http entry.
    const fs::path list = work_.path() / "导入 列表.txt";
    std::ofstream(list) << "socks5://imp:pw@imported.test:1080\nhttp://second.test:8081\n";
    answer_chooser(list);
    ASSERT_TRUE(click_button("导入"));
    ASSERT_TRUE(click_button("点击选择文件", "[role=dialog]"));
    ASSERT_TRUE(driver_->wait_for_text("导入 列表.txt")) << output();
    shot("04-import-chosen");
    ASSERT_TRUE(click_button("导入", "[role=dialog]"));
    ASSERT_EQ(until("!!document.querySelector(" + json(card("imported.test:1080")).dump() + ") && !!document.querySelector(" +
                    json(card("second.test:8081")).dump() + ")"),
              json(true))
        << output();
    shot("05-imported");
}

TEST_F(BrowserEnvironmentE2e, TemplatesReachTheirFileAndTheFingerprintBrowserIsPicked) {
    const fs::path file = home_.path() / ".local" / "share" / "com.quorvane.app" / "fingerprint-templates.json";
    go("/config/fingerprint-templates");
    ASSERT_TRUE(driver_->wait_for_text("新建模板"));
    ASSERT_TRUE(click_button("新建模板"));
    // The name is typed with surrounding spaces, and the stored name checked below has none.
    ASSERT_TRUE(fill("[role=dialog] label input", "  端到端模板 "));
    shot("01-new-template");
    ASSERT_TRUE(click_button("保存", "[role=dialog]"));
    ASSERT_EQ(until("!!document.querySelector(" + json(card("端到端模板")).dump() + ")"), json(true)) << output();
    // With exceptions off, unreadable JSON parses to a discarded value, so the is_object assertion
    // fails and prints the raw file instead of throwing.
    auto stored = json::parse(read_file(file), nullptr, false);
    ASSERT_TRUE(stored.is_object()) << read_file(file);
    ASSERT_EQ(stored["list"].size(), 1u);
    EXPECT_EQ(stored["list"][0]["name"], "端到端模板");
    EXPECT_EQ(stored["list"][0]["platform"], "windows");
    EXPECT_EQ(stored["list"][0]["disable_non_proxied_udp"], true);

    ASSERT_TRUE(click_button("编辑", card("端到端模板")));
    ASSERT_TRUE(fill("[role=dialog] label input", "改名模板"));
    ASSERT_TRUE(click_button("保存", "[role=dialog]"));
    ASSERT_EQ(until("!!document.querySelector(" + json(card("改名模板")).dump() + ")"), json(true));
    shot("02-renamed");
    stored = json::parse(read_file(file), nullptr, false);
    EXPECT_EQ(stored["list"][0]["name"], "改名模板");

    ASSERT_TRUE(click_button("删除", card("改名模板")));
    ASSERT_TRUE(click_button("确认", card("改名模板")));
    ASSERT_EQ(until("!document.querySelector(" + json(card("改名模板")).dump() + ")"), json(true));
    // After the last template is deleted, the file must still parse and hold an empty list.
    EXPECT_EQ(json::parse(read_file(file))["list"], json::array());

    // A fingerprint browser has no fixed extension on Linux: any file can be chosen.
    const fs::path browser = work_.path() / "fingerprint-browser";
    // Only a shell line is written; the test checks the chosen path, not whether the file runs.
    std::ofstream(browser) << "#!/bin/sh\n";
    answer_chooser(browser);
    go("/settings");
    ASSERT_TRUE(driver_->wait_for_text("使用系统浏览器时，指纹环境配置不会生效"));
    ASSERT_TRUE(click_button("指纹浏览器"));
    ASSERT_TRUE(click_button("选择文件"));
    ASSERT_EQ(until("(document.querySelector(\"input[aria-label='指纹浏览器路径']\") || {}).value === " +
                    json(browser.string()).dump()),
              json(true))
        << output();
    shot("03-fingerprint-browser");
    // Reads the stored user settings through the bridge: choosing the fingerprint browser must set
    // browserType to 3 and keep the exact path that the chooser answered.
    json sys = driver_->script("run(() => call('get_user_sys', {}));");
    ASSERT_EQ(sys.value("ok", false), true) << sys.dump();
    EXPECT_EQ(sys["value"]["browserType"], 3) << sys.dump();
    EXPECT_EQ(sys["value"]["fingerBrowser"], browser.string()) << sys.dump();
}

}  // namespace
