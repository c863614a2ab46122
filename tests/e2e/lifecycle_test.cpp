// The real application started as a process under the virtual display: the start-up guard without a
// daemon, and a full start and quit with the stand-ins beside it.
#include <gtest/gtest.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gio/gio.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/child_process.hpp"
#include "fixtures/test_paths.hpp"
#include "process_tree.hpp"
#include "tray.hpp"
#include "x11_windows.hpp"

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

qv::test::ChildProcess::Env home_env(const fs::path& home) {
    return {{"HOME", home.string()},
            {"XDG_CONFIG_HOME", (home / ".config").string()},
            {"XDG_DATA_HOME", (home / ".local/share").string()},
            {"XDG_CACHE_HOME", (home / ".cache").string()},
            {"QUORVANE_TEST_CLOSE_DIALOGS", "1"}};
}

// The user's stored choice of what closing the main window does.
void store_close_to_tray(const fs::path& home, bool close_to_tray) {
    const fs::path data = home / ".local/share" / "com.quorvane.app";
    fs::create_directories(data);
    std::ofstream(data / "settings.json") << (close_to_tray ? R"({"close_to_tray": true})" : R"({"close_to_tray": false})");
}

// Process id -> command name of every sidecar child of `parent` (the web engine's helpers are left out).
std::map<pid_t, std::string> sidecars_of(pid_t parent) {
    std::map<pid_t, std::string> out;
    for (const auto& p : qv::e2e::descendants(parent)) {
        if (p.ppid == parent && p.name.starts_with("quorvane_")) out[p.pid] = p.name;
    }
    return out;
}

// The X11 map state (IsViewable, IsUnmapped) of the main window of `pid`, told apart from the
// process's other top-level windows by its title; std::nullopt while it has none.
std::optional<int> main_window_state(pid_t pid) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return std::nullopt;
    std::optional<int> state;
    qv::e2e::for_each_window_of(display, pid, [&](Window window) {
        char* name = nullptr;
        XWindowAttributes attrs{};
        if (!state && XFetchName(display, window, &name) && name && std::string(name) == "Quorvane" &&
            XGetWindowAttributes(display, window, &attrs)) {
            state = attrs.map_state;
        }
        if (name) XFree(name);
    });
    XCloseDisplay(display);
    return state;
}

bool wait_main_window(pid_t pid, int map_state, int tries = 150) {
    for (int i = 0; i < tries; ++i) {
        if (main_window_state(pid) == map_state) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

// Closes the main window until it stays hidden: the interface's splash screen shows the window once
// more when it has drawn, which may come after an early close.
bool close_until_hidden(pid_t pid) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (!qv::e2e::request_close(pid) || !wait_main_window(pid, IsUnmapped, 30)) continue;
        bool stayed = true;
        for (int i = 0; i < 15 && stayed; ++i) {
            std::this_thread::sleep_for(100ms);
            stayed = main_window_state(pid) == IsUnmapped;
        }
        if (stayed) return true;
    }
    return false;
}

// Ends the application the way the desktop does if a test stops early, so its sidecars go with it.
struct TerminateOnExit {
    qv::test::ChildProcess& app;
    ~TerminateOnExit() {
        if (app.wait(0ms)) return;
        app.signal(SIGTERM);
        (void)app.wait(60s);
    }
};

// Both sidecars once the application has started them; fewer if it ended or took too long.
std::map<pid_t, std::string> wait_for_sidecars(qv::test::ChildProcess& app) {
    std::map<pid_t, std::string> sidecars;
    for (int i = 0; i < 200; ++i) {
        sidecars = sidecars_of(app.pid());
        bool server = false, kb = false;
        for (const auto& [pid, name] : sidecars) {
            server = server || name.starts_with("quorvane_server");
            kb = kb || name.starts_with("quorvane_kb");
        }
        if ((server && kb) || app.wait(100ms).has_value()) break;
    }
    return sidecars;
}

void expect_gone(const std::map<pid_t, std::string>& sidecars) {
    for (const auto& [pid, name] : sidecars) {
        bool gone = false;
        for (int i = 0; i < 50 && !gone; ++i) {
            gone = !qv::e2e::alive(pid);
            if (!gone) std::this_thread::sleep_for(100ms);
        }
        EXPECT_TRUE(gone) << name << " is still running";
    }
}

