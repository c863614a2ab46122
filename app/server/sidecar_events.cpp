#include "server/sidecar_events.hpp"

#include <nlohmann/json.hpp>

#include "server/master_key.hpp"

namespace qv::app {

std::expected<void, std::string> SinkDaemonEvents::state_changed(const DaemonStatePayload& payload) {
    sink_.emit_all("daemon:state-changed", nlohmann::json::parse(payload.to_json()));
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

std::expected<void, std::string> SinkKbEvents::state_changed(const KbStatePayload& payload) {
    sink_.emit_all("kb:state-changed", nlohmann::json::parse(payload.to_json()));
    return {};
}

void SinkKbEvents::fatal_error(const std::string& message) {
    sink_.emit_all("kb:fatal-error", nlohmann::json{{"message", message}});
}

void SinkKbEvents::hand_over_master_key() { inject_master_key_if_logged_in(state_); }

}  // namespace qv::app
