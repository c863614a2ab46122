#pragma once

// The editor's images (kept locally or uploaded to the daemon), document conversion through the
// daemon, and the local text files the interface cannot reach by itself.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qv::app {

class CommandRegistry;

void install_editor_commands(CommandRegistry& registry);

// The folder the editor keeps its pictures in ("editor-assets" in the user's data folder); none
// without a home folder.
std::optional<std::filesystem::path> editor_assets_folder();

// Replaces the file's contents as a whole: a temporary file beside it, flushed and renamed over it,
// keeping the old file's permissions; through a symbolic link its target is written. Where no
// temporary file can be made beside an existing writable file, that file is rewritten in place.
// The parent folder is never created. The error is the operating system's text.
std::expected<void, std::string> replace_text_file(const std::filesystem::path& path, std::string_view content);

}  // namespace qv::app
