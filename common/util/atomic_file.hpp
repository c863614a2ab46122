#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// The step of an atomic write that failed, and the system's error number.
struct AtomicWriteFailure {
    std::string_view step;
    int error = 0;
};

// Replaces `path` with `contents` so that a reader sees either the old file or the whole new one,
// also across a crash: a temporary file in the same folder, flushed to disk, renamed over the target,
// then the folder flushed. `mode` sets the new file's permissions (default: 0666 less the umask).
// The folder must exist.
std::expected<void, AtomicWriteFailure> replace_file_atomic(const std::filesystem::path& path,
                                                            std::string_view contents,
                                                            std::optional<mode_t> mode = std::nullopt);

// As replace_file_atomic, the error being the operating system's text with the step that failed.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path,
                                                   std::string_view contents,
                                                   std::optional<mode_t> mode = std::nullopt);

}  // namespace qv
