// The updates in the real application, run from a copy of the build's program folder with both
// sidecars and a loopback release server: the back-end components card refuses a badly signed
// daemon build and installs a signed one; the update dialog opens after the start's check (also
// over the login page), installs the application and the application restarts into the installed
// file.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "crypto/sha256.hpp"
#include "driver.hpp"
#include "process_tree.hpp"
#include "fixtures/minisign_signer.hpp"
#include "fixtures/scripted_server.hpp"
#include "fixtures/test_paths.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using qv::e2e::Driver;
using qv::test::Reply;

namespace {

using namespace std::chrono_literals;

using qv::test::read_file;

class UpdatesE2e : public ::testing::Test {
protected:
    void SetUp() override {
        shots_ = qv::e2e::fresh_artifacts_dir();
        // The application replaces its own file, so it runs from a copy.
        fs::create_directories(app_dir());
        for (const char* name : {"quorvane", "quorvane_server", "quorvane_kb", "vec0.so"}) {
            fs::copy_file(qv::test::bin_dir() / name, app_dir() / name, fs::copy_options::overwrite_existing);
        }
        marker_ = work_.path() / "restarted";
        const std::string package = "#!/bin/sh\necho \"$0 $*\" > '" + marker_.string() + "'\n";
        json latest{{"version", "2.4.0"},
                    {"notes", "## 新功能\n- 后端组件可单独更新"},
                    {"pub_date", "2026-12-01T08:30:00Z"},
                    {"targets",
                     {{"x86_64-unknown-linux-gnu",
                       {{"url", server_.url("/files/quorvane")}, {"size", package.size()}, {"signature", key_.sign_base64(package)}}}}}};
        server_.route("/latest/latest.json", Reply(200).body(latest.dump()));
        server_.route("/files/quorvane", Reply(200).body(package));

        driver_ = std::make_unique<Driver>(Driver::Options{
            .binary = app_dir() / "quorvane",
            .home = home_.path(),
            .env = {{"QUORVANE_STANDIN_HOME", (work_.path() / "standin").string()},
                    {"QUORVANE_TEST_RELEASE_BASE", server_.url("")},
                    {"QUORVANE_TEST_RELEASE_PUBKEY", key_.public_key_base64()},
                    {"QUORVANE_TEST_CLOSE_DIALOGS", "1"}},
            .output = work_.path() / "output.log"});
        ASSERT_TRUE(driver_->ready()) << "WebKitWebDriver did not start a session\n" << output();
        ASSERT_TRUE(driver_->switch_to_page("quorvane://localhost/"));
        ASSERT_TRUE(driver_->wait_ready());
    }

    json until(const std::string& expr, int timeout_ms = 15000) { return driver_->until(expr, timeout_ms); }
    bool click_button(const std::string& text, const std::string& scope = "body") { return driver_->click_button(text, scope); }
    void go(const std::string& path) { driver_->go(path); }
    void sign_in() {
        const std::string failed = driver_->sign_in();
        ASSERT_TRUE(failed.empty()) << failed << "\n" << output();
    }

    void TearDown() override {
        driver_.reset();
        std::error_code ec;
        fs::copy_file(work_.path() / "output.log", shots_ / "output.log", fs::copy_options::overwrite_existing, ec);
    }

    fs::path app_dir() const { return work_.path() / "app"; }
    std::string output() const { return read_file(work_.path() / "output.log"); }
    void shot(const std::string& name) { EXPECT_TRUE(driver_->screenshot(shots_ / (name + ".png"))) << name; }

    // A daemon build: a script that runs the stand-in as version 2.4.0. `signed_bytes` is what the
    // release signature covers.
    void publish_daemon(bool good_signature) {
        const std::string build = "#!/bin/sh\nQUORVANE_STANDIN_VERSION=2.4.0 exec '" + (app_dir() / "quorvane_server").string() +
                                  "' \"$@\"\n";
        json manifest{{"name", "quorvane_server"},
                      {"version", "2.4.0"},
                      {"notes", "更稳的发布"},
                      {"targets",
                       {{"x86_64-unknown-linux-gnu",
                         {{"url", server_.url("/files/quorvane_server")},
                          {"size", build.size()},
                          {"sha256", qv::crypto::sha256_hex(build)},
                          {"signature", good_signature ? key_.sign_base64(build) : other_.sign_base64(build)}}}}}};
        server_.route("/backend/latest/quorvane_server.manifest.json", Reply(200).body(manifest.dump()));
        server_.route("/files/quorvane_server", Reply(200).body(build));
    }

