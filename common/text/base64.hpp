#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv::text {

// Standard alphabet with padding.
std::string base64_encode(std::string_view bytes);

// Strict: standard alphabet, length a multiple of 4, padding only at the end, no white space, and
// the unused bits of the last group zero. Anything else gives nothing.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace qv::text
