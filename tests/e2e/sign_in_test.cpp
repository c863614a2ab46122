// A new user's first run of the real application under the virtual display: the login page, a
// sign-in with a code, the dashboard in the main frame, a notification from the daemon's stream and
// a quit from the tray menu; and a start whose daemon reports a fatal failure. The application runs
// with its real sidecars (the stand-in daemon and quorvane_kb from the build's program folder).
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "driver.hpp"
#include "fixtures/test_paths.hpp"
#include "process_tree.hpp"
#include "tray.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using qv::e2e::Driver;
using qv::e2e::ProcInfo;

namespace {

using namespace std::chrono_literals;

using qv::test::read_file;

// ---- one run of the application under the driver ---------------------------------------------

class SignInE2e : public ::testing::Test {
protected:
    void SetUp() override {
        // Whatever the application leaves behind is handed to this process, so the test can see it.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        shots_ = qv::e2e::fresh_artifacts_dir();
    }

    void TearDown() override {
        driver_.reset();
        // What the application printed goes beside the pictures.
        std::error_code ec;
        fs::create_directories(shots_, ec);
        fs::copy_file(work_.path() / "output.log", shots_ / "output.log", fs::copy_options::overwrite_existing, ec);
    }

    // Starts the application through WebKitWebDriver with the stand-in following `script`. A small
    // wrapper keeps the application's exit status, which only its parent can learn.
    void start(const json& script) {
        std::ofstream(work_.path() / "standin-script.json") << script.dump();
        const fs::path wrapper = work_.path() / "quorvane-e2e";
        std::ofstream(wrapper) << "#!/bin/sh\n"
                                  "\"$QV_E2E_APP\" \"$@\"\n"
                                  "status=$?\n"
                                  "echo \"$status\" > \"$QV_E2E_STATUS.part\" && mv \"$QV_E2E_STATUS.part\" \"$QV_E2E_STATUS\"\n"
                                  "exit \"$status\"\n";
        fs::permissions(wrapper, fs::perms::owner_all);
        driver_ = std::make_unique<Driver>(Driver::Options{
            .binary = wrapper,
            .home = home_.path(),
            .env = {{"QV_E2E_APP", (qv::test::bin_dir() / "quorvane").string()},
                    {"QV_E2E_STATUS", status_file().string()},
                    {"QUORVANE_STANDIN_HOME", (work_.path() / "standin").string()},
                    {"QUORVANE_STANDIN_SCRIPT", (work_.path() / "standin-script.json").string()},
                    {"QUORVANE_TEST_CLOSE_DIALOGS", "1"}},
            .output = work_.path() / "output.log"});
    }

    fs::path status_file() const { return work_.path() / "status"; }
    std::string output() const { return read_file(work_.path() / "output.log"); }

    void shot(const std::string& name) {
        EXPECT_TRUE(driver_->screenshot(shots_ / (name + ".png"))) << "no screenshot for " << name;
    }

    std::optional<int> exit_status(std::chrono::seconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            const std::string text = read_file(status_file());
            if (!text.empty()) return std::stoi(text);
            std::this_thread::sleep_for(100ms);
        }
        return std::nullopt;
    }

    // The application (the wrapper's child) and everything below it, once both sidecars run.
    std::vector<ProcInfo> wait_for_processes() {
        std::vector<ProcInfo> tree;
        for (int i = 0; i < 300; ++i) {
            tree = qv::e2e::descendants(driver_->pid());
            std::set<std::string> names;
            for (const auto& p : tree) names.insert(p.name);
            if (names.contains("quorvane") && names.contains("quorvane_server") && names.contains("quorvane_kb"))
                break;
            std::this_thread::sleep_for(100ms);
        }
        std::erase_if(tree, [](const ProcInfo& p) { return p.name == "quorvane-e2e"; });
        return tree;
    }

    // Every process of `tree` has ended, and nothing the application started lingers anywhere below
    // this test (orphans come here as their subreaper).
    void expect_all_gone(const std::vector<ProcInfo>& tree) {
        for (const ProcInfo& p : tree) {
            for (int i = 0; i < 100 && qv::e2e::alive(p.pid); ++i) std::this_thread::sleep_for(100ms);
            EXPECT_FALSE(qv::e2e::alive(p.pid)) << p.name << " (" << p.pid << ") is still running";
        }
        int status = 0;
        while (waitpid(-1, &status, WNOHANG) > 0) {
        }
        for (const ProcInfo& p : qv::e2e::descendants(getpid())) {
            if (p.pid == driver_->pid() || (p.ppid == driver_->pid() && p.name == "quorvane-e2e")) continue;
            ADD_FAILURE() << "left behind: " << p.name << " (" << p.pid << ")";
        }
    }

