#include "run/run.hpp"

#include <glib-unix.h>
#include <signal.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <iostream>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "config/app_config.hpp"
#include "config/capabilities.hpp"
#include "core/app_state.hpp"
#include "commands/article.hpp"
#include "commands/auth.hpp"
#include "commands/editor.hpp"
#include "commands/fingerprint_templates.hpp"
#include "commands/kb.hpp"
#include "commands/publish.hpp"
#include "commands/main_window.hpp"
#include "commands/settings.hpp"
#include "commands/sidecar_restart.hpp"
#include "commands/update_services.hpp"
#include "run/command_wiring.hpp"
#include "run/lifecycle.hpp"
#include "run/stored_files.hpp"
#include "server/notifications.hpp"
#include "server/process.hpp"
#include "server/sse.hpp"
#include "server/sse_listener.hpp"
#include "server/sidecar_events.hpp"
#include "server/sidecar_restart.hpp"
#include "server/sidecar_start.hpp"
#include "shell/app_shell.hpp"
#include "shell/main_thread.hpp"
#include "shell/message_dialog.hpp"
#include "shell/plugins/file_dialog.hpp"
#include "shell/plugins/host_plugins.hpp"
#include "shell/plugins/message_dialogs.hpp"
#include "shell/plugins/kv_store.hpp"
#include "shell/plugins/notifier.hpp"
#include "shell/plugins/opener.hpp"
#include "shell/plugins/single_instance.hpp"
#include "shell/plugins/tray.hpp"
#include "shell/plugins/updater.hpp"
#include "shell/tray_menu.hpp"
#include "util/data_dir.hpp"
#ifdef QV_AUTOMATION
#include "shell/testing/automation_commands.hpp"
#include "shell/testing/file_notifier.hpp"
#endif

namespace qv::app {

namespace {

// Desktop notifications; an automation build writes them to QUORVANE_TEST_NOTIFICATIONS instead when set.
shell::Notifier& host_notifier() {
#ifdef QV_AUTOMATION
    if (const char* file = std::getenv("QUORVANE_TEST_NOTIFICATIONS")) {
        static shell::testing::FileNotifier recording{file};
        return recording;
    }
#endif
    return shell::app_notifier();
}

// Builds what is compiled in once, so a fault in it ends the start with status 101 before any window.
bool build_compiled_configuration() {
    try {
        (void)config::access_tables();
        (void)config::main_window();
        return true;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[shell] the compiled-in configuration failed to build: %s\n", e.what());
        return false;
    }
}

// Background tasks of the running application. Waits end early once the application is ending,
// and the tasks are joined before the shell goes.
class Tasks {
  public:
    ~Tasks() { stop_and_join(); }
    // False once the application is ending; nothing new starts then.
    bool spawn(std::function<void()> task) {
        std::lock_guard lock(mutex_);
        if (stopping_) return false;
        threads_.emplace_back(std::move(task));
        return true;
    }
    bool wait(std::chrono::seconds duration) {
        std::unique_lock lock(mutex_);
        return !changed_.wait_for(lock, duration, [this] { return stopping_; });
    }
    void stop_and_join() {
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            threads.swap(threads_);
        }
        changed_.notify_all();
        for (auto& t : threads) {
            if (t.joinable()) t.join();
        }
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::thread> threads_;
    bool stopping_ = false;
};

SearchRoots search_roots() {
    SearchRoots roots = SearchRoots::of_running_app(std::unexpected(std::string("no resource folder")));
    if (roots.executable_dir) roots.resource_dir = *roots.executable_dir;
    return roots;
}

}  // namespace

int run(int argc, char** argv) {
    // Kept before the toolkit takes its options out, so a restart after a self-update gets them all.
    const std::vector<std::string> original_args(argv, argv + argc);
    bool automation = false;
#ifdef QV_AUTOMATION
    // WebKitWebDriver starts the program with this argument; other builds take no arguments at all.
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--automation") automation = true;
    }
#endif
    if (!build_compiled_configuration()) return 101;
    if (!shell::init_toolkit(argc, argv)) {
        std::fprintf(stderr, "qv-shell: 应用构建失败\n");
        return 101;
    }

    // A second launch hands over to the first and ends; the first brings its window forward.
    std::function<void()> on_second_launch;
    auto instance = shell::acquire_single_instance(argc, argv, [&on_second_launch](const auto&, const auto&) {
        if (on_second_launch) on_second_launch();
    });
    if (!instance) {
        std::fprintf(stderr, "[shell] single-instance check failed, starting anyway: %s\n", instance.error().c_str());
    } else if ((*instance)->role() == shell::SingleInstance::Role::Secondary) {
        return 0;
    }

