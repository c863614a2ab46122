/*
 * Implements the daemon and knowledge-base event interfaces by emitting named JSON events to every
 * window through the sink. Application-side actions come in as optional hook functions, and an
 * empty hook is skipped. Stopped notices pass through an optional reporter, which may replace the
 * message and add a restartable flag. `wait_for_fatal_dialog` builds a callback that blocks its
 * caller until the dialog port reports the dialog closed or drops it.
 */
#include "server/sidecar_events.hpp"

#include <future>
#include <memory>
#include <nlohmann/json.hpp>

#include "server/master_key.hpp"

namespace qv::app {

namespace {

// Without a reporter, the payload has only "message" and no "restartable" key. With one, the
// reporter's message replaces the given one, for example with the given-up text.
nlohmann::json stopped_payload(const StoppedReporter& report, const std::string& message) {
    if (!report) return {{"message", message}};
    const StoppedReport r = report(message);
    return {{"message", r.message}, {"restartable", r.restartable}};
}

}  // namespace

std::expected<void, std::string> SinkDaemonEvents::state_changed(const DaemonStatePayload& payload) {
    // The payload's own JSON text is emitted as is, and this always reports success.
    sink_.emit_all("daemon:state-changed", json::Text::from_written(payload.to_json()));
    return {};
}

void SinkDaemonEvents::ensure_listener() {
    if (hooks_.ensure_listener) hooks_.ensure_listener();
}

void SinkDaemonEvents::show_fatal_dialog(const std::string& message) {
    if (hooks_.show_fatal_dialog) hooks_.show_fatal_dialog(message);
}

void SinkDaemonEvents::fatal_error(const std::string& message) {
    sink_.emit_all("daemon:fatal-error", nlohmann::json{{"message", message}});
}

void SinkDaemonEvents::request_exit(int status) {
    if (hooks_.request_exit) hooks_.request_exit(status);
}

void SinkDaemonEvents::stopped(const std::string& message) {
    sink_.emit_all("daemon:error", stopped_payload(hooks_.report_stopped, message));
}

shell::MessageDialog daemon_fatal_dialog(const std::string& message) {
    return {shell::MessageDialog::Kind::Error, "服务启动失败", message, "确定"};
}

std::function<void(const std::string&)> wait_for_fatal_dialog(shell::DialogPort& dialogs) {
    // Only a reference to the port is captured, so the port must outlive the returned function.
    return [&dialogs](const std::string& message) {
        // The callback alone owns the promise: if the port drops it unclosed, the wait ends broken.
        auto closed = std::make_shared<std::promise<void>>();
        std::future<void> gone = closed->get_future();
        // The promise moves into the completion callback, so the caller keeps only the future. If
        // the callback is destroyed without running, the future becomes ready with a broken
        // promise. The callback ignores its bool argument.
        dialogs.show_message(daemon_fatal_dialog(message), [closed = std::move(closed)](bool) { closed->set_value(); });
        gone.wait();
    };
}

std::expected<void, std::string> SinkKbEvents::state_changed(const KbStatePayload& payload) {
    sink_.emit_all("kb:state-changed", json::Text::from_written(payload.to_json()));
    return {};
}

void SinkKbEvents::fatal_error(const std::string& message) {
    sink_.emit_all("kb:fatal-error", nlohmann::json{{"message", message}});
}

// Hands over the master key only through the shared application state; the event sink is not used
// here.
void SinkKbEvents::hand_over_master_key() { inject_master_key_if_logged_in(state_); }

void SinkKbEvents::stopped(const std::string& message) {
    sink_.emit_all("kb:error", stopped_payload(report_stopped_, message));
}

}  // namespace qv::app
