#pragma once

// The document converter the automation daemon runs: one copy in the override folder, copied
// from beside the application when it ships one, or downloaded and verified like a sidecar build.
//
//     if (!pandoc::is_installed()) return std::unexpected(AppError::pandoc_not_installed());

#include <filesystem>
#include <optional>
#include <string>

#include "core/app_error.hpp"
#include "json/text.hpp"
#include "server/sidecar_update/download.hpp"
#include "server/sidecar_update/release.hpp"
#include "shell/event_sink.hpp"
#include "util/cancel_token.hpp"

namespace qv::app::pandoc {

inline constexpr std::string_view kReleaseFile = "pandoc-x86_64-unknown-linux-gnu";

struct PandocStatus {
    bool installed = false;
    std::optional<std::string> path;
    bool supported = true;
};

std::optional<std::filesystem::path> converter_path();
bool is_installed();
void set_executable(const std::filesystem::path& path);
// Copies a shipped converter into place when none is installed.
void migrate_bundled(const std::optional<std::filesystem::path>& executable_dir,
                     const std::optional<std::filesystem::path>& resource_dir);
PandocStatus status();

// Download, both checks, then the rename into place.
AppResult<void> install(shell::EventSink* sink, const CancelToken& cancel, const ReleaseSettings& release,
                        const DownloadLimits& limits);

json::Text to_json(const PandocStatus& status);

}  // namespace qv::app::pandoc