    qv::test::ScriptedServer server_;
    qv::test::MinisignTestKey key_ = qv::test::MinisignTestKey::generate();
    qv::test::MinisignTestKey other_ = qv::test::MinisignTestKey::generate();
    qv::test::TempDir home_;
    qv::test::TempDir work_;
    fs::path shots_;
    fs::path marker_;
    std::unique_ptr<Driver> driver_;
};

TEST_F(UpdatesE2e, CardInstallsASignedDaemonAndTheDialogInstallsTheApplication) {
    publish_daemon(false);
    sign_in();
    // The start's check finds the release and opens the dialog by itself.
    ASSERT_TRUE(driver_->wait_for_text("更好的体验，即刻启程", 20000)) << output();
    EXPECT_TRUE(driver_->wait_for_text("后端组件可单独更新"));
    shot("dialog-found");
    ASSERT_TRUE(click_button("稍后更新", "[role=dialog]"));

    go("/settings");
    ASSERT_TRUE(driver_->wait_for_text("后端组件")) << output();
    ASSERT_TRUE(click_button("检查后端更新"));
    ASSERT_TRUE(driver_->wait_for_text("发现新版本：更稳的发布")) << output();
    ASSERT_TRUE(click_button("立即更新", "section:has(#backend-components-heading)"));
    ASSERT_TRUE(driver_->wait_for_text("主服务 更新失败：签名校验失败：更新包可能已被篡改", 30000)) << output();
    shot("card-refused");
    EXPECT_FALSE(fs::exists(home_.path() / ".Quorvane" / "bin" / "quorvane_server-x86_64-unknown-linux-gnu"));

    publish_daemon(true);
    ASSERT_TRUE(click_button("检查后端更新"));
    ASSERT_TRUE(click_button("立即更新", "section:has(#backend-components-heading)"));
    // The daemon's restart signs the window out and back in, which leaves the settings page.
    const fs::path versions = home_.path() / ".Quorvane" / "bin" / "versions.json";
    for (int i = 0; i < 450 && read_file(versions).find("2.4.0") == std::string::npos; ++i) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(driver_->wait_for_text("演示用户", 30000)) << output();
    go("/settings");
    const bool installed = driver_->wait_for_text("主服务 已更新到 2.4.0", 45000);
    if (!installed) shot("card-install-failed");
    ASSERT_TRUE(installed) << driver_->sync_script("return document.body.innerText;").dump() << output();
    shot("card-installed");
    EXPECT_EQ(read_file(home_.path() / ".Quorvane" / "bin" / "versions.json").find("\"quorvane_server\": \"2.4.0\"") !=
                  std::string::npos,
              true);

    // The about row offers the release found at the start; the dialog installs it.
    ASSERT_TRUE(click_button("立即更新", "[data-testid=app-update-row]"));
    ASSERT_TRUE(click_button("立即更新", "[role=dialog]"));
    ASSERT_TRUE(driver_->wait_for_text("更新已就绪", 30000)) << output();
    shot("dialog-ready");
    // About a second later the application ends and runs the installed file with its arguments.
    for (int i = 0; i < 200 && !fs::exists(marker_); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(fs::exists(marker_)) << output();
    const std::string restarted = read_file(marker_);
    EXPECT_NE(restarted.find((app_dir() / "quorvane").string()), std::string::npos) << restarted;
    EXPECT_NE(restarted.find("--automation"), std::string::npos) << restarted;
}

// Nobody signs in: the start's check finds the release and the dialog opens over the login page.
TEST_F(UpdatesE2e, TheDialogOpensOverTheLoginPage) {
    const std::string code_field = "document.querySelector(\"input[aria-label='验证码']\")";
    ASSERT_EQ(until("(() => { const f = " + code_field + "; return !!f && getComputedStyle(f).visibility === 'visible'; })()"),
              json(true))
        << output();
    const bool opened = driver_->wait_for_text("更好的体验，即刻启程", 10000);
    shot(opened ? "login-dialog" : "login-no-dialog");
    ASSERT_TRUE(opened) << driver_->sync_script("return document.body.innerText;").dump() << output();
    EXPECT_TRUE(driver_->wait_for_text("后端组件可单独更新"));
    EXPECT_EQ(driver_->sync_script("return !!" + code_field + ";"), json(true));
}

// A main window whose page is still loading when the start's check runs (its web process held
// 8 s, as a loaded machine can hold it): the release found still opens the dialog.
class UpdatesLatePageE2e : public UpdatesE2e {
protected:
    void SetUp() override {
        holder_ = std::thread([this] {
            const auto until = std::chrono::steady_clock::now() + 30s;
            while (std::chrono::steady_clock::now() < until) {
                for (const auto& p : qv::e2e::descendants(::getpid())) {
                    if (!p.name.starts_with("WebKitWebProc")) continue;
                    ::kill(p.pid, SIGSTOP);
                    std::this_thread::sleep_for(8s);
                    ::kill(p.pid, SIGCONT);
                    held_ = true;
                    return;
                }
                std::this_thread::sleep_for(10ms);
            }
        });
        UpdatesE2e::SetUp();
    }
    void TearDown() override {
        if (holder_.joinable()) holder_.join();
        UpdatesE2e::TearDown();
    }
    std::thread holder_;
    std::atomic<bool> held_{false};
};

TEST_F(UpdatesLatePageE2e, TheDialogOpensForAPageThatListensAfterFiveSeconds) {
    ASSERT_TRUE(driver_->wait_for_text("登录账号")) << output();
    ASSERT_TRUE(held_) << "the page's web process was never held";
    const bool opened = driver_->wait_for_text("更好的体验，即刻启程", 15000);
    shot(opened ? "late-page-dialog" : "late-page-no-dialog");
    EXPECT_TRUE(opened) << driver_->sync_script("return document.body.innerText;").dump() << output();
}

}  // namespace
