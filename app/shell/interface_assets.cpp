/*
 * Maps paths of the app scheme to embedded files and describes their responses: a path is
 * percent-decoded and tried in several forms, its content type comes from its extension, and HTML
 * pages get a content security policy built from the hashes of the embedded scripts, gathered
 * once.
 */
#include "shell/interface_assets.hpp"

#include <cctype>

#include "config/csp.hpp"

namespace qv::shell {

namespace {

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A '%' decodes only when two characters follow and both are hex digits, so "a%20b"
        // becomes "a b" while "%4" and "%zz" stay as written.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int h = hex(text[i + 1]), l = hex(text[i + 2]);
            if (h >= 0 && l >= 0) {
                out += static_cast<char>(h * 16 + l);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

const EmbeddedAsset* resolve_interface_path(std::string_view request_path) {
    std::string_view raw = request_path;
    // One trailing slash is dropped before decoding, so "/docs/" is tried as "/docs", "/docs.html"
    // and "/docs/index.html".
    if (raw.ends_with('/')) raw.remove_suffix(1);
    std::string path = percent_decode(raw);
    if (path.starts_with('/')) path.erase(0, 1);
    // "/" and "" both serve index.html.
    if (path.empty()) path = "index.html";
    const std::string key = "/" + path;
    // The last candidate, "/index.html", catches every unmatched path, so nullptr comes only when
    // that file is not embedded.
    for (const std::string& candidate : {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
        if (const auto* a = find_embedded_asset(candidate)) return a;
    }
    return nullptr;
}

const std::vector<std::string>& script_hashes() {
    // Built on the first call; a function-local static makes that initialization run once even
    // with several threads.
    static const std::vector<std::string> hashes = [] {
        std::vector<std::string> out;
        for (const auto& asset : embedded_assets()) {
            if (!asset.script_hash.empty()) out.emplace_back(asset.script_hash);
        }
        return out;
    }();
    return hashes;
}

std::string_view content_type_for(std::string_view path) {
    struct Row {
        std::string_view ext, type;
    };
    static constexpr Row rows[] = {
        {".html", "text/html"},        {".js", "text/javascript"},      {".mjs", "text/javascript"},
        {".css", "text/css"},          {".json", "application/json"},   {".woff2", "font/woff2"},
        {".woff", "font/woff"},        {".ttf", "font/ttf"},            {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},       {".png", "image/png"},           {".gif", "image/gif"},
        {".webp", "image/webp"},       {".svg", "image/svg+xml"},       {".ico", "image/x-icon"},
        {".wasm", "application/wasm"}, {".txt", "text/plain"},          {".map", "application/json"},
    };
    for (const auto& r : rows) {
        if (path.size() >= r.ext.size()) {
            auto tail = path.substr(path.size() - r.ext.size());
            bool same = true;
            for (std::size_t i = 0; i < tail.size(); ++i) {
                // Only the path's tail is lowered and the table holds lowercase extensions, so
                // "A.PNG" matches ".png".
                if (std::tolower(static_cast<unsigned char>(tail[i])) != r.ext[i]) same = false;
            }
            if (same) return r.type;
        }
    }
    return "application/octet-stream";
}

std::string policy_for(const EmbeddedAsset& asset) {
    if (!asset.path.ends_with(".html")) return {};
    return config::content_security_policy_with(script_hashes());
}

}  // namespace qv::shell
