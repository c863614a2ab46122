#pragma once

#include "commands/registry.hpp"
#include "core/app_state.hpp"
#include "shell/command_registry.hpp"

namespace qv::app {

// Puts every command of the application's table into the shell's dispatcher. Each call takes its
// arguments by the command's row and runs the body the registry holds for it; `get_system_info`
// runs synchronously, every other command on the worker pool: the quick ones on the lane that slow
// calls cannot fill, the others on the lane of the peer they wait on. Both objects must outlive the
// shell.
void install_app_commands(shell::CommandRegistry& dispatcher, const CommandRegistry& bodies, AppState& state);

}  // namespace qv::app
