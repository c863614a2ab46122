#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The step and the system's words, for a log: "write temporary file: No space left on device".
std::string describe(const AtomicWriteFailure& failure);

// The names a copy of `path` is kept under, in its folder: "<name>.bak", then "<name>.bak.2",
// "<name>.bak.3", ...; the `n`th of them.
std::filesystem::path kept_copy_name(const std::filesystem::path& path, int n);

// Moves `path` to the first of its kept-copy names that no file holds, never over one, so every
// copy kept before stays; then flushes the folder. Gives the name taken.
std::expected<std::filesystem::path, AtomicWriteFailure> move_aside(const std::filesystem::path& path);

// Writes `contents` as a new file under the first free kept-copy name of `path`, flushed to disk
// with its folder; `path` itself is left alone. Gives the name taken.
std::expected<std::filesystem::path, AtomicWriteFailure> keep_copy_aside(const std::filesystem::path& path,
                                                                         std::string_view contents,
                                                                         mode_t mode = 0600);

// True for the name of a temporary file of replace_file_atomic: "." + the target's name + ".tmp-" +
// twelve lower-case hex digits.
bool is_replacement_temporary(std::string_view file_name);

// Removes from `folder` (not below it) the temporary files of replaces that a kill interrupted and
// gives their names. Only for a folder whose replaces this process alone makes, before it makes
// any: a temporary file of a replace under way elsewhere would go too.
std::vector<std::string> remove_interrupted_replacements(const std::filesystem::path& folder);

}  // namespace qv
