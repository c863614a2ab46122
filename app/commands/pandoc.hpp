#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "commands/registry.hpp"
#include "server/pandoc.hpp"
#include "shell/event_sink.hpp"

namespace qv::app {

struct PandocCommandDeps {
    shell::EventSink& events;
    // Read at each call, so tests and automation builds can point them elsewhere.
    std::function<ReleaseSettings()> release;
    std::optional<std::filesystem::path> executable_dir;
    std::optional<std::filesystem::path> resource_dir;
    DownloadLimits limits;
};

// get_pandoc_status, install_pandoc, cancel_pandoc_install.
void install_pandoc_commands(CommandRegistry& registry, PandocCommandDeps& deps);

}  // namespace qv::app
