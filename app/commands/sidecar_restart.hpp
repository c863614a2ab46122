#pragma once

// `restart_sidecar` {"sidecar": "quorvane_server" | "quorvane_kb"}: starts a sidecar that ended by
// itself again; null once its start went ahead, the refusal or failure text otherwise.

namespace qv::app {

class CommandRegistry;
class SidecarRestarts;

// `restarts` must outlive the registry.
void install_restart_command(CommandRegistry& registry, SidecarRestarts& restarts);

}  // namespace qv::app
