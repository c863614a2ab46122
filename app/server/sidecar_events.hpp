#pragma once

// The sidecar readers' events sent to every window through the shell's event sink.

#include <functional>
#include <string>

#include "core/app_state.hpp"
#include "server/state_lines.hpp"
#include "shell/event_sink.hpp"
#include "shell/message_dialog.hpp"

namespace qv::app {

// What the window hears once a sidecar ended by itself: the text, and whether it may offer to start
// the sidecar again ("restartable" beside "message" in "daemon:error" / "kb:error").
struct StoppedReport {
    std::string message;
    bool restartable = false;
};
// From the message the reader gives; without one the message goes out alone, offering nothing.
using StoppedReporter = std::function<StoppedReport(const std::string& message)>;

// "daemon:state-changed" and "daemon:fatal-error"; the listener start, the fatal dialog and the
// exit request are the application's and come in as functions (a missing one does nothing).
class SinkDaemonEvents final : public DaemonEvents {
  public:
    struct Hooks {
        std::function<void()> ensure_listener;
        std::function<void(const std::string&)> show_fatal_dialog;
        std::function<void(int)> request_exit;
        StoppedReporter report_stopped;
    };
    SinkDaemonEvents(shell::EventSink& sink, Hooks hooks) : sink_(sink), hooks_(std::move(hooks)) {}

    std::expected<void, std::string> state_changed(const DaemonStatePayload& payload) override;
    void ensure_listener() override;
    void show_fatal_dialog(const std::string& message) override;
    void fatal_error(const std::string& message) override;
    void request_exit(int status) override;
    // "daemon:error", the report the sign-in page shows.
    void stopped(const std::string& message) override;

  private:
    shell::EventSink& sink_;
    Hooks hooks_;
};

// The daemon's fatal-line dialog: an error box titled "服务启动失败" with the message and one button.
shell::MessageDialog daemon_fatal_dialog(const std::string& message);

// Shows that dialog through `dialogs` and returns once it has gone, so only the calling reader waits,
// never the main loop. A dialog dropped without being closed ends the wait too.
std::function<void(const std::string&)> wait_for_fatal_dialog(shell::DialogPort& dialogs);

// "kb:state-changed" and "kb:fatal-error"; the hand-over is the master-key one of `state`.
class SinkKbEvents final : public KbEvents {
  public:
    SinkKbEvents(shell::EventSink& sink, AppState& state, StoppedReporter report_stopped = {})
        : sink_(sink), state_(state), report_stopped_(std::move(report_stopped)) {}

    std::expected<void, std::string> state_changed(const KbStatePayload& payload) override;
    void fatal_error(const std::string& message) override;
    void hand_over_master_key() override;
    // "kb:error", the knowledge base's notice.
    void stopped(const std::string& message) override;

  private:
    shell::EventSink& sink_;
    AppState& state_;
    StoppedReporter report_stopped_;
};

}  // namespace qv::app
