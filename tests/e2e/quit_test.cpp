// Quits of the real application while its work waits on a slow peer: a converter install against a
// release server that sends one byte a second, and an update check whose server never answers.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "driver.hpp"
#include "page_test.hpp"
#include "fixtures/minisign_signer.hpp"
#include "fixtures/scripted_server.hpp"
#include "fixtures/test_paths.hpp"
#include "process_tree.hpp"
#include "tray.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using qv::e2e::Driver;
using qv::test::Reply;

namespace {

using namespace std::chrono_literals;

constexpr const char* kConverter = "/pandoc/pandoc-x86_64-unknown-linux-gnu";
constexpr const char* kManifest = "/latest/latest.json";

// Clicks the tray's quit item of `app`; empty, or what failed.
std::string click_quit(pid_t app) {
    std::string clicked = "not tried";
    // The tray's menu comes up a moment after the window.
    for (int i = 0; i < 150 && !clicked.empty(); ++i) {
        clicked = qv::e2e::click_tray_item(app, "退出");
        if (!clicked.empty()) std::this_thread::sleep_for(100ms);
    }
    return clicked;
}

class QuitE2e : public ::testing::Test {
  protected:
    void SetUp() override {
        shots_ = qv::e2e::fresh_artifacts_dir();
        server_.route(
            std::string(kConverter) + ".json",
            Reply(200).body(
                json{{"sha256", std::string(64, '0')}, {"signature", "c2ln"}, {"size", 600}}.dump()));
        Reply drip(200);
        drip.header("Content-Length", "600");
        for (int i = 0; i < 600; ++i) drip.chunk("x").pause(1s);
        server_.route(kConverter, drip.framing(Reply::Framing::content_length));
        server_.route(kManifest, Reply(404).body(""));

        driver_ = std::make_unique<Driver>(
            Driver::Options{.binary = qv::test::bin_dir() / "quorvane",
                            .home = home_.path(),
                            .env = {{"QUORVANE_STANDIN_HOME", (work_.path() / "standin").string()},
                                    {"QUORVANE_TEST_RELEASE_BASE", server_.url("")},
                                    {"QUORVANE_TEST_RELEASE_PUBKEY", key_.public_key_base64()},
                                    {"QUORVANE_TEST_CLOSE_DIALOGS", "1"}},
                            .output = work_.path() / "output.log"});
        ASSERT_TRUE(driver_->ready()) << "WebKitWebDriver did not start a session\n" << output();
        ASSERT_TRUE(driver_->switch_to_page("quorvane://localhost/"));
        ASSERT_TRUE(driver_->wait_ready());
        app_ = qv::e2e::descendant_named(driver_->pid(), "quorvane");
        ASSERT_NE(app_, 0) << "no application below the driver";
    }

    void TearDown() override {
        driver_.reset();
        std::error_code ec;
        fs::copy_file(work_.path() / "output.log", shots_ / "output.log",
                      fs::copy_options::overwrite_existing, ec);
    }

    std::string output() const { return qv::test::read_file(work_.path() / "output.log"); }

    // Sends a call from the page without waiting for its reply.
    void send(const std::string& cmd) {
        driver_->script("call('" + cmd + "', {}).catch(() => {}); done(true);");
    }

