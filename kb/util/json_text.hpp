#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace qv::kb {

// Compact JSON in which <, >, & and the separators U+2028/U+2029 are written as \u escapes, so the
// text is safe inside HTML and JavaScript. Invalid UTF-8 in strings becomes U+FFFD.
std::string to_safe_json(const nlohmann::ordered_json& value);

}  // namespace qv::kb
