#pragma once

#include "commands/registry.hpp"
#include "server/sidecar_update/install.hpp"

namespace qv::app {

// check_sidecar_update, get_sidecar_versions, install_sidecar_update, cancel_sidecar_update.
void install_sidecar_update_commands(CommandRegistry& registry, SidecarUpdater& updater);

}  // namespace qv::app
