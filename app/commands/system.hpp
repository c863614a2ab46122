#pragma once

#include <filesystem>
#include <optional>

#include "core/app_error.hpp"
#include "shell/plugins/opener.hpp"
#include "sysinfo/system_info.hpp"

// The machine's description and the per-user data folder.
namespace qv::app {

class CommandRegistry;

AppResult<sysinfo::SystemInfo> get_system_info();

// Checks that `<home>/.Quorvane` is there (any entry, links followed) and shows it with the desktop's
// handler. Never creates it.
AppResult<void> open_data_dir(const std::optional<std::filesystem::path>& home, shell::Opener& opener);

// Registers `get_system_info` and `open_data_dir`.
void install_system_commands(CommandRegistry& registry, shell::Opener& opener);

}  // namespace qv::app
