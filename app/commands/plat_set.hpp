#pragma once

// The publish-setting set commands: list a platform's sets, create, update, delete, switch on or
// off, make default.

namespace qv::app {

class CommandRegistry;

void install_plat_set_commands(CommandRegistry& registry);

}  // namespace qv::app
