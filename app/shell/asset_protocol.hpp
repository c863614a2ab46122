#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/asset_scope.hpp"

namespace qv::shell {

// The answer to one request of the asset scheme.
struct AssetReply {
    unsigned status = 200;
    std::string reason;
    std::string content_type;   // empty for refusals
    std::string content_range;  // "bytes a-b/size" for 206, "bytes */size" for 416
    std::string path;           // the file served
    std::string body;
};

// `raw_path` is the request address's path, still percent-encoded; `range` its Range header.
// A single byte range is answered with 206 (an open range of a large file in pieces of at most
// 8 MiB); a list of ranges with the whole file.
AssetReply answer_asset_request(const config::AssetScope& scope, std::string_view raw_path,
                                std::optional<std::string_view> range);

}  // namespace qv::shell
