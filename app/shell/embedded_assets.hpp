#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace qv::shell {

// One file of the built web interface, carried inside the executable as a brotli stream.
struct EmbeddedAsset {
    std::string_view path;  // "/index.html", "/assets/index-1a2b.js"
    const unsigned char* begin;
    const unsigned char* end;
    std::size_t size;              // of the uncompressed file
    std::string_view script_hash;  // "'sha256-<base64>'" of the uncompressed bytes of a script; empty otherwise

    std::span<const unsigned char> compressed() const { return {begin, static_cast<std::size_t>(end - begin)}; }
    // The file's bytes, decompressed on every call. Throws std::runtime_error when the stream is
    // corrupt, which only a broken build can cause.
    std::string contents() const;
};

// Sorted by path.
std::span<const EmbeddedAsset> embedded_assets();

// Exact path match; nullptr when the interface has no such file.
const EmbeddedAsset* find_embedded_asset(std::string_view path);

}  // namespace qv::shell
