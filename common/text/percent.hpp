#pragma once

#include <string>
#include <string_view>

namespace qv::text {

// Every byte outside the unreserved set (A-Z a-z 0-9 - . _ ~) as %XX with upper-case hex: safe for a
// path segment or a query value alike.
std::string percent_encode(std::string_view s);

// Every %XX (either case) as its byte; a "%" without two hex digits after it stays as it is, and
// "+" is not a space (this is for path segments).
std::string percent_decode(std::string_view s);

}  // namespace qv::text
