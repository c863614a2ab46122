#pragma once

// The account category commands: list, create, update, delete, and the memberships of accounts.

namespace qv::app {

class CommandRegistry;

void install_category_commands(CommandRegistry& registry);

}  // namespace qv::app
