#include "core/run.hpp"

#include <cstdio>
#include <exception>
#include <string_view>

#include "config/app_config.hpp"
#include "config/capabilities.hpp"
#include "shell/app_shell.hpp"
#include "util/data_dir.hpp"
#ifdef QV_AUTOMATION
#include "shell/testing/automation_commands.hpp"
#endif

namespace qv::app {

namespace {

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

// The setup step. Until the full setup (sidecars, tray, update checks) lands, it shows the main
// window, which the configuration creates hidden.
void setup_app(shell::AppShell& shell) {
    if (auto shown = shell.windows().show("main"); !shown) {
        std::fprintf(stderr, "[shell] cannot show the main window: %s\n", shown.error().c_str());
    }
}

}  // namespace

int run(int argc, char** argv) {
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

    shell::AppShell shell({home_dir().value_or("/"), automation, {}});
#ifdef QV_AUTOMATION
    shell::testing::register_automation_commands(shell.commands(), shell.events(), shell.windows());
#endif

    // Until the tray and the exit sequence exist, closing the main window ends the application,
    // so it is never left running without a window to reach it.
    shell.windows().on_close_requested([&shell](const std::string& label) {
        if (label == "main") shell.request_exit(0);
        return label == "main";
    });

    if (auto created = shell.windows().create(config::main_window()); !created) {
        std::fprintf(stderr, "qv-shell: 应用构建失败: %s\n", created.error().c_str());
        return 101;
    }
    shell.on_ready([&shell] { setup_app(shell); });
    return shell.run();
}

}  // namespace qv::app