TEST(LifecycleE2e, WithoutTheDaemonOnlyTheGuardDialogShowsAndItsClosingEndsWithStatusOne) {
    qv::test::TempDir home;
    qv::test::TempDir install;
    // The application alone, without the sidecars it normally finds beside itself.
    fs::copy_file(qv::test::bin_dir() / "quorvane", install.path() / "quorvane");
    qv::test::ChildProcess app(install.path() / "quorvane", {}, home_env(home.path()));

    std::optional<std::string> shown;
    for (int i = 0; i < 300 && !shown; ++i) {
        auto line = app.read_line(200ms);
        if (line && line->starts_with("[dialog] shown: ")) shown = line;
        if (!line && app.wait(0ms)) break;
    }
    ASSERT_EQ(shown, std::optional<std::string>("[dialog] shown: Quorvane 启动失败")) << app.stderr_text();
    EXPECT_TRUE(sidecars_of(app.pid()).empty());

    const auto status = app.wait(60s);
    ASSERT_TRUE(status.has_value()) << "the application did not end after the dialog closed";
    EXPECT_EQ(*status, 1) << app.stderr_text();
    EXPECT_NE(app.stderr_text().find("quorvane_server 启动前检查失败: "), std::string::npos) << app.stderr_text();
}

TEST(LifecycleE2e, StartsBothSidecarsAndClosingTheMainWindowQuitsWithoutLeavingThem) {
    qv::test::TempDir home;
    const auto env = home_env(home.path());
    store_close_to_tray(home.path(), false);
    qv::test::ChildProcess app(qv::test::bin_dir() / "quorvane", {}, env);

    const auto sidecars = wait_for_sidecars(app);
    ASSERT_EQ(sidecars.size(), 2u) << app.stderr_text();

    bool closed = false;
    for (int i = 0; i < 100 && !closed; ++i) {
        closed = qv::e2e::request_close(app.pid());
        if (!closed) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(closed) << "the main window never appeared";
    const auto status = app.wait(60s);
    ASSERT_TRUE(status.has_value()) << "closing the main window did not end the application";
    EXPECT_EQ(*status, 0) << app.stderr_text();
    expect_gone(sidecars);
}

TEST(LifecycleE2e, TerminationFromOutsideAlsoStopsTheSidecars) {
    qv::test::TempDir home;
    qv::test::ChildProcess app(qv::test::bin_dir() / "quorvane", {}, home_env(home.path()));
    const auto sidecars = wait_for_sidecars(app);
    ASSERT_EQ(sidecars.size(), 2u) << app.stderr_text();
    app.signal(SIGTERM);
    const auto status = app.wait(60s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << app.stderr_text();
    expect_gone(sidecars);
}

// Whether a process owns `name` on the session bus.
bool session_bus_name_owned(const char* name) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) return false;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    gboolean owned = FALSE;
    if (reply != nullptr) {
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
    }
    g_object_unref(bus);
    return owned != FALSE;
}

