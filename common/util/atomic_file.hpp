#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// Replaces `path` with `contents` so that a reader sees either the old file or the whole new one,
// also across a crash: a temporary file in the same folder, flushed to disk, renamed over the target,
// then the folder flushed. `mode` sets the new file's permissions (default: 0666 less the umask).
// The error is the operating system's text with the step that failed. The folder must exist.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path,
                                                   std::string_view contents,
                                                   std::optional<mode_t> mode = std::nullopt);

}  // namespace qv
