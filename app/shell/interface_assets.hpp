#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shell/embedded_assets.hpp"

namespace qv::shell {

// The file answering a request of the app scheme for `path`: the path itself, then with ".html",
// then with "/index.html", then the interface's page. nullptr only when no interface is embedded.
const EmbeddedAsset* resolve_interface_path(std::string_view request_path);

// "'sha256-<base64>'" of every embedded script, in path order.
const std::vector<std::string>& script_hashes();

// The content type for a file name, from its extension.
std::string_view content_type_for(std::string_view path);

// The policy a response carries: pages get it with the script hashes, other files none ("").
std::string policy_for(const EmbeddedAsset& asset);

std::string percent_decode(std::string_view text);

}  // namespace qv::shell
