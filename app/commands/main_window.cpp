/*
 * Answers the interface's window and status calls from the shared application state.
 * show_main_window reads the start-up guard both before and after showing the window, so a guard
 * raised in between still leaves the window hidden. The status commands read the daemon and server
 * records from the state and turn them into JSON objects whose keys keep a fixed order.
 */
#include "commands/main_window.hpp"

#include "commands/registry.hpp"

namespace qv::app {

namespace {
constexpr std::string_view kMain = "main";

nlohmann::json optional_text(const std::optional<std::string>& text) {
    return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}
}  // namespace

AppResult<void> show_main_window(AppState& state, shell::WindowPort& windows) {
    // While the guard holds, the call succeeds without touching the window.
    if (state.startup_blocked.load()) return {};
    if (!windows.exists(kMain)) return {};
    // Any failed window operation ends the call, wrapped as a window_op error.
    if (auto shown = windows.show(kMain); !shown) return std::unexpected(AppError::window_op(shown.error()));
    // The guard may have started between the first read and the show.
    if (state.startup_blocked.load()) {
        if (auto hidden = windows.hide(kMain); !hidden) return std::unexpected(AppError::window_op(hidden.error()));
    } else if (auto focused = windows.set_focus(kMain); !focused) {
        return std::unexpected(AppError::window_op(focused.error()));
    }
    return {};
}

nlohmann::ordered_json daemon_status_json(const SidecarStatus& status) {
    nlohmann::ordered_json out;
    switch (status.state) {
        case SidecarStatus::State::Starting: out["status"] = "starting"; break;
        case SidecarStatus::State::Running: out["status"] = "running"; break;
        case SidecarStatus::State::Failed: out["status"] = "failed"; break;
    }
    // The reason is sent only for a failed state; starting and running report null even if a
    // reason is stored.
    out["reason"] = status.state == SidecarStatus::State::Failed ? nlohmann::json(status.reason) : nullptr;
    return out;
}

nlohmann::ordered_json server_status_json(const ServerData& data) {
    nlohmann::ordered_json out;
    out["logged_in"] = data.logged_in;
    // An absent port or browser path becomes JSON null rather than a missing key, so the reply
    // always carries all four keys.
    out["port"] = data.port ? nlohmann::json(*data.port) : nlohmann::json(nullptr);
    out["chrome"] = optional_text(data.chrome);
    out["edge"] = optional_text(data.edge);
    return out;
}

void install_status_commands(CommandRegistry& registry) {
    registry.set("get_daemon_status", [](const Args&, AppState& state) -> AppResult<json::Text> {
        // Each call reads the state afresh; nothing is cached between calls.
        return daemon_status_json(state.daemon_status.copy());
    });
    registry.set("get_server_status", [](const Args&, AppState& state) -> AppResult<json::Text> {
        return server_status_json(state.server_data.copy());
    });
}

void install_main_window_command(CommandRegistry& registry, shell::WindowPort& windows) {
    // Captures windows by reference, hence the lifetime rule in the header; success replies with
    // JSON null.
    registry.set("show_main_window", [&windows](const Args&, AppState& state) -> AppResult<json::Text> {
        if (auto shown = show_main_window(state, windows); !shown) return std::unexpected(shown.error());
        return nlohmann::json(nullptr);
    });
}

}  // namespace qv::app
