/*
 * Tests start-up, quitting and window closing by driving setup_app, the update-check loops, the
 * exit and quit paths and the close handlers against one fixture. In that fixture every injected
 * effect is a lambda that appends its name to a shared vector. A fake window port and a recording
 * dialog port keep what was shown, and dialog close callbacks are stored so a test can press a
 * button later. Spawned tasks are stored rather than run, so each test runs them in the order it
 * checks. Injected waits return false to end the application, which bounds the update loops, and
 * AppState's guard flags are read after each path.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "commands/main_window.hpp"
#include "commands/settings.hpp"
#include "run/lifecycle.hpp"
#include "fixtures/test_paths.hpp"
#include "shell/plugins/kv_store.hpp"
#include "shell/testing/fake_window_port.hpp"
#include "shell/testing/recording_event_sink.hpp"
#include "util/clock.hpp"

namespace qv::app {
namespace {

using shell::testing::FakeWindowPort;
using shell::testing::RecordingEventSink;

// Each dialog and its close callback are kept without being called, so a test closes the dialog
// later: true for the main button, false for the cancel button.
class FakeDialogs final : public shell::DialogPort {
  public:
    void show_message(const shell::MessageDialog& dialog, std::function<void(bool)> on_closed) override {
        shown.push_back(dialog);
        closers.push_back(std::move(on_closed));
    }
    std::vector<shell::MessageDialog> shown;
    std::vector<std::function<void(bool)>> closers;
};

// Every effect appends its name, so one vector shows the order of all of them.
struct Fixture {
    AppState state;
    FakeWindowPort windows;
    FakeDialogs dialogs;
    RecordingEventSink events;
    std::vector<std::string> effects;
    std::vector<std::function<void()>> spawned;
    std::vector<std::string> log_lines;
    LifecycleEffects fx;

    // By default the daemon resolves to the path daemon; passing an unexpected string makes
    // resolution fail with that reason.
    explicit Fixture(std::expected<std::filesystem::path, std::string> daemon = std::filesystem::path("daemon")) {
        EXPECT_TRUE(windows.create({.label = "main", .url = "index.html", .title = "Quorvane"}));
        fx.windows = &windows;
        fx.dialogs = &dialogs;
        fx.events = &events;
        fx.resolve_daemon = [this, daemon] {
            effects.push_back("resolve");
            return daemon;
        };
        fx.create_tray = [this]() -> std::expected<void, std::string> {
            effects.push_back("tray");
            return {};
        };
        fx.migrate_converter = [this] { effects.push_back("migrate"); };
        // A spawned task is stored and its name recorded; it runs only when the test calls it from
        // spawned.
        fx.spawn = [this](std::function<void()> task) {
            effects.push_back("spawn");
            spawned.push_back(std::move(task));
        };
        fx.start_daemon = [this](const std::filesystem::path& p) { effects.push_back("daemon " + p.string()); };
        fx.start_kb = [this] { effects.push_back("kb"); };
        fx.check_for_update = [this] { effects.push_back("update"); };
        fx.hide_window = [this] { effects.push_back("hide_window"); };
        fx.clear_notifications = [this] { effects.push_back("clear_notifications"); };
        fx.shutdown_server = [this] { effects.push_back("shutdown_server"); };
        fx.shutdown_kb_server = [this] { effects.push_back("shutdown_kb"); };
        // end_process is left unset here; the tests that need a process ending at once set it
        // themselves.
        fx.request_exit = [this](int s) { effects.push_back("exit " + std::to_string(s)); };
        fx.log = [this](const std::string& l) { log_lines.push_back(l); };
    }
};

TEST(Lifecycle, SetupBringsUpTrayConverterWindowThenFourTasksInOrder) {
    Fixture f;
    std::vector<std::chrono::seconds> waits;
    int ticks = 0;
    // The wait grants two ticks and then reports that the application is ending.
    f.fx.wait = [&](std::chrono::seconds d) {
        waits.push_back(d);
        return ++ticks <= 2;
    };
    ASSERT_TRUE(setup_app(f.state, f.fx));
    EXPECT_EQ(f.effects, (std::vector<std::string>{"resolve", "tray", "migrate", "spawn", "spawn", "spawn", "spawn"}));
    EXPECT_TRUE(f.windows.state("main")->visible);
    ASSERT_EQ(f.spawned.size(), 4u);
    f.effects.clear();
    // The first two tasks start the daemon with the resolved path, which is recorded as daemon
    // daemon, and then start kb.
    f.spawned[0]();
    f.spawned[1]();
    EXPECT_EQ(f.effects, (std::vector<std::string>{"daemon daemon", "kb"}));

    // The check after start waits 5 s; the daily one never checks before its first day has passed.
    f.effects.clear();
    // No listening probe is set, so this check follows its single 5 s wait directly and uses up
    // tick 1.
    f.spawned[2]();
    EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{std::chrono::seconds(5)}));
    EXPECT_EQ(f.effects, (std::vector<std::string>{"update"}));
    f.effects.clear();
    waits.clear();
    // Tick 2 lets one daily wait pass and one check run; the next 86400 s wait is tick 3, which
    // returns false, so there are two waits and one check.
    f.spawned[3]();  // one more tick, then the application ends
    EXPECT_EQ(waits, (std::vector<std::chrono::seconds>(2, std::chrono::seconds(86400))));
    EXPECT_EQ(f.effects, (std::vector<std::string>{"update"}));
}

// The start's check tells its news only to pages already listening, so it waits for the main
// window's interface a second at a time, a minute at most.
TEST(Lifecycle, TheCheckAfterStartWaitsForTheInterfaceToListen) {
    using std::chrono::seconds;
    struct Case {
        std::string label;
        int listens_after;  // polls that find no listener; -1: never listens
        int ends_at_wait;   // the wait at which the application ends; 0: it does not
        std::vector<seconds> waits;
        bool checks;
    };
    // Never listening means a 5 s wait followed by 60 one-second polls, 61 waits in all, after
    // which the check runs anyway.
    std::vector<seconds> never(61, seconds(1));
    never[0] = seconds(5);
    const Case cases[] = {
        {"listening at 5 s", 0, 0, {seconds(5)}, true},
        {"listening 3 s later", 3, 0, {seconds(5), seconds(1), seconds(1), seconds(1)}, true},
        {"never listening", -1, 0, never, true},
        {"the application ends meanwhile", -1, 3, {seconds(5), seconds(1), seconds(1)}, false},
    };
    for (const auto& c : cases) {
        Fixture f;
        std::vector<seconds> waits;
        f.fx.wait = [&](seconds d) {
            waits.push_back(d);
            // The wait returns false on its ends_at_wait-th call; a 0 never matches, because the
            // count is at least 1 here.
            return static_cast<int>(waits.size()) != c.ends_at_wait;
        };
        int polls = 0;
        // The probe returns false for the first listens_after calls and true after that. For 3 it
        // is false after the 5 s wait and after two 1 s waits, and true after the third 1 s wait.
        f.fx.interface_listens_for_updates = [&] { return c.listens_after >= 0 && polls++ >= c.listens_after; };
        run_update_checks_after_start(f.fx);
        EXPECT_EQ(waits, c.waits) << c.label;
        EXPECT_EQ(f.effects, c.checks ? std::vector<std::string>{"update"} : std::vector<std::string>{}) << c.label;
    }
}

TEST(Lifecycle, NoUpdateCheckWhenTheApplicationEndsDuringTheFirstWait) {
    Fixture f;
    // A wait that ends at once lets neither loop check, so each waits before its first check.
    f.fx.wait = [](std::chrono::seconds) { return false; };
    run_update_checks_after_start(f.fx);
    run_daily_update_checks(f.fx);
    EXPECT_TRUE(f.effects.empty());
}

TEST(Lifecycle, TrayFailureStopsTheSetupBeforeAnythingElse) {
    Fixture f;
    ASSERT_TRUE(f.windows.hide("main"));
    // The window was hidden first and stays hidden, and migrate never runs, so the tray comes
    // before both.
    f.fx.create_tray = []() -> std::expected<void, std::string> { return std::unexpected("no tray"); };
    auto r = setup_app(f.state, f.fx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "no tray");
    EXPECT_EQ(f.effects, (std::vector<std::string>{"resolve"}));
    EXPECT_FALSE(f.windows.state("main")->visible);
}

TEST(Lifecycle, MainWindowThatCannotBeShownIsFatal) {
    Fixture f;
    // A failing main window makes setup throw and leaves no task spawned, so the window is shown
    // before any spawn.
    f.windows.fail("main", "gone");
    EXPECT_THROW((void)setup_app(f.state, f.fx), FatalStartError);
    EXPECT_TRUE(f.spawned.empty());
}

TEST(Lifecycle, MissingDaemonShowsOnlyTheDialogAndItsClosingExitsWithOne) {
    Fixture f(std::unexpected(std::string("外部服务组件缺失，请重新安装应用")));
    ASSERT_TRUE(f.windows.show("main"));
    ASSERT_TRUE(setup_app(f.state, f.fx));
    EXPECT_EQ(f.effects, (std::vector<std::string>{"resolve"}));  // no tray, converter or task
    // The blocked flag is set and the main window hidden even though it had been shown.
    EXPECT_TRUE(f.state.startup_blocked.load());
    EXPECT_FALSE(f.windows.state("main")->visible);
    ASSERT_EQ(f.dialogs.shown.size(), 1u);
    const auto& d = f.dialogs.shown[0];
    EXPECT_EQ(d.kind, shell::MessageDialog::Kind::Error);
    EXPECT_EQ(d.title, "Quorvane 启动失败");
    EXPECT_EQ(d.button, "退出软件");
    // The dialog body holds a blank line but not the reason, which goes only to the log, ending in
    // a newline.
    EXPECT_NE(d.message.find("\n\n"), std::string::npos);
    EXPECT_EQ(d.message.find("外部服务"), std::string::npos);  // the reason is only logged
    EXPECT_EQ(f.log_lines, (std::vector<std::string>{"quorvane_server 启动前检查失败: 外部服务组件缺失，请重新安装应用\n"}));

    // Pressing the dialog's button requests exit with status 1.
    f.dialogs.closers[0](true);
    EXPECT_EQ(f.effects.back(), "exit 1");
}

TEST(Lifecycle, SecondGuardCallOnlyLogsAgain) {
    Fixture f;
    show_missing_server_dialog(f.state, f.fx, "a");
    const auto window_log = f.windows.log();
    // The second call adds a log line, but no dialog and no window request.
    show_missing_server_dialog(f.state, f.fx, "b");
    EXPECT_EQ(f.dialogs.shown.size(), 1u);
    EXPECT_EQ(f.windows.log(), window_log);
    EXPECT_EQ(f.log_lines.size(), 2u);
    EXPECT_EQ(f.log_lines[1], "quorvane_server 启动前检查失败: b\n");
}

TEST(Lifecycle, ExitSequenceResetsCancelsEmitsThenStopsInOrder) {
    Fixture f;
    CancelToken listener, running;
    {
        // Connection data, an event listener token, a running publish task and two queued tasks
        // give each exit step something to undo.
        auto d = f.state.server_data.lock();
        d->token = "t";
        d->port = 9000;
        d->logged_in = true;
    }
    *f.state.sse_listener_token.lock() = listener;
    f.state.publish_tasks.lock()->emplace("run-1", running);
    f.state.publish_queue.lock()->push_back({.task_id = "q-1"});
    f.state.publish_queue.lock()->push_back({.task_id = "q-2"});

    cleanup_and_exit(f.state, f.fx);

    // The connection data goes back to its default, both tokens are cancelled, the listener slot
    // is emptied, and the task map and queue are cleared.
    EXPECT_EQ(f.state.server_data.copy(), ServerData{});
    EXPECT_TRUE(listener.is_cancelled());
    EXPECT_TRUE(running.is_cancelled());
    EXPECT_FALSE(f.state.sse_listener_token.copy().has_value());
    EXPECT_TRUE(f.state.publish_tasks.copy().empty());
    EXPECT_TRUE(f.state.publish_queue.copy().empty());
    // One publish:cancelled event goes to each queued task, in queue order, carrying its taskId.
    const auto cancelled = f.events.named("publish:cancelled");
    ASSERT_EQ(cancelled.size(), 2u);
    EXPECT_EQ(cancelled[0].payload, (nlohmann::json{{"taskId", "q-1"}}));
    EXPECT_EQ(cancelled[1].payload, (nlohmann::json{{"taskId", "q-2"}}));
    EXPECT_EQ(f.effects, (std::vector<std::string>{"clear_notifications", "shutdown_server", "shutdown_kb", "exit 0"}));

    // The run event that follows finds the work done.
    f.effects.clear();
    // With the exit already done, the later exit event repeats no step.
    handle_exit_event(f.state, f.fx);
    EXPECT_TRUE(f.effects.empty());
}

// The windows go as the quit begins: the sign-out that stopping the daemon reports never shows.
TEST(Lifecycle, ExitSequenceHidesEveryWindowBeforeTheStops) {
    Fixture f;
    ASSERT_TRUE(f.windows.create({.label = "publish-window", .url = "index.html", .title = "发布"}));
    for (const char* label : {"main", "publish-window"}) ASSERT_TRUE(f.windows.show(label));
    std::vector<std::string> visible_at_stop;
    // The first stop step is swapped for a probe. value_or(true) counts a window whose state
    // cannot be read as visible, so it too would fail the test.
    f.fx.clear_notifications = [&] {
        for (const char* label : {"main", "publish-window"}) {
            if (f.windows.is_visible(label).value_or(true)) visible_at_stop.push_back(label);
        }
    };
    cleanup_and_exit(f.state, f.fx);
    // gtest builds the message only on failure, so front() is read only when some window was seen
    // visible.
    EXPECT_TRUE(visible_at_stop.empty()) << visible_at_stop.front();
}

// Either way out cancels the installs, so the exit waits for no download.
TEST(Lifecycle, BothExitPathsCancelTheInstalls) {
    // true runs the quit path and false runs the exit event alone.
    for (const bool quit : {true, false}) {
        Fixture f;
        CancelToken converter, sidecar;
        *f.state.pandoc_install_token.lock() = converter;
        *f.state.sidecar_update_token.lock() = sidecar;
        if (quit) {
            cleanup_and_exit(f.state, f.fx);
        } else {
            handle_exit_event(f.state, f.fx);
        }
        EXPECT_TRUE(converter.is_cancelled()) << quit;
        EXPECT_TRUE(sidecar.is_cancelled()) << quit;
    }
}

TEST(Lifecycle, SecondQuitEndsTheProcessAtOnce) {
    Fixture f;
    // After the first quit, a second one with a late queued task sends no cancel event for it and
    // repeats no stop.
    cleanup_and_exit(f.state, f.fx);
    f.effects.clear();
    f.state.publish_queue.lock()->push_back({.task_id = "late"});
    cleanup_and_exit(f.state, f.fx);
    EXPECT_EQ(f.effects, (std::vector<std::string>{"exit 0"})) << "without a way to end at once it asks";
    // Once end_process is given, the second quit uses it in place of request_exit.
    f.fx.end_process = [&f](int s) { f.effects.push_back("end " + std::to_string(s)); };
    f.effects.clear();
    cleanup_and_exit(f.state, f.fx);
    EXPECT_EQ(f.effects, (std::vector<std::string>{"end 0"}));
    EXPECT_TRUE(f.events.named("publish:cancelled").empty());
}

// The user's quit with editors holding unsaved edits asks once, naming how many; 取消 leaves
// everything running, and only 仍然退出 goes on to the quit path.
TEST(Lifecycle, AQuitWithUnsavedEditsAsksFirst) {
    Fixture f;
    std::size_t unsaved = 2;
    // Two editors hold unsaved edits, and the question names that count.
    f.fx.count_unsaved_edits = [&] { return unsaved; };
    quit_asking_first(f.state, f.fx);
    ASSERT_EQ(f.dialogs.shown.size(), 1u);
    const shell::MessageDialog& ask = f.dialogs.shown[0];
    EXPECT_EQ(ask.title, "放弃未保存的修改？");
    EXPECT_NE(ask.message.find("2 个编辑器窗口"), std::string::npos) << ask.message;
    EXPECT_EQ(ask.button, "仍然退出");
    EXPECT_EQ(ask.cancel_button, "取消");
    // A second quit while the question is open stacks no other.
    quit_asking_first(f.state, f.fx);
    EXPECT_EQ(f.dialogs.shown.size(), 1u);
    EXPECT_TRUE(f.effects.empty());

    // Answering false (cancel) runs no effect, leaves exiting unset and sends no hide request to
    // any window.
    f.dialogs.closers[0](false);
    EXPECT_TRUE(f.effects.empty());
    EXPECT_FALSE(f.state.exiting.load());
    for (const auto& request : f.windows.log()) EXPECT_FALSE(request.starts_with("hide")) << request;

    quit_asking_first(f.state, f.fx);
    ASSERT_EQ(f.dialogs.shown.size(), 2u);
    // Answering true spawns the quit path; running it gives the full exit sequence after the
    // spawn.
    f.dialogs.closers[1](true);
    ASSERT_EQ(f.spawned.size(), 1u);
    f.spawned[0]();
    EXPECT_EQ(f.effects, (std::vector<std::string>{"spawn", "clear_notifications", "shutdown_server", "shutdown_kb", "exit 0"}));
}

TEST(Lifecycle, AQuitWithoutUnsavedEditsOrDuringTheExitDoesNotAsk) {
    Fixture f;
    // With no unsaved edits there is no dialog, and the quit goes straight through to exit 0.
    f.fx.count_unsaved_edits = [] { return std::size_t{0}; };
    quit_asking_first(f.state, f.fx);
    EXPECT_TRUE(f.dialogs.shown.empty());
    EXPECT_EQ(f.effects.back(), "exit 0");

    // The exit under way: a second quit ends the process without asking the pages.
    f.effects.clear();
    // The counter records each call, so the expected effects show that the ongoing exit never asks
    // it.
    f.fx.count_unsaved_edits = [&] {
        f.effects.push_back("count");
        return std::size_t{1};
    };
    f.fx.end_process = [&f](int s) { f.effects.push_back("end " + std::to_string(s)); };
    quit_asking_first(f.state, f.fx);
    EXPECT_TRUE(f.dialogs.shown.empty());
    EXPECT_EQ(f.effects, (std::vector<std::string>{"end 0"}));
}

TEST(Lifecycle, ExitWithoutTheQuitPathStopsBothSidecarsButKeepsTheConnection) {
    Fixture f;
    f.state.server_data.lock()->token = "t";
    // The exit event alone stops the notifications and both servers but requests no exit, and it
    // keeps the connection token while setting exiting.
    handle_exit_event(f.state, f.fx);
    EXPECT_EQ(f.effects, (std::vector<std::string>{"clear_notifications", "shutdown_server", "shutdown_kb"}));
    EXPECT_EQ(f.state.server_data.copy().token, "t");
    EXPECT_TRUE(f.state.exiting.load());
}

TEST(Lifecycle, CloseOfMainFollowsTheStoredCloseToTray) {
    struct Case {
        std::string file;  // contents of settings.json; empty: no file
        bool quits;
    };
    // Only a stored boolean false quits. A missing file, a missing key, true, the string "false",
    // 0, null and unparsable text all hide the window instead.
    const std::vector<Case> cases = {
        {"", false},
        {R"({})", false},
        {R"({"close_to_tray": true})", false},
        {R"({"close_to_tray": false})", true},
        {R"({"close_to_tray": "false"})", false},
        {R"({"close_to_tray": 0})", false},
        {R"({"close_to_tray": null})", false},
        {"not json", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        test::TempDir dir;
        if (!c.file.empty()) {
            std::ofstream(dir.path() / "settings.json") << c.file;
        }
        // The stores use the real clock and default options, since the close handler only reads
        // the setting.
        SystemClock clock;
        shell::KvStores stores(dir.path(), clock);
        Fixture f;
        // Closing main is always prevented: quitting goes through a spawned task ending in exit 0,
        // and otherwise the window is hidden.
        const bool prevented =
            handle_close_requested("main", [&] { return close_to_tray(stores); }, f.state, f.fx);
        EXPECT_TRUE(prevented);
        if (c.quits) {
            EXPECT_EQ(f.effects, (std::vector<std::string>{"spawn"}));
            ASSERT_EQ(f.spawned.size(), 1u);
            f.spawned[0]();
            EXPECT_EQ(f.effects.back(), "exit 0");
        } else {
            EXPECT_EQ(f.effects, (std::vector<std::string>{"hide_window"}));
        }
    }
}

TEST(Lifecycle, OtherWindowsCloseAndEditorsTakeTheSaveWindowWithThem) {
    Fixture f;
    ASSERT_TRUE(f.windows.create({.label = "save-article", .url = "save-article", .title = "s"}));
    // Closing another window is not prevented and runs no effect.
    EXPECT_FALSE(handle_close_requested("publish-window", {}, f.state, f.fx));
    EXPECT_TRUE(f.effects.empty());

    // Destroying publish-window leaves save-article open, while destroying article-editor-42
    // closes it.
    handle_window_destroyed("publish-window", f.fx);
    EXPECT_TRUE(f.windows.exists("save-article"));
    handle_window_destroyed("article-editor-42", f.fx);
    EXPECT_FALSE(f.windows.exists("save-article"));
}

TEST(Lifecycle, ShowMainWindowHonoursTheGuard) {
    AppState state;
    FakeWindowPort windows;
    // With no main window the call succeeds and does nothing.
    EXPECT_TRUE(show_main_window(state, windows));  // no window: nothing
    ASSERT_TRUE(windows.create({.label = "main", .url = "index.html", .title = "Quorvane"}));
    ASSERT_TRUE(windows.minimize("main"));
    // Showing a minimized window makes it visible and focused but leaves it minimized.
    ASSERT_TRUE(show_main_window(state, windows));
    EXPECT_TRUE(windows.state("main")->visible);
    EXPECT_TRUE(windows.state("main")->focused);
    EXPECT_TRUE(windows.state("main")->minimized);

    ASSERT_TRUE(windows.hide("main"));
    // While start-up is blocked the call succeeds but leaves the window hidden.
    state.startup_blocked = true;
    ASSERT_TRUE(show_main_window(state, windows));
    EXPECT_FALSE(windows.state("main")->visible);

    state.startup_blocked = false;
    // A failing window op comes back as an error of kind WindowOp.
    windows.fail("main", "broken");
    auto r = show_main_window(state, windows);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppError::Kind::WindowOp);
}

TEST(Lifecycle, StatusRecordsBeforeAndAfterTheDaemonReports) {
    // dump compares exact text, so key order and the null reason for a status that has not failed
    // are both fixed.
    EXPECT_EQ(daemon_status_json(SidecarStatus::starting()).dump(), R"({"status":"starting","reason":null})");
    EXPECT_EQ(daemon_status_json(SidecarStatus::running()).dump(), R"({"status":"running","reason":null})");
    EXPECT_EQ(daemon_status_json(SidecarStatus::failed("boom")).dump(), R"({"status":"failed","reason":"boom"})");
    // Unset connection data gives false and three nulls, in the same key order as a filled record.
    EXPECT_EQ(server_status_json(ServerData{}).dump(), R"({"logged_in":false,"port":null,"chrome":null,"edge":null})");
    ServerData d;
    d.logged_in = true;
    d.port = 8123;
    d.chrome = "120";
    EXPECT_EQ(server_status_json(d).dump(), R"({"logged_in":true,"port":8123,"chrome":"120","edge":null})");
}

}  // namespace
}  // namespace qv::app
