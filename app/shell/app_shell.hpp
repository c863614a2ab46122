#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/command_registry.hpp"
#include "shell/event_bus.hpp"
#include "shell/window_port.hpp"

namespace qv::shell {

class DialogPort;

struct ShellOptions {
    // The home folder the asset scope is built from.
    std::filesystem::path home;
    // Let WebKitWebDriver drive the web views (automation builds only; ignored otherwise).
    bool automation = false;
    // Opens an address with the desktop's handler; the default uses GIO.
    std::function<void(const std::string& url)> open_url;
};

// Starts the window toolkit. False when there is no display.
bool init_toolkit(int& argc, char**& argv);

// Our desktop framework on GTK and WebKit: the web context with the app and asset schemes, the
// window registry, the IPC bridge and the event bus. Construct and run it on the main thread after
// init_toolkit; everything it hands out may be used from any thread.
class AppShell {
public:
    explicit AppShell(ShellOptions options);
    ~AppShell();
    AppShell(const AppShell&) = delete;
    AppShell& operator=(const AppShell&) = delete;

    WindowPort& windows();
    // Any thread but the main one: how many windows whose page decides its close hold edits that
    // closing them would lose (the pages are asked, a second at most).
    std::size_t windows_with_unsaved_edits();
    EventBus& events();
    CommandRegistry& commands();  // the application's command table
    CommandRegistry& plugins();   // "plugin:x|y" commands behind the capability check

    // Called once on the main thread when the loop has started (the application's setup step).
    void on_ready(std::function<void()> setup);
    // Called on the main thread when the loop ends, before windows and workers go.
    void on_exit(std::function<void(int code)> hook);

    // Main thread: the pages' alert and confirm boxes show through `dialogs`, titled with the
    // application's name; nullptr gives them back to WebKit (before `dialogs` goes).
    void set_script_dialogs(DialogPort* dialogs);

    // Runs the event loop until an exit is requested; returns the requested status.
    int run();
    void request_exit(int code);  // any thread
    void request_restart();       // any thread: exit, then start the executable again
    // What a restart runs: the program path and the whole argument list (argv[0] first). Without
    // it the restart runs /proc/self/exe bare, which after a self-update is the replaced file.
    void set_restart_command(std::string program, std::vector<std::string> args);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace qv::shell
