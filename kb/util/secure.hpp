#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"

namespace qv::kb::secure {

// Cryptographic random bytes into `out`.
Status random_bytes(std::span<std::uint8_t> out);
// Standard base64 with padding.
std::string base64(std::span<const std::uint8_t> bytes);
// Lower-case hexadecimal.
std::string hex(std::span<const std::uint8_t> bytes);
// Hexadecimal of either case, decoded up to the first invalid pair (a lone last digit is dropped).
std::vector<std::uint8_t> unhex_prefix(std::string_view text);
// Equality of two byte strings in time that depends only on their lengths.
bool equal(std::string_view a, std::string_view b);

}  // namespace qv::kb::secure
