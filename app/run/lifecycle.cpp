/*
 * Carries out the start, quit and exit sequences against the optional effects in LifecycleEffects;
 * the small helpers here fall back when an effect is absent. setup_app checks the daemon, makes
 * the tray and shows the main window, then spawns the sidecar starts and both update-check loops.
 * A user's quit may pass through quit_asking_first before cleanup_and_exit, and handle_exit_event
 * covers an exit by any other way. AppState's exiting and startup_blocked flags, with the effects'
 * asking_to_quit, keep each sequence from running twice.
 */
#include "run/lifecycle.hpp"

#include <cstdio>
#include <utility>

namespace qv::app {

namespace {

void log_line(LifecycleEffects& fx, const std::string& line) {
    if (fx.log) {
        fx.log(line);
    } else {
        std::fputs(line.c_str(), stderr);
    }
}

void call(const std::function<void()>& fn) {
    if (fn) fn();
}

// Without a spawn effect the task runs on the caller's thread; if a wait effect is set, setup_app
// would then block in the daily update loop.
void spawn(LifecycleEffects& fx, std::function<void()> task) {
    if (fx.spawn) {
        fx.spawn(std::move(task));
    } else {
        task();
    }
}

// An absent wait counts as the application ending, so every waiting loop stops at once.
bool wait(LifecycleEffects& fx, std::chrono::seconds duration) { return fx.wait ? fx.wait(duration) : false; }

void request_exit(LifecycleEffects& fx, int status) {
    if (fx.request_exit) fx.request_exit(status);
}

// A download may run for as long as its server keeps sending, and the exit would wait for it.
void cancel_installs(AppState& state) {
    // Each token is copied out while its lock is held and cancelled after the lock is released; an
    // empty slot is skipped.
    for (auto* slot : {&state.pandoc_install_token, &state.sidecar_update_token}) {
        const std::optional<CancelToken> token = *slot->lock();
        if (token) token->cancel();
    }
}

}  // namespace

std::expected<void, std::string> setup_app(AppState& state, LifecycleEffects& fx) {
    // Without a resolver, the daemon counts as missing and the missing-server dialog is shown.
    auto daemon = fx.resolve_daemon ? fx.resolve_daemon()
                                    : std::expected<std::filesystem::path, std::string>(std::unexpected(""));
    if (!daemon) {
        show_missing_server_dialog(state, fx, daemon.error());
        // The start still returns success; closing the dialog ends the process with status 1.
        return {};
    }
    if (fx.create_tray) {
        // A tray failure is returned before the converter migration and before any sidecar is
        // started.
        if (auto tray = fx.create_tray(); !tray) return tray;
    }
    call(fx.migrate_converter);
    if (fx.windows && fx.windows->exists(kMainWindow)) {
        if (auto shown = fx.windows->show(kMainWindow); !shown) {
            throw FatalStartError("cannot show the main window: " + shown.error());
        }
    }
    // The path is copied into the task because daemon ends with this call; fx is captured by
    // reference and must outlive the tasks.
    const std::filesystem::path path = *daemon;
    spawn(fx, [&fx, path] {
        if (fx.start_daemon) fx.start_daemon(path);
    });
    spawn(fx, [&fx] { call(fx.start_kb); });
    spawn(fx, [&fx] { run_update_checks_after_start(fx); });
    spawn(fx, [&fx] { run_daily_update_checks(fx); });
    return {};
}

void run_update_checks_after_start(LifecycleEffects& fx) {
    if (!wait(fx, std::chrono::seconds(5))) return;
    // Events reach only the listeners a page has registered by then; a main window still loading
    // would miss the release found and never open its dialog. A page that never listens holds the
    // check back a minute at most.
    constexpr int kListenerWaits = 60;
    // Up to 60 one-second waits while the listener check reports false. For example, a page that
    // starts listening 7.5 s after start gets its check at about 8 s.
    for (int i = 0; i < kListenerWaits && fx.interface_listens_for_updates && !fx.interface_listens_for_updates(); ++i) {
        if (!wait(fx, std::chrono::seconds(1))) return;
    }
    call(fx.check_for_update);
}

// Each day-long wait that ends with the application still running is followed by exactly one
// check.
void run_daily_update_checks(LifecycleEffects& fx) {
    // The timer's first tick is at once and passes without a check.
    while (wait(fx, std::chrono::seconds(86400))) call(fx.check_for_update);
}

shell::MessageDialog missing_server_message() {
    return {shell::MessageDialog::Kind::Error, "Quorvane 启动失败",
            "检测到核心服务组件 quorvane_server 缺失，Quorvane 无法启动。\n\n"
            "请将 Quorvane 安装目录和 %USERPROFILE%\\.Quorvane 添加到杀毒软件白名单，然后重新安装应用。",
            "退出软件"};
}

void show_missing_server_dialog(AppState& state, LifecycleEffects& fx, const std::string& reason) {
    log_line(fx, "quorvane_server 启动前检查失败: " + reason + "\n");
    // Only the first caller goes on to hide the window and show the dialog; later callers have
    // only logged their reason.
    if (state.startup_blocked.exchange(true)) return;
    if (fx.windows && fx.windows->exists(kMainWindow)) (void)fx.windows->hide(kMainWindow);
    // Without a dialog port the process is asked to exit with status 1 at once.
    if (!fx.dialogs) {
        request_exit(fx, 1);
        return;
    }
    fx.dialogs->show_message(missing_server_message(), [&fx](bool) { request_exit(fx, 1); });
}

CloseDecision main_close_decision(bool close_to_tray) {
    return close_to_tray ? CloseDecision::HideToTray : CloseDecision::Quit;
}

bool handle_close_requested(const std::string& label, const std::function<bool()>& close_to_tray,
                            AppState& state, LifecycleEffects& fx) {
    if (label != kMainWindow) return false;
    // Without a close_to_tray reader, the main window hides to the tray.
    const bool to_tray = close_to_tray ? close_to_tray() : true;
    if (main_close_decision(to_tray) == CloseDecision::Quit) {
        // The quit runs on a spawned task because it may wait on a dialog answer and on sidecar
        // stops; true is returned either way, so the window is never closed here.
        spawn(fx, [&state, &fx] { quit_asking_first(state, fx); });
    } else if (fx.hide_window) {
        fx.hide_window();
    } else if (fx.windows) {
        (void)fx.windows->hide(kMainWindow);
    }
    return true;
}

void handle_window_destroyed(const std::string& label, LifecycleEffects& fx) {
    // Only the destruction of an article-editor window also closes an open save-article window.
    if (!label.starts_with("article-editor") || !fx.windows) return;
    if (fx.windows->exists("save-article")) (void)fx.windows->close("save-article");
}

shell::MessageDialog quit_question(std::size_t editors) {
    // The texts of the editor window's own close question, where they fit.
    return {shell::MessageDialog::Kind::Warning, "放弃未保存的修改？",
            std::to_string(editors) + " 个编辑器窗口中有未保存的修改，退出后这些修改将丢失。", "仍然退出", "取消"};
}

void quit_asking_first(AppState& state, LifecycleEffects& fx) {
    // A quit while the exit runs already ends the process at once.
    const std::size_t unsaved = !state.exiting.load() && fx.count_unsaved_edits ? fx.count_unsaved_edits() : 0;
    if (unsaved == 0 || fx.dialogs == nullptr) {
        cleanup_and_exit(state, fx);
        return;
    }
    // While a question is open, this quit is dropped; the flag is cleared on any answer.
    if (fx.asking_to_quit.exchange(true)) return;
    fx.dialogs->show_message(quit_question(unsaved), [&state, &fx](bool quit) {
        fx.asking_to_quit = false;
        // The cleanup is spawned so that the dialog callback does not wait for the sidecars.
        if (quit) spawn(fx, [&state, &fx] { cleanup_and_exit(state, fx); });
    });
}

void cleanup_and_exit(AppState& state, LifecycleEffects& fx) {
    // The first caller sets exiting and does the work.
    if (state.exiting.exchange(true)) {
        if (fx.end_process) {
            fx.end_process(0);
        } else {
            request_exit(fx, 0);
        }
        return;
    }
    // Stopping the daemon reports a sign-out; a window still on screen would show the login page.
    if (fx.windows) {
        for (const auto& label : fx.windows->labels()) (void)fx.windows->hide(label);
    }
    cancel_installs(state);
    *state.server_data.lock() = ServerData{};
    if (auto token = std::exchange(*state.sse_listener_token.lock(), std::nullopt)) token->cancel();
    {
        // Running publish tasks are taken out and cancelled outside the lock. Queued tasks that
        // never started are dropped, and one publish:cancelled event is sent for each.
        auto tasks = std::exchange(*state.publish_tasks.lock(), {});
        for (auto& [id, token] : tasks) token.cancel();
    }
    auto queue = std::exchange(*state.publish_queue.lock(), {});
    for (const auto& task : queue) {
        if (fx.events) fx.events->emit_all("publish:cancelled", {{"taskId", task.task_id}});
    }
    // The sidecars are stopped only after windows, downloads, streams and publishing are dealt
    // with; request_exit comes last.
    call(fx.clear_notifications);
    call(fx.shutdown_server);
    call(fx.shutdown_kb_server);
    request_exit(fx, 0);
}

void handle_exit_event(AppState& state, LifecycleEffects& fx) {
    // Returns at once if cleanup_and_exit already ran. Setting exiting here makes any later
    // cleanup_and_exit only end the process.
    if (state.exiting.exchange(true)) return;
    cancel_installs(state);
    call(fx.clear_notifications);
    call(fx.shutdown_server);
    call(fx.shutdown_kb_server);
}

}  // namespace qv::app
