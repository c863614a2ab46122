#pragma once

// The interface's calls about the main window and the daemon's status. They read the shared state
// and never talk to a sidecar.

#include <nlohmann/json.hpp>

#include "core/app_error.hpp"
#include "core/app_state.hpp"
#include "shell/window_port.hpp"

namespace qv::app {

class CommandRegistry;

// Shows and focuses "main" unless the start-up guard holds it hidden; no window: nothing.
AppResult<void> show_main_window(AppState& state, shell::WindowPort& windows);

// {"status", "reason"}, keys in that order.
nlohmann::ordered_json daemon_status_json(const SidecarStatus& status);
// {"logged_in", "port", "chrome", "edge"}, keys in that order.
nlohmann::ordered_json server_status_json(const ServerData& data);

// `get_daemon_status` and `get_server_status`.
void install_status_commands(CommandRegistry& registry);
// `show_main_window`; `windows` must outlive the registry.
void install_main_window_command(CommandRegistry& registry, shell::WindowPort& windows);

}  // namespace qv::app
