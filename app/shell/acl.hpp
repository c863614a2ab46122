#pragma once

#include <string_view>
#include <vector>

#include "config/capabilities.hpp"
#include "shell/ipc_types.hpp"

namespace qv::shell {

// Label glob: case-sensitive, "*" matches any run (the empty one included), "?" one character.
bool label_matches(std::string_view pattern, std::string_view label);

// Origin pattern such as "http://127.0.0.1:*": scheme and host as written, "*" for any port, and
// any path, query and fragment.
bool origin_matches(std::string_view pattern, std::string_view url);

// The entries that admit a call of a plug-in command, empty when the call is refused.
std::vector<config::AccessEntry> admitted_entries(const config::AccessTables& tables, const std::string& command,
                                                  const CallerContext& caller);

}  // namespace qv::shell
