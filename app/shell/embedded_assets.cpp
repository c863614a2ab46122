#include "shell/embedded_assets.hpp"

#include <algorithm>

namespace qv::shell {

const EmbeddedAsset* find_embedded_asset(std::string_view path) {
    auto assets = embedded_assets();
    auto it = std::lower_bound(assets.begin(), assets.end(), path,
                               [](const EmbeddedAsset& a, std::string_view p) { return a.path < p; });
    if (it == assets.end() || it->path != path) return nullptr;
    return &*it;
}

}  // namespace qv::shell