    AppState state;
    CommandRegistry bodies = make_command_registry();
    shell::AppShell shell({home_dir().value_or("/"), automation, {}});
    NotificationList& notifications = app_notifications();
    notifications.set_event_sink(&shell.events());
    // Before any window asks for a store: what kills and damaged files left is dealt with.
    {
        std::vector<std::filesystem::path> folders;
        if (const auto& dir = shell::app_stores().data_dir()) folders.push_back(*dir);
        if (auto dir = editor_assets_folder()) folders.push_back(*dir);
        check_stored_files({shell::app_stores(), app_template_store(), notifications, std::move(folders)});
    }
    SseListener listener(SseListener::Deps{
        .state = state,
        .sink = shell.events(),
        .notifications = notifications,
        .notifier = &host_notifier(),
        .open_save_article_window = [&shell] { open_save_article_window(shell.windows()); }});
    install_main_window_command(bodies, shell.windows());
    install_article_window_commands(bodies, shell.windows());
    install_auth_commands(bodies, shell.events(),
                          {.ensure_listener = [&listener] { listener.ensure_started(); },
                           .clear_notifications = [&notifications] { (void)notifications.clear_all(); }});
    // Ended and joined before the shell whose event sink the streams use.
    TaskThreads kb_streams;
    install_kb_commands(bodies, shell.events(), kb_streams);
    // Likewise stopped and joined before the shell; the exit sequence cancels its streams first.
    PublishTasks publish_tasks({.state = state, .sink = shell.events(), .notifications = &notifications});
    install_publish_task_commands(bodies, publish_tasks);
    install_publish_window_command(bodies, shell.windows(), shell.events());
    install_app_commands(shell.commands(), bodies, state);
#ifdef QV_AUTOMATION
    shell::testing::register_automation_commands(shell.commands(), shell.events(), shell.windows());
#endif

    shell::GtkMessageDialogs::TestOptions dialog_test;
#ifdef QV_AUTOMATION
    // Lets a test end message boxes without a pointer: closed shortly after they show, or answered
    // from QUORVANE_TEST_DIALOG_ANSWERS, the file whose lines a test writes before each dialog it
    // expects (the paths a file chooser takes, the label of the button a message box is answered with).
    dialog_test.auto_close = std::getenv("QUORVANE_TEST_CLOSE_DIALOGS") != nullptr;
    if (const char* answers = std::getenv("QUORVANE_TEST_DIALOG_ANSWERS")) {
        dialog_test.answers = shell::DialogTestAnswers(std::filesystem::path(answers));
    }
#endif
    shell::GtkMessageDialogs message_dialogs(dialog_test);
    message_dialogs.follow_theme([] {
        auto settings = get_settings(shell::app_stores());
        return settings ? settings->theme : AppSettings{}.theme;
    });
    shell.set_script_dialogs(&message_dialogs);
    shell::GtkFileDialogs file_dialogs(dialog_test.answers);
    shell::register_file_dialog_commands(shell.plugins(), file_dialogs);
    shell::register_message_dialog_commands(shell.plugins(), message_dialogs);
    shell::register_host_plugins(shell.plugins(), {shell::app_stores(), shell::app_opener(),
                                                   shell::opener_scope(config::access_tables()),
                                                   host_notifier()});
    // Whoever waits for an open dialog is answered before the loop's last turns.
    shell.on_exit([&shell, &file_dialogs, &message_dialogs](int) {
        shell.set_script_dialogs(nullptr);
        file_dialogs.close_all();
        message_dialogs.close_all();
    });
    // Declared before the tasks, so the tasks (which use it) are joined before it goes.
    LifecycleEffects fx;
    Tasks tasks;
    fx.windows = &shell.windows();
    fx.dialogs = &message_dialogs;
    fx.events = &shell.events();
    fx.resolve_daemon = [] { return resolve_binary(search_roots(), SidecarKind::Server); };
    fx.spawn = [&tasks](std::function<void()> task) { tasks.spawn(std::move(task)); };
    fx.wait = [&tasks](std::chrono::seconds d) { return tasks.wait(d); };
    fx.request_exit = [&shell](int status) { shell.request_exit(status); };
    // An orderly exit would join the first quit's thread, which may wait 30 s for a sidecar.
    fx.end_process = [](int status) {
        kill_started_sidecars();
        shell::app_stores().save_pending();
        std::fflush(nullptr);
        std::_Exit(status);
    };
    fx.shutdown_server = [&state] { shutdown_server(state); };
    fx.shutdown_kb_server = [&state] { shutdown_kb_server(state); };
    fx.count_unsaved_edits = [&shell] { return shell.windows_with_unsaved_edits(); };
    fx.clear_notifications = [&notifications] { (void)notifications.clear_all(); };
    // The tray's quit and a termination request from outside: a second one, while the first still
    // waits for a sidecar, ends the process at once. Once the exit hooks have stopped the tasks, the
    // exit is under way and the quit path only ends the process, so it runs here. Only the tray's,
    // the user's own, asks first about unsaved edits: a termination request cannot wait for an answer.
    auto quit_by = [&state, &fx, &tasks](void (*path)(AppState&, LifecycleEffects&)) {
        return [&state, &fx, &tasks, path] {
            if (!tasks.spawn([&state, &fx, path] { path(state, fx); })) cleanup_and_exit(state, fx);
        };
    };
    std::function<void()> quit = quit_by(cleanup_and_exit);
    shell::TrayController tray(shell.windows(), state.startup_blocked, shell::app_opener(),
                               {.set_menu = {}, .quit = quit_by(quit_asking_first)}, std::cerr);
    fx.create_tray = [&tray, &shell] { return shell::create_tray(tray, shell.windows()); };
    fx.hide_window = [&tray] { tray.hide_window(); };
    on_second_launch = [&tray] { tray.handle_second_instance(); };
    // What the window hears of a sidecar that ended by itself; the restarts below decide it.
    std::function<StoppedReport(SidecarKind, const std::string&)> report_stopped;
    auto daemon_events = std::make_shared<SinkDaemonEvents>(
        shell.events(),
        SinkDaemonEvents::Hooks{
            [&listener] { listener.ensure_started(); }, wait_for_fatal_dialog(message_dialogs),
            [&shell](int status) { shell.request_exit(status); },
            [&report_stopped](const std::string& m) { return report_stopped(SidecarKind::Server, m); }});
    auto kb_events = std::make_shared<SinkKbEvents>(
        shell.events(), state,
        [&report_stopped](const std::string& m) { return report_stopped(SidecarKind::Kb, m); });
    ProcessSidecarControl restart_control(
        {.state = state, .roots = search_roots, .daemon_events = daemon_events, .kb_events = kb_events});
    SidecarRestarts restarts({.state = state,
                              .control = restart_control,
                              .events = shell.events(),
                              .before_daemon_start = [&listener] { listener.stop(); }});
    report_stopped = [&restarts](SidecarKind kind, const std::string& m) {
        return restarts.stopped(kind, m);
    };
    install_restart_command(bodies, restarts);
    fx.start_daemon = [&state, &fx, &shell, daemon_events](const std::filesystem::path& path) {
        auto started = start_server_with_binary(state, path, daemon_events);
        if (started) {
            started->detach();
            return;
        }
        const std::string text = started.error().display();
        if (started.error().variant == ServerStartError::Variant::MissingBinary) {
            show_missing_server_dialog(state, fx, text);
            return;
        }
        *state.daemon_status.lock() = SidecarStatus::failed(text);
        std::fprintf(stderr, "服务启动失败: %s\n", text.c_str());
        shell.events().emit_all("daemon:error", {{"message", text}});
    };
    UpdateServices updates({.state = state,
                            .events = shell.events(),
                            .roots = search_roots,
                            .daemon_events = daemon_events,
                            .kb_events = kb_events,
                            .restart = [&shell] { shell.request_restart(); }});
    shell.set_restart_command(shell::running_executable().string(), original_args);
    updates.install_commands(bodies);
    fx.check_for_update = [&updates] { (void)updates.app().check_for_update(); };
    fx.interface_listens_for_updates = [&shell] {
        return shell.events().listens(std::string(kMainWindow), "update-available");
    };
    fx.migrate_converter = [&updates] { updates.migrate_converter(); };
    fx.start_kb = [&state, &shell, kb_events] {
        auto started = start_kb_server(state, search_roots(), kb_events);
        if (started) {
            started->detach();
            return;
        }
        *state.kb_status.lock() = SidecarStatus::failed(started.error());
        std::fprintf(stderr, "知识库服务启动失败: %s\n", started.error().c_str());
        shell.events().emit_all("kb:error", {{"message", started.error()}});
    };

