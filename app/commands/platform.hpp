#pragma once

// `get_platforms`: the daemon's platform list as the interface's views.

namespace qv::app {

class CommandRegistry;

void install_platform_commands(CommandRegistry& registry);

}  // namespace qv::app
