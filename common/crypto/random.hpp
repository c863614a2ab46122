#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace qv::crypto {

// Cryptographically secure random bytes from the system's generator; throws only when the
// generator itself fails, which leaves nothing safe to do.
void random_fill(std::span<unsigned char> out);
std::string random_bytes(std::size_t n);

// A random version-4 UUID: lower case, hyphenated, 36 characters.
std::string uuid_v4();

}  // namespace qv::crypto
