#pragma once

// The application's start and end as ordered effects over small interfaces, so the order can be
// checked with fakes and the real application only supplies the effects.
//
//     LifecycleEffects fx = ...;                 // windows, dialog, sidecar starts and stops, exit
//     setup_app(state, fx);                      // on the main thread, once the loop is ready
//     cleanup_and_exit(state, fx);               // the quit path, on a worker thread
//     handle_exit_event(state, fx);              // on the main thread when the loop ends

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <stdexcept>
#include <string_view>

#include "core/app_state.hpp"
#include "shell/event_sink.hpp"
#include "shell/message_dialog.hpp"
#include "shell/window_port.hpp"

namespace qv::app {

inline constexpr std::string_view kMainWindow = "main";

// Every effect the start and the end have on the world. A missing function does nothing (or, for
// those with a result, succeeds).
struct LifecycleEffects {
    shell::WindowPort* windows = nullptr;
    shell::DialogPort* dialogs = nullptr;
    shell::EventSink* events = nullptr;

    std::function<std::expected<std::filesystem::path, std::string>()> resolve_daemon;
    std::function<std::expected<void, std::string>()> create_tray;
    std::function<void()> migrate_converter;
    // Runs `task` in the background without waiting for it.
    std::function<void(std::function<void()> task)> spawn;
    std::function<void(const std::filesystem::path& daemon)> start_daemon;
    std::function<void()> start_kb;
    std::function<void()> check_for_update;
    // The main window's interface has registered its listener for a found update; absent: it has.
    std::function<bool()> interface_listens_for_updates;
    // Waits `duration`; false when the application is ending and the caller should stop.
    std::function<bool(std::chrono::seconds duration)> wait;

    // Hides the main window (the tray also refreshes its menu).
    std::function<void()> hide_window;
    std::function<void()> clear_notifications;
    std::function<void()> shutdown_server;
    std::function<void()> shutdown_kb_server;
    // How many editor windows hold edits that quitting would lose.
    std::function<std::size_t()> count_unsaved_edits;
    // Set while the quit's question is open, so a second quit does not stack another.
    std::atomic<bool> asking_to_quit{false};
    std::function<void(int status)> request_exit;
    // Ends the process now with `status`, whatever is still running; absent: `request_exit`.
    std::function<void(int status)> end_process;
    // Standard error by default.
    std::function<void(const std::string& line)> log;
};

// Thrown when showing the main window fails at start; nothing can go on without it.
struct FatalStartError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The error of the tray creation, if any; the caller ends the start on it.
std::expected<void, std::string> setup_app(AppState& state, LifecycleEffects& fx);

// The first check 5 s after start, or once the main window's interface listens for its news (a
// minute later at most); then one every day, the first a day after start. Ends when `wait` says the
// application is ending.
void run_update_checks_after_start(LifecycleEffects& fx);
void run_daily_update_checks(LifecycleEffects& fx);

// Hides the main window and shows the missing-component message once per process; its closing
// ends the application with status 1. Any thread.
void show_missing_server_dialog(AppState& state, LifecycleEffects& fx, const std::string& reason);

// The message the guard shows.
shell::MessageDialog missing_server_message();

// What a close request of the main window leads to.
enum class CloseDecision { HideToTray, Quit };
CloseDecision main_close_decision(bool close_to_tray);

// The window-event handling: true prevents the close. `close_to_tray` is read only for "main".
bool handle_close_requested(const std::string& label, const std::function<bool()>& close_to_tray,
                            AppState& state, LifecycleEffects& fx);
void handle_window_destroyed(const std::string& label, LifecycleEffects& fx);

// The question a quit asks while `editors` editor windows hold unsaved edits.
shell::MessageDialog quit_question(std::size_t editors);

// The user's quit (the tray's item, or a close of the main window that quits): while editor windows
// hold unsaved edits it asks first, and only "仍然退出" goes on to the quit path.
void quit_asking_first(AppState& state, LifecycleEffects& fx);

// The quit path; its work is done at most once per process. A second call, while the first may
// still wait for a sidecar, ends the process at once.
void cleanup_and_exit(AppState& state, LifecycleEffects& fx);

// The loop is ending by any other way: stop the sidecars unless the quit path already did.
void handle_exit_event(AppState& state, LifecycleEffects& fx);

}  // namespace qv::app
