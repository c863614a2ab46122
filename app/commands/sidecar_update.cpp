/*
 * Installs the sidecar update commands over `updater` and `AppState`. Checks, installs and version
 * reads produce JSON written from their reports, and a failed install passes its error on
 * unchanged.
 */
#include "commands/sidecar_update.hpp"

#include <string>

namespace qv::app {

void install_sidecar_update_commands(CommandRegistry& registry, SidecarUpdater& updater) {
    registry.set("check_sidecar_update", [&updater](const Args&, AppState& state) -> AppResult<json::Text> {
        // The array is written by hand from each row's JSON text. Because "[" has length 1, a
        // comma goes before every row except the first. Two rows give "[a,b]"; no rows give "[]".
        std::string rows = "[";
        for (const auto& row : updater.check_all(state)) {
            if (rows.size() > 1) rows += ",";
            rows += to_json(row).str();
        }
        return json::Text::from_written(rows + "]");
    });
    registry.set("get_sidecar_versions", [](const Args&, AppState& state) -> AppResult<json::Text> {
        return to_json(SidecarUpdater::versions(state));
    });
    registry.set("install_sidecar_update", [&updater](const Args&, AppState& state) -> AppResult<json::Text> {
        auto report = updater.install_sidecar_update(state);
        if (!report) return std::unexpected(report.error());
        return to_json(*report);
    });
    registry.set("cancel_sidecar_update", [](const Args&, AppState& state) -> AppResult<json::Text> {
        SidecarUpdater::cancel_sidecar_update(state);
        return json::Text();
    });
}

}  // namespace qv::app