TEST(LifecycleE2e, CloseToTrayHidesTheWindowAndASecondLaunchBringsItBack) {
    qv::test::TempDir home;
    const auto env = home_env(home.path());
    store_close_to_tray(home.path(), true);
    qv::test::ChildProcess app(qv::test::bin_dir() / "quorvane", {}, env);
    TerminateOnExit terminate{app};
    const auto sidecars = wait_for_sidecars(app);
    ASSERT_EQ(sidecars.size(), 2u) << app.stderr_text();
    ASSERT_TRUE(wait_main_window(app.pid(), IsViewable)) << "the main window never appeared";
    EXPECT_TRUE(session_bus_name_owned("com.quorvane.app.SingleInstance"));

    ASSERT_TRUE(close_until_hidden(app.pid())) << "closing did not hide the main window";
    EXPECT_FALSE(app.wait(500ms).has_value()) << "closing to the tray ended the application";

    // The second launch hands over and ends; the first shows its window again.
    qv::test::ChildProcess second(qv::test::bin_dir() / "quorvane", {}, env);
    const auto second_status = second.wait(30s);
    ASSERT_TRUE(second_status.has_value()) << "the second launch kept running";
    EXPECT_EQ(*second_status, 0) << second.stderr_text();
    EXPECT_TRUE(wait_main_window(app.pid(), IsViewable)) << "the first instance's window stayed hidden";
    EXPECT_FALSE(app.wait(0ms).has_value());
    for (const auto& [pid, name] : sidecars) EXPECT_TRUE(qv::e2e::alive(pid)) << name << " ended with the second launch";

    app.signal(SIGTERM);
    const auto status = app.wait(60s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << app.stderr_text();
    expect_gone(sidecars);
}

// A knowledge-base service that ignores SIGTERM holds the first quit in its stop; the second quit
// from the tray ends the process there and then, and takes the stubborn service with it.
// Quits once, then again while the first quit waits for a knowledge-base service that ignores
// SIGTERM; `quit` answers "" once its request is made.
void expect_a_second_quit_to_end_the_process_at_once(const std::function<std::string(pid_t)>& quit) {
    qv::test::TempDir home;
    const fs::path termed = home.path() / "kb-got-sigterm";
    // The update's override folder is where the application looks first for its sidecars.
    const fs::path bin = home.path() / ".Quorvane" / "bin";
    fs::create_directories(bin);
    std::ofstream(bin / "versions.json") << R"({"quorvane_kb": "v9.9.9"})";
    const fs::path kb = bin / "quorvane_kb-x86_64-unknown-linux-gnu";
    std::ofstream(kb) << "#!/bin/sh\ntrap 'touch " << termed.string() << "' TERM\nwhile :; do sleep 0.05; done\n";
    fs::permissions(kb, fs::perms::owner_all);

    qv::test::ChildProcess app(qv::test::bin_dir() / "quorvane", {}, home_env(home.path()));
    TerminateOnExit terminate{app};
    const auto sidecars = wait_for_sidecars(app);
    ASSERT_EQ(sidecars.size(), 2u) << app.stderr_text();
    pid_t stubborn = 0;
    for (const auto& [pid, name] : sidecars) {
        if (name.starts_with("quorvane_kb")) stubborn = pid;
    }
    // The stubborn service goes whatever the test's outcome.
    struct KillOnExit {
        pid_t pid;
        ~KillOnExit() { ::kill(pid, SIGKILL); }
    } kill_on_exit{stubborn};

    ASSERT_EQ(quit(app.pid()), "") << app.stderr_text();
    // The first quit has stopped the daemon and now waits for the service it sent SIGTERM.
    for (int i = 0; i < 300 && !fs::exists(termed); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(fs::exists(termed)) << "the quit never reached the knowledge-base stop\n" << app.stderr_text();
    ASSERT_FALSE(app.wait(0ms).has_value()) << "the first quit ended without waiting for the service";

    ASSERT_EQ(quit(app.pid()), "") << app.stderr_text();
    const auto status = app.wait(5s);
    ASSERT_TRUE(status.has_value()) << "the second quit did not end the application\n" << app.stderr_text();
    EXPECT_EQ(*status, 0) << app.stderr_text();
    // Its name is too long for the by-name sweep, so only the ending process can have killed it.
    expect_gone(sidecars);
}

TEST(LifecycleE2e, ASecondQuitFromTheTrayDuringTheStopEndsTheProcessAtOnce) {
    expect_a_second_quit_to_end_the_process_at_once([](pid_t pid) {
        std::string clicked = "not tried";
        // The tray's menu comes up a moment after the sidecars.
        for (int i = 0; i < 150 && !clicked.empty(); ++i) {
            clicked = qv::e2e::click_tray_item(pid, "退出");
            if (!clicked.empty()) std::this_thread::sleep_for(100ms);
        }
        return clicked;
    });
}

TEST(LifecycleE2e, ASecondTerminationRequestDuringTheStopEndsTheProcessAtOnce) {
    expect_a_second_quit_to_end_the_process_at_once(
        [](pid_t pid) { return ::kill(pid, SIGTERM) == 0 ? std::string() : std::string("kill failed"); });
}

}  // namespace
