// The real dispatcher and the real command bodies against a daemon that takes every connection and
// never answers: calls that wait on it, or on a converter that does not end, leave the quick
// commands free.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "commands/command_table.hpp"
#include "commands/kb.hpp"
#include "commands/registry.hpp"
#include "config/capabilities.hpp"
#include "core/app_state.hpp"
#include "fixtures/closed_port.hpp"
#include "fixtures/process_figures.hpp"
#include "fixtures/scripted_server.hpp"
#include "fixtures/test_paths.hpp"
#include "run/command_wiring.hpp"
#include "shell/dispatcher.hpp"
#include "shell/testing/recording_event_sink.hpp"
#include "util/task_threads.hpp"

namespace fs = std::filesystem;
using qv::shell::Json;
using qv::test::Reply;

namespace {

using namespace std::chrono_literals;

const qv::shell::CallerContext kMain{"main", "main", "quorvane://localhost/index.html", true};

class SlowPeers : public ::testing::Test {
  protected:
    SlowPeers() {
        ::setenv("HOME", home_.path().c_str(), 1);  // each test runs in its own process
        // A converter is installed, and the video cover's ffmpeg runs until the test lets it go.
        const fs::path bin = qv::test::install_stub_program(home_.path(), "pandoc");
        qv::test::install_stub_program(home_.path(), "ffmpeg",
                                       "#!/bin/sh\ntouch '" + (home_.path() / "ffmpeg-started").string() +
                                           "'\nwhile [ ! -e '" + gate().string() + "' ]; do sleep 0.05; done\n");
        const char* path = std::getenv("PATH");
        ::setenv("PATH", (bin.string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
        std::ofstream(home_.path() / "a.png") << "\x89PNG\r\n\x1a\n";
        std::ofstream(home_.path() / "v.mp4") << "x";
        std::ofstream(home_.path() / "in.docx") << "x";

        for (int i = 0; i < 64; ++i) daemon_.add(Reply::stall_before_head());
        state_.server_data.with([&](qv::app::ServerData& d) {
            d.port = daemon_.port();
            d.token = "tok";
        });
        qv::app::install_app_commands(commands_, bodies_, state_);
    }

    ~SlowPeers() override { std::ofstream{gate()}; }

    fs::path gate() const { return home_.path() / "ffmpeg-may-end"; }

    // Sends a call; the future holds its reply.
    std::shared_future<Json> send(const std::string& cmd, const std::string& args) {
        auto done = std::make_shared<std::promise<Json>>();
        std::shared_future<Json> reply = done->get_future().share();
        dispatcher_.dispatch(Json{{"cmd", cmd}, {"args", Json::parse(args)}}, kMain,
                             [done](Json r) { done->set_value(std::move(r)); });
        return reply;
    }

    qv::test::TempDir home_;
    qv::app::AppState state_;
    qv::app::CommandRegistry bodies_ = qv::app::make_command_registry();
    qv::shell::CommandRegistry commands_, plugins_;
    qv::shell::WorkerPool pool_{qv::shell::WorkerPool::default_core()};
    qv::shell::Dispatcher dispatcher_{qv::config::access_tables(), commands_, plugins_, pool_};
    // Goes first, so its stalled replies end before the pool joins the calls that wait on them.
    qv::test::ScriptedServer daemon_;
};

TEST_F(SlowPeers, QuickCommandsAnswerAndFurtherDaemonCallsGoOutWhileSixteenSlowOnesWait) {
    const std::string png = (home_.path() / "a.png").string();
    const std::string out = (home_.path() / "out.docx").string();
    const std::string video = (home_.path() / "v.mp4").string();
    const std::vector<std::pair<std::string, std::string>> slow = {
        {"sys_export", R"({"path":"/tmp/x.qvd"})"},
        {"sys_import", R"({"path":"/tmp/x.qvd"})"},
        {"login_account", R"({"platformId":1})"},
        {"open_account_manager", R"({"aids":[1,2]})"},
        {"check_proxy", R"({"pid":1})"},
        {"import_proxies", R"({"path":"/tmp/p.txt"})"},
        {"upload_image_to_daemon", R"({"sourcePath":")" + png + R"("})"},
        {"upload_image_bytes_to_daemon", R"({"data":"iVBORw0KGgo=","ext":"png"})"},
        {"pandoc_input", R"({"filePath":")" + (home_.path() / "in.docx").string() + R"("})"},
        {"pandoc_output", R"({"markdown":"# t","filePath":")" + out + R"("})"},
        {"create_video", R"({"title":"t","desc":"","files":[")" + video + R"("],"thumb":[]})"},
        {"get_accounts", "{}"},
        {"get_proxies", "{}"},
        {"get_categories", "{}"},
        {"get_platforms", "{}"},
        {"get_dashboard", "{}"},
    };
    std::vector<std::shared_future<Json>> waiting;
    for (const auto& [cmd, args] : slow) waiting.push_back(send(cmd, args));
    // Fifteen wait on the daemon, the video on its cover.
    if (!daemon_.wait_request(14, 10s)) {
        for (std::size_t i = 0; i < waiting.size(); ++i) {
            if (waiting[i].wait_for(0ms) == std::future_status::ready) {
                ADD_FAILURE() << slow[i].first << " did not wait: " << waiting[i].get().dump();
            }
        }
        FAIL() << daemon_.requests().size() << " requests arrived";
    }
    for (int i = 0; i < 200 && !fs::exists(home_.path() / "ffmpeg-started"); ++i)
        std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(fs::exists(home_.path() / "ffmpeg-started"));

    for (const char* quick : {"get_settings", "get_server_status"}) {
        auto reply = send(quick, "{}");
        ASSERT_EQ(reply.wait_for(2s), std::future_status::ready) << quick << " waited behind the slow calls";
        EXPECT_EQ(reply.get().value("ok", false), true) << reply.get().dump();
    }
    (void)send("get_overview", "{}");
    const auto further = daemon_.wait_request(15, 2s);
    ASSERT_TRUE(further.has_value()) << "a further daemon call waited behind the slow ones";
    EXPECT_EQ(further->target, "/home/overview");
    for (std::size_t i = 0; i < waiting.size(); ++i) {
        EXPECT_EQ(waiting[i].wait_for(0ms), std::future_status::timeout) << slow[i].first << " did not wait";
    }
}

// A thousand reads wait on a daemon that never answers: they hold the daemon's share of the pool
// and no more, the process keeps its threads and descriptors well below the limits, and quick
// commands, the knowledge-base service and local work still answer.
TEST_F(SlowPeers, AThousandWaitingCallsStayInTheDaemonsShareAndLeaveOtherPeersAnswering) {
    constexpr int kCalls = 1000;
    const std::size_t cap = qv::shell::WorkerPool::Limits{}.shares[0];
    qv::test::SilentListener silent;
    state_.server_data.with([&](qv::app::ServerData& d) { d.port = silent.port(); });
    const std::size_t threads_before = qv::test::process_threads();
    const std::size_t fds_before = qv::test::open_descriptors();
    auto answered = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < kCalls; ++i) {
        dispatcher_.dispatch(Json{{"cmd", "get_accounts"}, {"args", Json::object()}}, kMain,
                             [answered](Json) { ++*answered; });
    }
    for (int i = 0; i < 400 && pool_.figures().busy_waiting_threads < cap; ++i) std::this_thread::sleep_for(25ms);
    std::this_thread::sleep_for(200ms);  // time for any call beyond the cap to start, were it to
    const auto held = pool_.figures();
    EXPECT_EQ(held.busy_waiting_threads, cap);
    EXPECT_EQ(held.queued_waiting, kCalls - cap);
    EXPECT_EQ(answered->load(), 0) << "calls did not wait";
    EXPECT_LE(qv::test::process_threads(), threads_before + cap);
    // A socket and the transfer's wake-up pair for each waiting call.
    EXPECT_LE(qv::test::open_descriptors(), fds_before + 3 * cap);

    // Every command marked quick answers, and none of them asks the daemon anything.
    state_.server_data.with([&](qv::app::ServerData& d) { d.port = daemon_.port(); });
    const std::map<std::string, std::string> args = {
        {"update_settings", R"({"input":{}})"},
        {"mark_notification_read", R"({"id":"n1"})"},
        {"create_fingerprint_template", R"({"name":"t"})"},
        {"update_fingerprint_template", R"({"id":"f1","name":"t"})"},
        {"delete_fingerprint_template", R"({"id":"f1"})"},
    };
    int quick_commands = 0;
    for (const auto& command : qv::app::command_table()) {
        if (command.lane != qv::shell::Lane::Quick) continue;
        ++quick_commands;
        const std::string name(command.name);
        auto reply = send(name, args.contains(name) ? args.at(name) : "{}");
        ASSERT_EQ(reply.wait_for(2s), std::future_status::ready) << name << " waited behind the slow calls";
        const Json got = reply.get();
        EXPECT_FALSE(got.value("error", "").starts_with("invalid args")) << name << ": " << got.dump();
    }
    EXPECT_GE(quick_commands, 3);
    EXPECT_EQ(daemon_.connections(), 0) << "a quick command called the daemon";
    state_.server_data.with([&](qv::app::ServerData& d) { d.port = silent.port(); });

    // The knowledge-base service and a file read each have lines of their own.
    qv::shell::testing::RecordingEventSink sink;
    qv::TaskThreads tasks;
    qv::app::install_kb_commands(bodies_, sink, tasks);
    qv::test::ScriptedServer kb;
    kb.route("/api/v1/knowledge-bases/k1",
             Reply(200).header("Content-Type", "application/json").body(R"({"code":200,"msg":"ok","data":{"id":"k1"}})"));
    state_.kb_data.with([&](qv::app::KbServerData& d) {
        d.port = kb.port();
        d.token = "kbtok";
    });
    std::ofstream(home_.path() / "note.txt") << "笔记";
    const std::pair<const char*, std::string> others[] = {
        {"kb_get_knowledge_base", R"({"id":"k1"})"},
        {"read_text_file_utf8", R"({"path":")" + (home_.path() / "note.txt").string() + R"("})"},
    };
    for (const auto& [name, call_args] : others) {
        auto reply = send(name, call_args);
        ASSERT_EQ(reply.wait_for(2s), std::future_status::ready) << name << " waited behind the daemon's calls";
        EXPECT_EQ(reply.get().value("ok", false), true) << name << ": " << reply.get().dump();
    }
    EXPECT_EQ(answered->load(), 0) << "the daemon's calls did not wait";

    // Reset, the held calls fail at once and the queued ones find the port closed.
    silent.close();
    for (int i = 0; i < 600 && answered->load() < kCalls; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(answered->load(), kCalls);
}

}  // namespace
