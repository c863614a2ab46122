/*
 * Decompresses and looks up the interface files built into the executable. The lookup
 * binary-searches the path-sorted table, and contents decodes one brotli stream into a new string.
 */
#include "shell/embedded_assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <stdexcept>

namespace qv::shell {

std::string EmbeddedAsset::contents() const {
    std::string out(size, '\0');
    std::size_t written = size;
    const auto packed = compressed();
    // `written` is passed in as the buffer's capacity and comes back as the bytes produced;
    // anything other than exactly `size` bytes throws.
    const auto status = BrotliDecoderDecompress(packed.size(), packed.data(), &written,
                                                reinterpret_cast<uint8_t*>(out.data()));
    if (status != BROTLI_DECODER_RESULT_SUCCESS || written != size) {
        throw std::runtime_error("embedded file " + std::string(path) + " does not decompress to its size");
    }
    return out;
}

const EmbeddedAsset* find_embedded_asset(std::string_view path) {
    auto assets = embedded_assets();
    // lower_bound depends on embedded_assets being sorted by path; it gives the first entry not
    // less than `path`, which still has to match exactly.
    auto it = std::lower_bound(assets.begin(), assets.end(), path,
                               [](const EmbeddedAsset& a, std::string_view p) { return a.path < p; });
    if (it == assets.end() || it->path != path) return nullptr;
    return &*it;
}

}  // namespace qv::shell
