/*
 * Registers two read-only commands, each fetching one daemon route under /home and returning its
 * typed data through data_or_default and to_result.
 */
#include "commands/forward.hpp"
#include "commands/publish.hpp"
#include "models/dashboard.hpp"

namespace qv::app {

void install_dashboard_commands(CommandRegistry& registry) {
    // Arguments are ignored; the command takes no input.
    registry.set("get_dashboard", daemon_command([](const Args&, const DaemonClient& daemon, AppState&) {
        return to_result(data_or_default(daemon.get<DashboardData>("/home/dashboard")));
    }));
    registry.set("get_overview", daemon_command([](const Args&, const DaemonClient& daemon, AppState&) {
        return to_result(data_or_default(daemon.get<OverviewData>("/home/overview")));
    }));
}

}  // namespace qv::app
