#pragma once

#include <span>
#include <string>

namespace qv::config {

// The policy of the app's own pages as configured, directives in their fixed order.
std::string content_security_policy();

// The policy with the given hash sources added to "script-src" (the served form of a page).
std::string content_security_policy_with(std::span<const std::string> script_hashes);

}  // namespace qv::config
