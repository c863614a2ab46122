#pragma once

#include <filesystem>
#include <string_view>

#include "errors/error.hpp"

namespace qv::kb::home {

// The data folder `.Quorvane` under HOME, created (0700, with parents) on every call.
// Only HOME is consulted: the service has no other way to learn where its files are.
Result<std::filesystem::path> path();
// A file in the data folder; valid once `path` has succeeded in this run.
std::filesystem::path file(std::string_view name);
// The `logs` folder of the data folder, created on every call.
Result<std::filesystem::path> log_dir();
Result<std::filesystem::path> log_file(std::string_view name);
// Folders 0700 and the service's files (kb.db with its WAL files, kb.json, kb.log) 0600, also
// where an older run or another program left them wider. Symbolic links are left alone.
void restrict_modes();

}  // namespace qv::kb::home
