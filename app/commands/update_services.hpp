#pragma once

// Everything the update commands need, built once by the composition root:
//
//     UpdateServices updates({.state = state, .events = shell.events(), .roots = search_roots, ...});
//     updates.install_commands(bodies);
//     fx.check_for_update = [&updates] { (void)updates.app().check_for_update(); };

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "commands/pandoc.hpp"
#include "commands/registry.hpp"
#include "commands/updater.hpp"
#include "server/sidecar_update/install.hpp"

namespace qv::app {

class UpdateServices {
  public:
    struct Deps {
        AppState& state;
        shell::EventSink& events;
        std::function<SearchRoots()> roots;
        std::shared_ptr<DaemonEvents> daemon_events;
        std::shared_ptr<KbEvents> kb_events;
        // The exit sequence followed by a start of the installed executable.
        std::function<void()> restart;
    };
    explicit UpdateServices(Deps deps);

    void install_commands(CommandRegistry& registry);
    void migrate_converter();
    AppUpdater& app() { return app_; }
    SidecarUpdater& sidecars() { return sidecars_; }

  private:
    Deps deps_;
    ProcessSidecarControl control_;
    SidecarUpdater sidecars_;
    PandocCommandDeps pandoc_;
    AppUpdater app_;
};

}  // namespace qv::app
