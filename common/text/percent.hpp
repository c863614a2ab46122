#pragma once

#include <string>
#include <string_view>

namespace qv::text {

// Every byte outside the unreserved set (A-Z a-z 0-9 - . _ ~) as %XX with upper-case hex: safe for a
// path segment or a query value alike.
std::string percent_encode(std::string_view s);

}  // namespace qv::text