    shell.windows().on_close_requested([&state, &fx](const std::string& label) {
        return handle_close_requested(label, [] { return close_to_tray(shell::app_stores()); }, state, fx);
    });
    shell.windows().on_destroyed([&fx](const std::string& label) { handle_window_destroyed(label, fx); });
    // A sidecar's stop or a task's check may take a while; a quit meanwhile comes through the loop.
    shell.on_exit([&state, &fx, &tasks](int) {
        shell::serve_loop_while([&state, &fx, &tasks] {
            handle_exit_event(state, fx);
            tasks.stop_and_join();
        });
    });

    if (auto created = shell.windows().create(config::main_window()); !created) {
        std::fprintf(stderr, "qv-shell: 应用构建失败: %s\n", created.error().c_str());
        return 101;
    }
    const auto on_signal = +[](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_CONTINUE;
    };
    const guint term_source = g_unix_signal_add(SIGTERM, on_signal, &quit);
    const guint int_source = g_unix_signal_add(SIGINT, on_signal, &quit);
    shell.on_ready([&state, &fx, &shell] {
        try {
            if (auto set_up = setup_app(state, fx); !set_up) {
                std::fprintf(stderr, "qv-shell: 应用设置失败: %s\n", set_up.error().c_str());
                std::abort();
            }
        } catch (const FatalStartError& e) {
            std::fprintf(stderr, "qv-shell: %s\n", e.what());
            std::abort();
        }
    });
    const int status = shell.run();
    g_source_remove(term_source);
    g_source_remove(int_source);
    return status;
}

}  // namespace qv::app