    qv::test::TempDir home_;
    qv::test::TempDir work_;
    fs::path shots_;
    std::unique_ptr<Driver> driver_;
};

// The knowledge-base service's own answer about the master key: its port and token come from the
// runtime file it writes into the user's data folder.
std::optional<bool> master_key_set(const fs::path& home) {
    const auto runtime = json::parse(read_file(home / ".Quorvane" / "kb.json"), nullptr, false);
    if (!runtime.is_object() || !runtime.contains("port") || !runtime.contains("auth")) return std::nullopt;
    httplib::Client kb("127.0.0.1", runtime["port"].get<int>());
    kb.set_connection_timeout(2, 0);
    kb.set_read_timeout(5, 0);
    auto reply = kb.Get("/api/v1/config/master-key/status", {{"Authorization", runtime["auth"].get<std::string>()}});
    if (!reply || reply->status != 200) return std::nullopt;
    const auto body = json::parse(reply->body, nullptr, false);
    if (!body.is_object() || !body.contains("data") || !body["data"].contains("set")) return std::nullopt;
    return body["data"]["set"].get<bool>();
}

std::optional<bool> wait_master_key(const fs::path& home, bool want) {
    std::optional<bool> seen;
    for (int i = 0; i < 100; ++i) {
        seen = master_key_set(home);
        if (seen == want) break;
        std::this_thread::sleep_for(100ms);
    }
    return seen;
}

TEST_F(SignInE2e, SignInReachesTheDashboardGetsTheDaemonsNotificationAndQuitsFromTheTray) {
    // The daemon's stream pushes one account logout a moment after the listener connects.
    start({{"routes", json::array({{{"route", "GET /sse/listen"},
                                    {"events", json::array({{{"event", "logout"},
                                                             {"data", {{"name", "端到端账号"}}},
                                                             {"delay_ms", 2500}}})}}})}});
    ASSERT_TRUE(driver_->ready()) << "WebKitWebDriver did not start a session with the application\n" << output();
    ASSERT_TRUE(driver_->switch_to_page("quorvane://localhost/"));
    ASSERT_TRUE(driver_->wait_ready());

    ASSERT_TRUE(driver_->wait_for_text("登录账号")) << "the login page did not appear";
    shot("01-login");
    const auto processes = wait_for_processes();
    std::set<std::string> names;
    for (const auto& p : processes) names.insert(p.name);
    ASSERT_TRUE(names.contains("quorvane_server") && names.contains("quorvane_kb")) << output();
    EXPECT_EQ(wait_master_key(home_.path(), false), std::optional<bool>(false))
        << "before sign-in the service has no master key";

    const std::string input = driver_->find("input[aria-label='验证码']");
    ASSERT_FALSE(input.empty());
    ASSERT_TRUE(driver_->type(input, "246810"));
    shot("02-code-typed");
    const std::string submit = driver_->find("form button[type='submit']");
    ASSERT_FALSE(submit.empty());
    ASSERT_TRUE(driver_->click(submit));

    json frame = driver_->script(R"JS(
const t0 = Date.now();
(function poll() {
  const current = document.querySelector("nav[aria-label='导航'] [aria-current='page']");
  const footer = document.querySelector('footer');
  const state = {route: current && current.getAttribute('aria-label'), status: footer ? footer.innerText : null,
                 login: !!document.querySelector("input[aria-label='验证码']")};
  if ((state.route === '总览' && state.status && state.status.includes('演示用户') && !state.login) ||
      Date.now() - t0 > 15000) done(state);
  else setTimeout(poll, 50);
})();
)JS");
    EXPECT_EQ(frame.value("route", json()), json("总览")) << frame.dump() << "\n" << output();
    EXPECT_EQ(frame.value("login", true), false) << frame.dump();
    ASSERT_TRUE(frame["status"].is_string()) << "no status bar: " << frame.dump();
    EXPECT_NE(frame["status"].get<std::string>().find("演示用户"), std::string::npos) << frame.dump();
    EXPECT_TRUE(driver_->wait_for_text("发布次数")) << "the dashboard route shows its page inside the frame";
    shot("03-dashboard");

    EXPECT_EQ(wait_master_key(home_.path(), true), std::optional<bool>(true))
        << "the service was not handed the master key after sign-in\n" << output();

    const std::string bell = [&] {
        for (int i = 0; i < 150; ++i) {
            if (auto found = driver_->find("footer button[aria-label='1 条未读通知']"); !found.empty()) return found;
            std::this_thread::sleep_for(100ms);
        }
        return std::string();
    }();
    ASSERT_FALSE(bell.empty()) << "the bell shows no unread notification\n" << output();
    ASSERT_TRUE(driver_->click(bell));
    EXPECT_TRUE(driver_->wait_for_text("端到端账号 已登出")) << "the bell's panel does not list the notification";
    shot("04-notification");

    const auto app = std::find_if(processes.begin(), processes.end(), [](const ProcInfo& p) { return p.name == "quorvane"; });
    ASSERT_NE(app, processes.end());
    const std::string clicked = qv::e2e::click_tray_item(app->pid, "退出");
    ASSERT_EQ(clicked, "") << output();
    const auto status = exit_status(60s);
    ASSERT_TRUE(status.has_value()) << "the tray's quit did not end the application\n" << output();
    EXPECT_EQ(*status, 0) << output();
    expect_all_gone(processes);
    // The sidecars ended by themselves on the stop request, with status 0.
    const std::string log = output();
    EXPECT_EQ(log.find("以非零状态退出"), std::string::npos) << log;
    EXPECT_EQ(log.find("强制终止"), std::string::npos) << log;
}

