#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace qv::shell {

// One file of the built web interface, carried inside the executable.
struct EmbeddedAsset {
    std::string_view path;  // "/index.html", "/assets/index-1a2b.js"
    const unsigned char* begin;
    const unsigned char* end;

    std::span<const unsigned char> bytes() const { return {begin, static_cast<std::size_t>(end - begin)}; }
};

// Sorted by path.
std::span<const EmbeddedAsset> embedded_assets();

// Exact path match; nullptr when the interface has no such file.
const EmbeddedAsset* find_embedded_asset(std::string_view path);

}  // namespace qv::shell
