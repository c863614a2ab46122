/*
 * Feeds canned lines through pipes to the daemon and knowledge-base stdout readers, then checks
 * what they send through a recording sink, the fatal-dialog hook and the exit request. A reader
 * runs until end of input. On a fatal line it shows the dialog, then emits the fatal event, then
 * requests exit. The last two tests pin that the hook built by wait_for_fatal_dialog blocks the
 * reader until its dialog is closed or its callback is dropped, using HeldDialogs and wait_until
 * to coordinate the test thread with the reader thread.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/app_state.hpp"
#include "server/sidecar_events.hpp"
#include "shell/message_dialog.hpp"
#include "shell/testing/recording_event_sink.hpp"

using nlohmann::json;

namespace {

// Returns the read end of a pipe that already holds text, with the write end closed so a reader
// hits end of input after the last line; it returns -1 on failure. The text is written before any
// reader exists, so it must fit the pipe's buffer.
int pipe_with(const std::string& text) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    if (::write(fds[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) return -1;
    ::close(fds[1]);
    return fds[0];
}

TEST(SidecarEvents, ReadersEmitThroughTheSink) {
    qv::app::AppState state;
    qv::shell::testing::RecordingEventSink sink;
    qv::app::SinkKbEvents kb(sink, state);
    // An auth/port line marks kb ready and an error line becomes a fatal event; at end of input
    // the reader reports not ready but keeps the last port.
    qv::app::read_kb_stdout(pipe_with("{\"auth\":\"t\",\"port\":7}\n{\"error\":true,\"msg\":\"m\"}\n"), state, kb,
                            [](auto&) {});
    int exits = 0;
    std::vector<std::string> dialogs;
    // ensure_listener is left empty, and exits sums the requested statuses, so a single request
    // with status 1 gives 1.
    qv::app::SinkDaemonEvents daemon(sink, {.ensure_listener = {},
                                            .show_fatal_dialog = [&](const std::string& m) { dialogs.push_back(m); },
                                            .request_exit = [&](int s) { exits += s; }});
    qv::app::read_daemon_stdout(pipe_with("{\"code\":-1,\"msg\":\"bye\"}\n"), state, daemon, [](auto&) {});
    kb.stopped("kb gone");
    daemon.stopped("daemon gone");

    std::vector<std::pair<std::string, json>> got;
    for (const auto& s : sink.sent()) {
        EXPECT_FALSE(s.target);  // every window
        got.emplace_back(s.event, s.payload);
    }
    // Order matters. The daemon reader sends a state event before the fatal one and again at end
    // of input, with nulls for port and browsers since none were reported, and stopped() maps to
    // the plain error events.
    const std::vector<std::pair<std::string, json>> expected = {
        {"kb:state-changed", json{{"ready", true}, {"port", 7}}},
        {"kb:fatal-error", json{{"message", "m"}}},
        {"kb:state-changed", json{{"ready", false}, {"port", 7}}},
        {"daemon:state-changed", json{{"logged_in", false}, {"port", nullptr}, {"chrome", nullptr}, {"edge", nullptr}}},
        {"daemon:fatal-error", json{{"message", "bye"}}},
        {"daemon:state-changed", json{{"logged_in", false}, {"port", nullptr}, {"chrome", nullptr}, {"edge", nullptr}}},
        {"kb:error", json{{"message", "kb gone"}}},
        {"daemon:error", json{{"message", "daemon gone"}}},
    };
    EXPECT_EQ(got, expected);
    EXPECT_EQ(dialogs, std::vector<std::string>{"bye"});
    EXPECT_EQ(exits, 1);
}

// Keeps each dialog open until the test closes it (or drops it, as a port whose window went away).
class HeldDialogs final : public qv::shell::DialogPort {
  public:
    // This runs on the reader's thread; the closer is kept rather than called, which is what holds
    // the reader.
    void show_message(const qv::shell::MessageDialog& dialog, std::function<void(bool)> on_closed) override {
        std::lock_guard lock(mutex_);
        shown_.push_back(dialog);
        closers_.push_back(std::move(on_closed));
    }
    std::vector<qv::shell::MessageDialog> shown() {
        std::lock_guard lock(mutex_);
        return shown_;
    }
    void close_first() {
        std::function<void(bool)> closer;
        {
            std::lock_guard lock(mutex_);
            // Only the first closer runs. All are cleared under the lock, and the chosen one is
            // called after the lock is released, so a closer that reenters this port cannot
            // deadlock.
            closer = std::move(closers_.front());
            closers_.clear();
        }
        closer(false);
    }
    void drop_all() {
        std::lock_guard lock(mutex_);
        // Destroys every closer without calling it, as when the window owning a dialog disappears.
        closers_.clear();
    }

  private:
    std::mutex mutex_;
    std::vector<qv::shell::MessageDialog> shown_;
    std::vector<std::function<void(bool)>> closers_;
};

// Polls for about two seconds in 10 ms steps, then checks once more so a condition met during the
// last sleep still counts.
bool wait_until(const std::function<bool()>& done) {
    for (int i = 0; i < 200; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

// The reader holds the fatal sequence at the dialog: nothing after it happens until the box is closed.
TEST(SidecarEvents, FatalLineWaitsForTheDialogBeforeTheFatalEventAndTheExit) {
    qv::app::AppState state;
    qv::shell::testing::RecordingEventSink sink;
    HeldDialogs dialogs;
    std::atomic<int> exit_status{-1};
    qv::app::SinkDaemonEvents daemon(sink, {.ensure_listener = {},
                                            .show_fatal_dialog = qv::app::wait_for_fatal_dialog(dialogs),
                                            .request_exit = [&](int s) { exit_status = s; }});
    const int fd = pipe_with("{\"code\":-1,\"msg\":\"端口被占用\"}\n");
    // The reader gets its own thread because it blocks inside the dialog hook.
    auto reader = std::async(std::launch::async, [&] { qv::app::read_daemon_stdout(fd, state, daemon, [](auto&) {}); });

    ASSERT_TRUE(wait_until([&] { return !dialogs.shown().empty(); }));
    const auto shown = dialogs.shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].kind, qv::shell::MessageDialog::Kind::Error);
    EXPECT_EQ(shown[0].title, "服务启动失败");
    EXPECT_EQ(shown[0].message, "端口被占用");
    EXPECT_FALSE(shown[0].button.empty());
    // The grace period shows the reader is held at the dialog rather than merely slow to reach the
    // next step.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(reader.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_TRUE(sink.named("daemon:fatal-error").empty());
    EXPECT_EQ(exit_status, -1);

    // Closing with false releases the reader, which then emits the fatal event and requests exit
    // with status 1.
    dialogs.close_first();
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(sink.named("daemon:fatal-error").size(), 1u);
    EXPECT_EQ(exit_status, 1);
}

TEST(SidecarEvents, ADialogDroppedUnclosedDoesNotHoldTheReaderForever) {
    HeldDialogs dialogs;
    auto hook = qv::app::wait_for_fatal_dialog(dialogs);
    // The hook is called directly with a message and must block until its dialog ends.
    auto waiting = std::async(std::launch::async, [&] { hook("x"); });
    ASSERT_TRUE(wait_until([&] { return !dialogs.shown().empty(); }));
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    // No closer is ever called; destroying them alone must release the hook.
    dialogs.drop_all();
    EXPECT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

}  // namespace
