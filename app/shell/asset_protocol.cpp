/*
 * Serves files of the asset scheme: the request path is percent-decoded, checked against the asset
 * scope, read from disk and answered with a status, a content range and the bytes. Refusals carry
 * only a status and a reason. A name that is not a file, or a file that is absent, gets 404;
 * anything the scope or the file system refuses gets 403. A Range header is honoured only when it
 * holds one byte range, and each partial reply is capped at kMaxRangeBytes.
 */
#include "shell/asset_protocol.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "shell/interface_assets.hpp"
#include "util/file_path.hpp"

namespace qv::shell {

namespace fs = std::filesystem;

namespace {

struct ByteRange {
    std::uint64_t first = 0, last = 0;
};

// 8 MiB, the largest body a single partial reply carries.
constexpr std::uint64_t kMaxRangeBytes = 8u << 20;

std::optional<std::uint64_t> number(std::string_view s) {
    // At most 19 digits keeps the value below 10^19, so it cannot overflow uint64.
    if (s.empty() || s.size() > 19) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
}

// nullopt: not a single range we answer partially; an empty inner optional: unsatisfiable.
std::optional<std::optional<ByteRange>> parse_range(std::string_view header, std::uint64_t size) {
    constexpr std::string_view unit = "bytes=";
    if (!header.starts_with(unit)) return std::nullopt;
    const std::string_view def = header.substr(unit.size());
    if (def.find(',') != std::string_view::npos) return std::nullopt;
    const auto dash = def.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const auto a = def.substr(0, dash), b = def.substr(dash + 1);
    ByteRange r;
    // The suffix form bytes=-N asks for the last N bytes. With size 1000, bytes=-300 yields
    // 700-999, and bytes=-5000 yields the whole file, 0-999.
    if (a.empty()) {
        auto n = number(b);
        if (!n) return std::nullopt;
        // Both bytes=-0 and any suffix on an empty file are unsatisfiable.
        if (*n == 0 || size == 0) return std::optional<ByteRange>{};
        r.first = size - std::min(*n, size);
        r.last = size - 1;
        return r;
    }
    auto first = number(a);
    if (!first) return std::nullopt;
    // A start at or past the end is unsatisfiable, so bytes=1000- on a 1000-byte file gets 416.
    if (*first >= size) return std::optional<ByteRange>{};
    r.first = *first;
    if (b.empty()) {
        r.last = size - 1;
    } else {
        auto last = number(b);
        // A reversed range such as bytes=500-100 counts as no range, so the whole file is sent. An
        // end past the file is clamped: bytes=900-5000 on 1000 bytes gives 900-999.
        if (!last || *last < *first) return std::nullopt;
        r.last = std::min(*last, size - 1);
    }
    return r;
}

AssetReply refuse(unsigned status) {
    AssetReply r;
    r.status = status;
    // Only 403 and 404 are ever passed here.
    r.reason = status == 404 ? "Not Found" : "Forbidden";
    return r;
}

}  // namespace

AssetReply answer_asset_request(const config::AssetScope& scope, std::string_view raw_path,
                                std::optional<std::string_view> range) {
    std::string decoded = percent_decode(raw_path);
    if (!names_a_file(decoded)) return refuse(404);
    while (decoded.starts_with("//")) decoded.erase(0, 1);
    const fs::path requested(decoded);
    // Any .. component is refused before the scope sees the path, whatever it would resolve to.
    for (const auto& part : requested) {
        if (part == "..") return refuse(403);
    }
    const auto decision = scope.check(requested);
    if (!decision.allowed) return refuse(403);

    std::error_code ec;
    if (!fs::exists(decision.path, ec)) return refuse(404);
    if (!fs::is_regular_file(decision.path, ec)) return refuse(403);
    const std::uint64_t size = fs::file_size(decision.path, ec);
    std::ifstream in(decision.path, std::ios::binary);
    if (ec || !in) return refuse(403);

    AssetReply reply;
    reply.path = decision.path.string();
    std::uint64_t first = 0, length = size;
    if (range) {
        if (auto parsed = parse_range(*range, size)) {
            if (!*parsed) {
                reply.status = 416;
                reply.reason = "Range Not Satisfiable";
                reply.content_range = fmt::format("bytes */{}", size);
                return reply;
            }
            ByteRange r = **parsed;
            // Caps the piece. bytes=0- on a 20 MiB file is answered as bytes 0-8388607/20971520,
            // and the client asks again for the rest.
            r.last = std::min(r.last, r.first + kMaxRangeBytes - 1);
            first = r.first;
            length = r.last - r.first + 1;
            reply.status = 206;
            reply.reason = "Partial Content";
            reply.content_range = fmt::format("bytes {}-{}/{}", r.first, r.last, size);
        }
    }
    // When the header is not a single parsed range, the status stays 200 and the whole file is
    // sent.
    if (reply.status == 200) reply.reason = "OK";
    reply.body.resize(length);
    in.seekg(static_cast<std::streamoff>(first));
    in.read(reply.body.data(), static_cast<std::streamsize>(length));
    // A short read, for instance when the file shrank after its size was taken, is refused rather
    // than sent with a truncated body.
    if (static_cast<std::uint64_t>(in.gcount()) != length) return refuse(403);
    reply.content_type = "application/octet-stream";
    return reply;
}

}  // namespace qv::shell
