#pragma once

#include <filesystem>
#include <optional>

namespace qv {

// The per-user folder both programs keep their files in. Taken from HOME each call so that tests
// and the stand-in can point it at a temporary folder.
std::optional<std::filesystem::path> home_dir();
std::optional<std::filesystem::path> user_data_dir();

}  // namespace qv
