#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "errors/error.hpp"

namespace qv::kb::config {

// Port and API token of a run, kept in kb.json across runs.
struct Runtime {
    std::uint16_t port = 0;
    std::string auth;
};

struct PortRange {
    std::uint16_t first = 18080;
    std::uint16_t last = 18180;
};

// Reuses the file's port and token while the port is free; otherwise picks the first free port of
// the range, makes a new token and rewrites the file (0600).
Result<Runtime> load(const std::filesystem::path& file, PortRange range = {});
bool port_free(std::uint16_t port);
// 64 random bytes in standard base64: 88 characters.
Result<std::string> new_token();

}  // namespace qv::kb::config
