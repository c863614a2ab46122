#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre;    // without the "-"; empty: none
    std::string build;  // without the "+"; empty: none

    // Precedence, with build metadata as the last tie-break (see compare_versions).
    friend std::strong_ordering operator<=>(const Version& a, const Version& b);
    friend bool operator==(const Version& a, const Version& b) = default;
};

// Trims Unicode white space, removes every leading "v" or "V", then reads a strict Semantic
// Versioning 2.0.0 version; anything else gives nothing.
std::optional<Version> parse_version(std::string_view text);

// major, minor, patch numerically; a pre-release below none; pre-release identifiers pairwise
// (numeric by value, numeric below alphanumeric, alphanumeric by bytes, the longer list higher);
// then build metadata the same way, where at equal numeric value more digits rank higher and no
// build metadata ranks below any. So build metadata can only raise a version, never lower it.
std::strong_ordering compare_versions(const Version& a, const Version& b);

std::string to_string(const Version& v);

}  // namespace qv
