/*
 * Starts the daemon and knowledge-base sidecars as real child processes through
 * start_server_with_binary and start_kb_server, recording every event callback as one string in
 * arrival order, counting kill-by-name sweeps and collecting diagnostic lines through sinks
 * guarded by a mutex, because reader threads push from their own threads. The tests then act on
 * the children: an HTTP request to the daemon's own API, a SIGKILL from outside, and small shell
 * scripts that print ready or fatal lines and exit. They check the resulting AppState status, the
 * order of events, that each ended child is reaped, and the text a later client request returns.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <functional>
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
#include "fixtures/closed_port.hpp"
#include "fixtures/test_paths.hpp"
#include "http/client.hpp"
#include "server/sidecar_clients.hpp"
#include "server/sidecar_start.hpp"

namespace fs = std::filesystem;
using qv::app::AppState;
using qv::app::ServerStartError;

namespace {

using namespace std::chrono_literals;

// Turns each DaemonEvents callback into one string such as "state {json}" or "dialog message", so
// a test compares the whole sequence at once; state_changed always succeeds, so emission never
// fails here.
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
    void stopped(const std::string& m) override { push("stopped " + m); }

    // Appends and notifies under the same mutex that wait_count waits on, so a waiter always sees
    // the new size; pushes come from the sidecar's reader thread, not the test thread.
    void push(std::string e) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(e));
        changed.notify_all();
    }
    // Waits up to 20 s for at least n events and returns false on timeout, so an assertion on it
    // fails instead of hanging; wait_count(3) passes once the first state, the logged-in state and
    // the listener event are recorded.
    bool wait_count(std::size_t n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 20s, [&] { return events.size() >= n; });
    }
    // Returns a snapshot taken under the lock, so callers can index it while the reader thread
    // keeps appending.
    std::vector<std::string> copy() {
        std::lock_guard lock(mutex);
        return events;
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> events;
};

// Counts kill_by_name calls without killing anything, and pause returns at once so the sweep costs
// no time in tests.
class CountingKiller : public qv::app::ProcessKiller {
  public:
    void kill_by_name(std::string_view, std::string_view) override { ++calls; }
    void pause(std::chrono::milliseconds) override {}
    int calls = 0;
};

// Hands out a LogLine that appends under a mutex, because reader and stderr threads may log at the
// same time; tests take the same mutex before reading lines.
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

// The stand-in daemon started on a home of its own (each test runs in its own process), with its
// events and diagnostics recorded and its sweep counted.
struct StandIn {
    // Declared first so the temporary home exists before the constructor points HOME at it, and
    // destroyed last, after state and tasks.
    qv::test::TempDir home;
    AppState state;
    std::shared_ptr<Recorder> events = std::make_shared<Recorder>();
    CountingKiller killer;
    SafeLog log;
    // Starts as an empty ServerStartError only because std::expected needs a value here; the
    // constructor replaces it with the real start result.
    std::expected<qv::app::SidecarTasks, ServerStartError> tasks = std::unexpected(ServerStartError{});

    // Both variables are set before the start so they are in the environment when the binary
    // launches; setenv with overwrite 1 replaces any value left by an earlier test in the same
    // process.
    StandIn() {
        ::setenv("HOME", home.path().c_str(), 1);
        ::setenv("QUORVANE_STANDIN_HOME", (home.path() / "standin").c_str(), 1);
        // On failure tasks holds the error whose message the tests print when asserting on it.
        tasks = qv::app::start_server_with_binary(state, qv::test::bin_dir() / "quorvane_server", events, killer,
                                                  log.sink());
    }
};

TEST(SidecarStart, StandInDaemonReportsAndStops) {
    StandIn standin;
    // The binding follows StandIn's member order and gives references, so home and state here are
    // the same objects the start used.
    auto& [home, state, events, killer, log, tasks] = standin;
    ASSERT_TRUE(tasks) << tasks.error().message;
    // Four kill_by_name calls at this point, all from the sweep that runs before the launch.
    EXPECT_EQ(killer.calls, 4);
    EXPECT_EQ(state.daemon_status.copy(), qv::app::SidecarStatus::running());
    // The first event is the state from the daemon's first line, which also fills the connection
    // info read next.
    ASSERT_TRUE(events->wait_count(1));
    auto conn = state.get_connection_info();
    ASSERT_TRUE(conn);
    EXPECT_EQ(state.server_data.copy().version, "2.3.9");

    // The daemon's own HTTP API answers with the token its state line brought.
    qv::http::Request req{.url = "http://127.0.0.1:" + std::to_string(conn->port) + "/standin/state"};
    // The posted line carries login true and chrome "c"; the events awaited next show it reaching
    // the reader as a state change followed by the listener.
    req.method = "POST";
    req.add_header("Authorization", conn->token);
    req.set_json(R"({"line":"{\"login\":true,\"chrome\":\"c\"}"})");
    // A 5 s total timeout keeps a silent daemon from stalling the test.
    req.total_timeout = 5s;
    ASSERT_TRUE(qv::http::send(req));
    ASSERT_TRUE(events->wait_count(3));
    const std::string logged_in = "state {\"logged_in\":true,\"port\":" + std::to_string(conn->port);
    // Only the prefix is compared, because chrome and edge follow the port in the same JSON.
    EXPECT_TRUE(events->copy()[1].starts_with(logged_in)) << events->copy()[1];
    EXPECT_EQ(events->copy()[2], "listener");

    // The application stops the daemon here; its output then ends, so the join below can return.
    qv::app::shutdown_server(state, killer, log.sink());
    tasks->join();
    const auto all = events->copy();
    // Stopped by the application: no word of a service that stopped by itself.
    for (const auto& e : all) EXPECT_FALSE(e.starts_with("stopped")) << e;
    // The status stays running: a stop the application asked for is not turned into failed, unlike
    // the SIGKILL case below.
    EXPECT_EQ(state.daemon_status.copy(), qv::app::SidecarStatus::running());
    // The last event is the sign-out at end of output, keeping chrome "c" from the posted line and
    // whatever edge server_data holds, dumped with nlohmann to match the text form.
    EXPECT_EQ(all.back(), "state {\"logged_in\":false,\"port\":" + std::to_string(conn->port) +
                              ",\"chrome\":\"c\",\"edge\":" + nlohmann::json(*state.server_data.copy().edge).dump() + "}");
    // Take the mutex the sink writes under before reading the lines.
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
    // A directory passed as the binary: the sweep still runs, then the start fails as
    // MissingBinary with that path in the message.
    auto folder = qv::app::start_server_with_binary(state, dir.path(), events, killer);
    ASSERT_FALSE(folder);
    EXPECT_EQ(killer.calls, 4);  // the sweep runs first
    EXPECT_EQ(folder.error().variant, ServerStartError::Variant::MissingBinary);
    EXPECT_EQ(folder.error().message, "quorvane_server 文件不存在或不可访问: " + dir.path().string());

    const fs::path garbage = dir.path() / "garbage";
    // A plain file that cannot be run as a program, so the start gets as far as launching and
    // fails there.
    std::ofstream(garbage) << "\x7f\x01 not a program";
    auto bad = qv::app::start_server_with_binary(state, garbage, events, killer);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().variant, ServerStartError::Variant::LaunchFailed);
    EXPECT_TRUE(bad.error().message.starts_with("启动 quorvane_server 失败: "));
    // A failed launch leaves the status at starting and stores no child in daemon_child.
    EXPECT_EQ(state.daemon_status.copy(), qv::app::SidecarStatus::starting());
    EXPECT_EQ(*state.daemon_child.lock(), nullptr);

    // Search roots under dir that do not exist and no third root, so no kb executable can be
    // found.
    qv::app::SearchRoots nowhere{dir.path() / "res", dir.path() / "exe", std::nullopt};
    ::setenv("HOME", dir.path().c_str(), 1);
    // Ignores every knowledge-base event; only the returned error string is checked.
    class NoKb : public qv::app::KbEvents {
        std::expected<void, std::string> state_changed(const qv::app::KbStatePayload&) override { return {}; }
        void fatal_error(const std::string&) override {}
        void hand_over_master_key() override {}
        void stopped(const std::string&) override {}
    };
    auto kb = qv::app::start_kb_server(state, nowhere, std::make_shared<NoKb>(), killer, [](auto&) {});
    ASSERT_FALSE(kb);
    EXPECT_EQ(kb.error(), "知识库外部组件缺失，请重新安装应用");
}

// A process that has ended and been reaped is gone; a zombie still takes signals.
bool reaped(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Polls every 25 ms for 400 rounds, about 10 s, then checks once more, so a condition met right at
// the deadline still counts.
bool wait_until(const std::function<bool()>& done) {
    for (int i = 0; i < 400; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(25ms);
    }
    return done();
}

// The daemon killed from outside: its child is reaped, the daemon counts as failed, the interface
// hears that restarting brings it back, and a request to it says so in the user's language.
TEST(SidecarStart, ADaemonEndedFromOutsideIsReapedAndReported) {
    StandIn standin;
    auto& [home, state, events, killer, log, tasks] = standin;
    ASSERT_TRUE(tasks) << tasks.error().message;
    ASSERT_TRUE(events->wait_count(1));
    // Reads the pid through the guarded daemon_child, which must still hold the child after a
    // successful start.
    const auto pid = (*state.daemon_child.lock())->pid();
    ASSERT_TRUE(pid);

    // SIGKILL gives the daemon no chance to report, so everything that follows comes from the end
    // of its output and its reaping.
    ASSERT_EQ(::kill(*pid, SIGKILL), 0);
    const std::string told = "stopped 后台服务已停止运行，请重新启动 Quorvane 以恢复";
    // The stopped event arrives on another thread some time after the kill, so poll for it instead
    // of asserting at once.
    ASSERT_TRUE(wait_until([&] {
        const auto all = events->copy();
        return std::find(all.begin(), all.end(), told) != all.end();
    })) << "no word of the stop";
    // After the join, the pid must be gone even as a zombie, which reaped checks through kill(pid,
    // 0) failing with ESRCH.
    tasks->join();
    EXPECT_TRUE(reaped(*pid)) << "the daemon was left a zombie";
    const auto all = events->copy();
    EXPECT_TRUE(all[all.size() - 2].starts_with("state {\"logged_in\":false")) << all[all.size() - 2];
    EXPECT_EQ(all.back(), told) << "told once, after the sign-out it brings";
    EXPECT_EQ(state.daemon_status.copy(),
              qv::app::SidecarStatus::failed("后台服务已停止运行，请重新启动 Quorvane 以恢复"));
    {
        std::lock_guard lock(log.mutex);
        // The exit line names the signal number and name, which tells a kill apart from a clean
        // exit in the log.
        EXPECT_NE(std::find(log.lines.begin(), log.lines.end(), "quorvane_server 已退出: signal: 9 (SIGKILL)"),
                  log.lines.end());
    }

    auto client = qv::app::daemon_client_from_state(state);
    ASSERT_TRUE(client) << "the token stays, so the request is sent";
    // The request fails with the stopped text, not a bare connection error, because the failed
    // status is consulted for the reply.
    auto reply = client->get<nlohmann::json>("/user/info");
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().text(), "后台服务已停止运行，请重新启动 Quorvane 以恢复");

    // The stop at exit finds nothing left to wait for and tells nothing more.
    qv::app::shutdown_server(state, killer, log.sink());
    // shutdown_server adds no event, so the count still equals the snapshot taken before it.
    EXPECT_EQ(events->copy().size(), all.size());
}

// Records knowledge-base events the same way, without a condition variable because tests read it
// only after join; hand_over_master_key records nothing.
class KbRecorder : public qv::app::KbEvents {
  public:
    std::expected<void, std::string> state_changed(const qv::app::KbStatePayload& p) override {
        push("state " + p.to_json());
        return {};
    }
    void fatal_error(const std::string& m) override { push("fatal " + m); }
    void hand_over_master_key() override {}
    void stopped(const std::string& m) override { push("stopped " + m); }
    void push(std::string e) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(e));
    }
    std::vector<std::string> copy() {
        std::lock_guard lock(mutex);
        return events;
    }
    std::mutex mutex;
    std::vector<std::string> events;
};

// A knowledge-base service that reports itself ready and then ends: reaped and reported the same
// way; one that ends after a fatal line was reported by that line and is only reaped.
TEST(SidecarStart, AKnowledgeBaseThatEndsIsReapedAndReported) {
    struct Case {
        std::string name;
        std::string lines;
        std::vector<std::string> events;
        qv::app::SidecarStatus status;
        std::string request_text;
    };
    // A closed port means a request reaches no server, so the text asserted later comes from the
    // reported status.
    const qv::test::ClosedPort closed;
    const std::string port = std::to_string(closed.port());
    const std::string ready = "state {\"ready\":true,\"port\":" + port + "}";
    const std::string gone = "state {\"ready\":false,\"port\":" + port + "}";
    const std::string stopped_text = "知识库服务已停止运行，请重新启动 Quorvane 以恢复";
    // In "ends" the script prints only the ready line, so end of output brings the not-ready state
    // and then the stopped event; in "fatal" a second line with error true reports its message,
    // the status keeps it and no stopped event follows, yet a later request still answers with the
    // stopped text.
    const std::vector<Case> cases = {
        {"ends",
         R"({"auth":"t","port":)" + port + "}",
         {ready, gone, "stopped " + stopped_text},
         qv::app::SidecarStatus::failed(stopped_text),
         stopped_text},
        {"fatal",
         R"({"auth":"t","port":)" + port + R"(}\n{"error":true,"msg":"数据库损坏"})",
         {ready, "fatal 数据库损坏", gone},
         qv::app::SidecarStatus::failed("数据库损坏"),
         stopped_text},
    };
    for (const auto& c : cases) {
        qv::test::TempDir dir;
        ::setenv("HOME", dir.path().c_str(), 1);
        const fs::path exe = dir.path() / "quorvane_kb";
        // It ends once the test has its process id, however late the test gets to read it (20 s at most).
        const fs::path go = dir.path() / "go";
        // The script prints c.lines, where printf turns the literal \n into a line break, then
        // polls for the go file every 0.05 s for up to 400 rounds (20 s), so it is still alive
        // when the test reads its pid.
        std::ofstream(exe) << "#!/bin/sh\nprintf '" << c.lines << "\\n'\ni=0\nwhile [ ! -e '" << go.string()
                           << "' ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done\n";
        // 0755 makes the script executable so the launch can run it.
        fs::permissions(exe, fs::perms(0755));
        AppState state;
        auto events = std::make_shared<KbRecorder>();
        CountingKiller killer;
        SafeLog log;
        // Both search roots are dir, so quorvane_kb is found there.
        auto tasks = qv::app::start_kb_server(state, {dir.path(), dir.path(), std::nullopt}, events, killer, log.sink());
        ASSERT_TRUE(tasks) << c.name << ": " << tasks.error();
        const auto pid = (*state.kb_child.lock())->pid();
        ASSERT_TRUE(pid) << c.name;
        // Creating go lets the script leave its wait loop and end.
        std::ofstream{go};
        tasks->join();
        EXPECT_TRUE(reaped(*pid)) << c.name << ": left a zombie";
        EXPECT_EQ(events->copy(), c.events) << c.name;
        EXPECT_EQ(state.kb_status.copy(), c.status) << c.name;
        auto client = qv::app::kb_client_from_state(state);
        ASSERT_TRUE(client) << c.name;
        auto reply = client->get<nlohmann::json>("/api/v1/config/master-key/status");
        ASSERT_FALSE(reply) << c.name;
        EXPECT_EQ(reply.error().text(), c.request_text) << c.name;
    }
}

}  // namespace

namespace {

// A service whose start failed (no ready line) has failed, not "not yet ready": the event and every
// later request say why, a full disk and a damaged database in the user's words.
TEST(SidecarStart, AKnowledgeBaseWhoseStartFailedSaysWhyToEveryRequest) {
    struct Case {
        std::string name;
        std::string msg;
        std::string told;
    };
    // A message mentioning disk space is expected to come back in the full-disk wording, with the
    // original message in brackets at the end.
    const std::string full = "open db: ping sqlite: disk I/O error (磁盘空间不足)";
    const std::string damaged =
        "知识库数据库已损坏：/home/u/.Quorvane/kb.db。损坏的文件已另存一份副本：/home/u/.Quorvane/"
        "kb.db.damaged-20260101-120000。数据库无法打开，知识库服务未能启动（ping sqlite: database disk "
        "image is malformed）";
    // A damaged-database message loses its "open db: " prefix and gains the start-failed prefix;
    // any other message passes through unchanged.
    const std::vector<Case> cases = {
        {"full disk", full,
         "知识库服务启动失败：磁盘空间不足，请清理磁盘空间后重新启动 Quorvane（" + full + "）"},
        {"damaged database", "open db: " + damaged, "知识库服务启动失败：" + damaged},
        {"other", "load config: write kb.json: permission denied",
         "load config: write kb.json: permission denied"},
    };
    for (const auto& c : cases) {
        qv::test::TempDir dir;
        ::setenv("HOME", dir.path().c_str(), 1);
        const fs::path exe = dir.path() / "quorvane_kb";
        // One JSON line with code -3, error true and c.msg, then exit 255, with no ready line ever
        // printed.
        std::ofstream(exe) << "#!/bin/sh\nprintf '%s\\n' '{\"code\":-3,\"error\":true,\"msg\":\"" << c.msg
                           << "\"}'\nexit 255\n";
        fs::permissions(exe, fs::perms(0755));
        AppState state;
        auto events = std::make_shared<KbRecorder>();
        CountingKiller killer;
        SafeLog log;
        auto tasks = qv::app::start_kb_server(state, {dir.path(), dir.path(), std::nullopt}, events, killer,
                                              log.sink());
        // The start itself succeeds; the failure shows only in what the reader reports.
        ASSERT_TRUE(tasks) << c.name << ": " << tasks.error();
        tasks->join();
        const auto got = events->copy();
        ASSERT_FALSE(got.empty()) << c.name;
        // The first event is the fatal one carrying the rewritten text.
        EXPECT_EQ(got.front(), "fatal " + c.told) << c.name;
        EXPECT_EQ(state.kb_status.copy(), qv::app::SidecarStatus::failed(c.told)) << c.name;
        auto client = qv::app::kb_client_from_state(state);
        // With no ready line no client can be built, and its error displays the same text as the
        // status.
        ASSERT_FALSE(client) << c.name;
        EXPECT_EQ(client.error().display(), c.told) << c.name;
    }
}

}  // namespace
