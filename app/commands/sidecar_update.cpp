#include "commands/sidecar_update.hpp"

namespace qv::app {

void install_sidecar_update_commands(CommandRegistry& registry, SidecarUpdater& updater) {
    registry.set("check_sidecar_update", [&updater](const Args&, AppState& state) -> AppResult<nlohmann::json> {
        nlohmann::ordered_json rows = nlohmann::ordered_json::array();
        for (const auto& row : updater.check_all(state)) rows.push_back(to_json(row));
        return rows;
    });
    registry.set("get_sidecar_versions", [](const Args&, AppState& state) -> AppResult<nlohmann::json> {
        return to_json(SidecarUpdater::versions(state));
    });
    registry.set("install_sidecar_update", [&updater](const Args&, AppState& state) -> AppResult<nlohmann::json> {
        auto report = updater.install_sidecar_update(state);
        if (!report) return std::unexpected(report.error());
        return to_json(*report);
    });
    registry.set("cancel_sidecar_update", [](const Args&, AppState& state) -> AppResult<nlohmann::json> {
        SidecarUpdater::cancel_sidecar_update(state);
        return nlohmann::json(nullptr);
    });
}

}  // namespace qv::app
