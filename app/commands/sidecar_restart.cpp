/*
 * Installs `restart_sidecar`, which maps the name given by the page to a sidecar kind and asks
 * `restarts` to start that sidecar.
 */
#include "commands/sidecar_restart.hpp"

#include "commands/registry.hpp"
#include "server/sidecar_restart.hpp"

namespace qv::app {

void install_restart_command(CommandRegistry& registry, SidecarRestarts& restarts) {
    registry.set("restart_sidecar", [&restarts](const Args& args, AppState&) -> AppResult<json::Text> {
        const auto name = args.get<std::string>("sidecar");
        const auto kind = SidecarRestarts::kind_named(name);
        // An unknown name is refused with the name in the text, before any restart is attempted.
        if (!kind) return std::unexpected(AppError::invalid_param("未知的后台组件: " + name));
        if (auto done = restarts.restart(*kind); !done) return std::unexpected(done.error());
        return nlohmann::json(nullptr);
    });
}

}  // namespace qv::app
