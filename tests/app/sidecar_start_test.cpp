#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/app_state.hpp"
#include "fixtures/test_paths.hpp"
#include "http/client.hpp"
#include "server/sidecar_start.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::app::AppState;
using qv::app::ServerStartError;

namespace {

class Recorder : public qv::app::DaemonEvents {
  public:
    std::expected<void, std::string> state_changed(const qv::app::DaemonStatePayload& p) override {
        push("state " + p.to_json());
        return {};
    }
    void ensure_listener() override { push("listener"); }
    void show_fatal_dialog(const std::string& m) override { push("dialog " + m); }
    void fatal_error(const std::string& m) override { push("fatal " + m); }
    void request_exit(int s) override { push("exit " + std::to_string(s)); }

    void push(std::string e) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(e));
        changed.notify_all();
    }
    bool wait_count(std::size_t n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 20s, [&] { return events.size() >= n; });
    }
    std::vector<std::string> copy() {
        std::lock_guard lock(mutex);
        return events;
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> events;
};

class CountingKiller : public qv::app::ProcessKiller {
  public:
    void kill_by_name(std::string_view, std::string_view) override { ++calls; }
    void pause(std::chrono::milliseconds) override {}
    int calls = 0;
};

struct SafeLog {
    std::mutex mutex;
    std::vector<std::string> lines;
    qv::app::LogLine sink() {
        return [this](const std::string& l) {
            std::lock_guard lock(mutex);
            lines.push_back(l);
        };
    }
};

TEST(SidecarStart, StandInDaemonReportsAndStops) {
    qv::test::TempDir home;
    ::setenv("HOME", home.path().c_str(), 1);  // each test runs in its own process
    ::setenv("QUORVANE_STANDIN_HOME", (home.path() / "standin").c_str(), 1);
    AppState state;
    auto events = std::make_shared<Recorder>();
    CountingKiller killer;
    SafeLog log;
    auto tasks = qv::app::start_server_with_binary(state, qv::test::bin_dir() / "quorvane_server", events, killer,
                                                   log.sink());
    ASSERT_TRUE(tasks) << tasks.error().message;
    EXPECT_EQ(killer.calls, 4);
    EXPECT_EQ(state.daemon_status.copy(), qv::app::SidecarStatus::running());
    ASSERT_TRUE(events->wait_count(1));
    auto conn = state.get_connection_info();
    ASSERT_TRUE(conn);
    EXPECT_EQ(state.server_data.copy().version, "2.3.9");

    // The daemon's own HTTP API answers with the token its state line brought.
    qv::http::Request req{.url = "http://127.0.0.1:" + std::to_string(conn->port) + "/standin/state"};
    req.method = "POST";
    req.add_header("Authorization", conn->token);
    req.set_json(R"({"line":"{\"login\":true,\"chrome\":\"c\"}"})");
    req.total_timeout = 5s;
    ASSERT_TRUE(qv::http::send(req));
    ASSERT_TRUE(events->wait_count(3));
    const std::string logged_in = "state {\"logged_in\":true,\"port\":" + std::to_string(conn->port);
    EXPECT_TRUE(events->copy()[1].starts_with(logged_in)) << events->copy()[1];
    EXPECT_EQ(events->copy()[2], "listener");

    qv::app::shutdown_server(state, killer, log.sink());
    tasks->join();
    const auto all = events->copy();
    EXPECT_EQ(all.back(), "state {\"logged_in\":false,\"port\":" + std::to_string(conn->port) +
                              ",\"chrome\":\"c\",\"edge\":" + nlohmann::json(*state.server_data.copy().edge).dump() + "}");
    std::lock_guard lock(log.mutex);
    EXPECT_NE(std::find(log.lines.begin(), log.lines.end(), "quorvane_server stdout 已关闭，进程可能已退出"),
              log.lines.end());
    for (const auto& l : log.lines) EXPECT_EQ(l.find("退出:"), std::string::npos) << l;  // it ended with status 0
}

TEST(SidecarStart, UnusableExecutables) {
    qv::test::TempDir dir;
    AppState state;
    CountingKiller killer;
    auto events = std::make_shared<Recorder>();
    auto folder = qv::app::start_server_with_binary(state, dir.path(), events, killer);
    ASSERT_FALSE(folder);
    EXPECT_EQ(killer.calls, 4);  // the sweep runs first
    EXPECT_EQ(folder.error().variant, ServerStartError::Variant::MissingBinary);
    EXPECT_EQ(folder.error().message, "quorvane_server 文件不存在或不可访问: " + dir.path().string());

    const fs::path garbage = dir.path() / "garbage";
    std::ofstream(garbage) << "\x7f\x01 not a program";
    auto bad = qv::app::start_server_with_binary(state, garbage, events, killer);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().variant, ServerStartError::Variant::LaunchFailed);
    EXPECT_TRUE(bad.error().message.starts_with("启动 quorvane_server 失败: "));
    EXPECT_EQ(state.daemon_status.copy(), qv::app::SidecarStatus::starting());
    EXPECT_EQ(*state.daemon_child.lock(), nullptr);

    qv::app::SearchRoots nowhere{dir.path() / "res", dir.path() / "exe", std::nullopt};
    ::setenv("HOME", dir.path().c_str(), 1);
    class NoKb : public qv::app::KbEvents {
        std::expected<void, std::string> state_changed(const qv::app::KbStatePayload&) override { return {}; }
        void fatal_error(const std::string&) override {}
        void hand_over_master_key() override {}
    };
    auto kb = qv::app::start_kb_server(state, nowhere, std::make_shared<NoKb>(), killer, [](auto&) {});
    ASSERT_FALSE(kb);
    EXPECT_EQ(kb.error(), "知识库外部组件缺失，请重新安装应用");
}

}  // namespace