// A daemon that finds neither browser: the main window says so as soon as the report arrives, the
// one answer closes it, and the same report after the sign-in does not bring it back.
TEST_F(SignInE2e, NoChromeOrEdgeShowsTheMissingBrowserDialogUntilUnderstood) {
    start({{"start", {{"merge", {{"chrome", ""}, {"edge", ""}}}}}});
    ASSERT_TRUE(driver_->ready()) << "WebKitWebDriver did not start a session with the application\n" << output();
    ASSERT_TRUE(driver_->switch_to_page("quorvane://localhost/"));
    ASSERT_TRUE(driver_->wait_ready());

    const char* dialog_state = R"JS((() => {
  const d = document.querySelector('[role=dialog]');
  return d && {title: d.querySelector('h2') && d.querySelector('h2').innerText, text: d.innerText,
               buttons: [...d.querySelectorAll('button')].map((b) => b.textContent.trim())};
})())JS";
    json dialog = driver_->until(dialog_state, 30000);
    ASSERT_TRUE(dialog.is_object()) << "no dialog came up\n" << output();
    shot("01-missing-browser");
    EXPECT_EQ(dialog["title"], "浏览器未安装") << dialog.dump();
    EXPECT_NE(dialog["text"].get<std::string>().find(
                  "检测到您未安装Chrome/Edge浏览器，请到官网下载并安装，否则发布功能将无法正常使用"),
              std::string::npos)
        << dialog.dump();
    EXPECT_EQ(dialog["buttons"], json::array({"了解"})) << dialog.dump();

    ASSERT_TRUE(driver_->click_button("了解", "[role=dialog]"));
    EXPECT_EQ(driver_->until("!document.querySelector('[role=dialog]')"), json(true)) << "了解 left the dialog open";

    ASSERT_EQ(driver_->sign_in(), "") << output();
    EXPECT_TRUE(driver_->wait_for_text("发布次数")) << "the dashboard did not follow the sign-in";
    // Other hosted dialogs (a knowledge-base report on a slow start, say) are not this one's concern.
    const json dialogs = driver_->sync_script("return [...document.querySelectorAll('[role=dialog]')].map((d) => d.innerText);");
    ASSERT_TRUE(dialogs.is_array()) << dialogs.dump();
    for (const auto& text : dialogs) {
        EXPECT_EQ(text.get<std::string>().find("浏览器未安装"), std::string::npos)
            << "the dialog came back after the sign-in: " << dialogs.dump();
    }
    shot("02-signed-in");
}

TEST_F(SignInE2e, AFatalDaemonLineShowsTheErrorDialogAndEndsWithStatusOne) {
    // The daemon reports itself a few seconds late and then gives up, so the window is up first.
    start({{"start", {{"delay_ms", 4000}, {"after", json::array({R"({"code":-1,"msg":"端到端: 守护进程无法继续"})"})}}}});
    ASSERT_TRUE(driver_->ready()) << "WebKitWebDriver did not start a session with the application\n" << output();
    const auto processes = wait_for_processes();
    ASSERT_TRUE(driver_->switch_to_page("quorvane://localhost/"));
    shot("01-before-fatal");

    bool shown = false;
    for (int i = 0; i < 300 && !shown; ++i) {
        shown = output().find("[dialog] shown: 服务启动失败\n") != std::string::npos;
        if (!shown) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(shown) << output();
    const auto status = exit_status(60s);
    ASSERT_TRUE(status.has_value()) << "the application did not end after the fatal dialog\n" << output();
    EXPECT_EQ(*status, 1) << output();
    std::set<std::string> names;
    for (const auto& p : processes) names.insert(p.name);
    EXPECT_TRUE(names.contains("quorvane_server") && names.contains("quorvane_kb")) << output();
    expect_all_gone(processes);
}

}  // namespace
