#pragma once

#include <string_view>

#include "core/app_error.hpp"
#include "models/user.hpp"
#include "shell/plugins/opener.hpp"

// The user's browser and data-sync settings, which the automation daemon keeps inside the user's
// record, and the one way the interface opens outside web pages.
namespace qv::app {

class CommandRegistry;

// A settings record the daemon can act on: a known browser type, and a path with the fingerprint
// browser. Runs before the daemon is asked for anything.
AppResult<void> check_user_sys(const UserSysSettings& settings);

// Only http and https addresses (after trimming) reach the desktop's handler.
AppResult<void> open_external_url(std::string_view url, shell::Opener& opener);

// Registers `get_user_sys`, `set_user_sys` and `open_external_url`.
void install_browser_commands(CommandRegistry& registry, shell::Opener& opener);

}  // namespace qv::app
