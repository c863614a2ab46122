/*
 * Registers get_platforms, which reads no arguments, GETs /platform/list from the daemon and
 * returns the entries as Platform views.
 */
#include "commands/platform.hpp"

#include "commands/forward.hpp"
#include "models/platform.hpp"

namespace qv::app {

void install_platform_commands(CommandRegistry& registry) {
    registry.set("get_platforms", daemon_command([](const Args&, const DaemonClient& daemon, AppState&) {
        return to_result(views_of<Platform>(data_or_default(daemon.get<std::vector<PlatformRaw>>("/platform/list"))));
    }));
}

}  // namespace qv::app