    // True once the server has been asked for `target`.
    bool wait_asked(const std::string& target, std::chrono::seconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            for (const auto& r : server_.requests()) {
                if (r.target == target) return true;
            }
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    bool ends_within(std::chrono::milliseconds limit) const {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (qv::e2e::alive(app_)) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }

    bool has_sidecars() const {
        for (const auto& p : qv::e2e::descendants(app_)) {
            if (p.ppid == app_ && p.name.starts_with("quorvane_")) return true;
        }
        return false;
    }

    std::string tray_quit() const { return click_quit(app_); }

    // The converter's download has begun and trickles on.
    void start_the_install() {
        send("install_pandoc");
        ASSERT_TRUE(wait_asked(kConverter, 20s)) << "the install never asked for the converter\n" << output();
    }

    // Quits during the install, while an update check waits for a manifest that never comes, then
    // again once the exit hooks have run (the sidecars are stopped) and only that call holds the end.
    void expect_a_second_quit_after_the_hooks_to_end_the_process(const std::function<std::string()>& second) {
        // The start's own check has passed, so nothing but the page's call waits on the manifest.
        ASSERT_TRUE(wait_asked(kManifest, 30s)) << output();
        server_.route(kManifest, Reply::stall_before_head());
        start_the_install();
        send("check_for_update");
        for (int i = 0; i < 100 && server_.requests().back().target != kManifest; ++i)
            std::this_thread::sleep_for(100ms);

        ASSERT_EQ(tray_quit(), "") << output();
        for (int i = 0; i < 200 && has_sidecars(); ++i) std::this_thread::sleep_for(100ms);
        ASSERT_FALSE(has_sidecars()) << "the quit did not stop the sidecars\n" << output();
        std::this_thread::sleep_for(1s);
        ASSERT_TRUE(qv::e2e::alive(app_)) << "nothing held the end, so there is no second quit to show";

        ASSERT_EQ(second(), "") << output();
        EXPECT_TRUE(ends_within(3s)) << "the second quit did not end the application\n" << output();
    }

    qv::test::ScriptedServer server_;
    qv::test::MinisignTestKey key_ = qv::test::MinisignTestKey::generate();
    qv::test::TempDir home_;
    qv::test::TempDir work_;
    fs::path shots_;
    std::unique_ptr<Driver> driver_;
    pid_t app_ = 0;
};

TEST_F(QuitE2e, TheTrayQuitDuringAConverterInstallEndsTheProcessPromptly) {
    start_the_install();
    ASSERT_EQ(tray_quit(), "") << output();
    EXPECT_TRUE(ends_within(5s)) << "the quit waited for the download\n" << output();
}

// Either termination request ends it. (A panel found no tray item to click at that point, so the
// tray's second quit is shown during the sidecar stop by the lifecycle tests.)
TEST_F(QuitE2e, ATerminationRequestAfterTheExitHooksEndsTheProcessAtOnce) {
    expect_a_second_quit_after_the_hooks_to_end_the_process(
        [this] { return ::kill(app_, SIGTERM) == 0 ? std::string() : std::string("kill failed"); });
}

TEST_F(QuitE2e, AnInterruptAfterTheExitHooksEndsTheProcessAtOnce) {
    expect_a_second_quit_after_the_hooks_to_end_the_process(
        [this] { return ::kill(app_, SIGINT) == 0 ? std::string() : std::string("kill failed"); });
}

// A quit after the user has published through the publish window, as a session does: the process
// ends as promptly as in a session that published nothing.
class QuitAfterPublishE2e : public qv::e2e::PageTest {
  protected:
    QuitAfterPublishE2e() : PageTest(qv::e2e::page_helpers() + R"JS(
const text = () => document.body.innerText;
)JS") {}

    void SetUp() override {
        start_app({{"login_ms", 200}, {"step_ms", 200}});
        ASSERT_EQ(open_main_window(), "") << output();
    }
};

TEST_F(QuitAfterPublishE2e, TheTrayQuitEndsTheProcessWithinTwoSeconds) {
    ASSERT_EQ(driver_->sign_in(), "") << output();
    const std::string main_window = driver_->current();
    ASSERT_EQ(open_publish_window_for_the_welcome_article(), "") << output();
    STEP(R"JS(
const account = (name) => all('button[aria-pressed]').find((b) => b.textContent.startsWith(name));
await until('the account', () => account('技术小站'));
account('技术小站').click();
await until('chosen', () => text().includes('已选择 1'));
await click('next to the settings', () => all('button').find((b) => b.textContent.trim() === '下一步' && !b.disabled));
const list = await until('the chosen account', () => document.querySelector("[aria-label='发布账号']"));
await until('its settings complete', () => list.querySelectorAll("[aria-label='配置完整']").length === 1);
await click('next to the options', () => all('button').find((b) => b.textContent.trim() === '下一步' && !b.disabled));
await until('the options step', () => text().includes('确认发布选项'));
await click('start', () => all('button').find((b) => b.textContent.trim() === '开始发布' && !b.disabled));
await until('the task accepted', () => text().includes('发布任务已提交'));
)JS");
    driver_->switch_to(main_window);
    STEP(R"JS(
await until('the task done', () => document.querySelector("button[aria-label='任务进度']"), 30000);
)JS");
    // The publish window closes itself a moment after the task was accepted.
    std::vector<std::string> left;
    for (int i = 0; i < 150 && (left = driver_->handles()).size() != 1; ++i) std::this_thread::sleep_for(100ms);
    ASSERT_EQ(left, std::vector<std::string>{main_window}) << output();

    ASSERT_EQ(click_quit(app_pid_), "") << output();
    const auto clicked_at = std::chrono::steady_clock::now();
    while (qv::e2e::alive(app_pid_) && std::chrono::steady_clock::now() - clicked_at < 30s) std::this_thread::sleep_for(20ms);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - clicked_at);
    ASSERT_FALSE(qv::e2e::alive(app_pid_)) << "the tray's quit did not end the application\n" << output();
    std::printf("[quit] the process ended %lld ms after the tray's quit, after a publish\n",
                static_cast<long long>(ms.count()));
    EXPECT_LE(ms, 2000ms) << output();
}

}  // namespace
