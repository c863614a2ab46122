/*
 * Assembles the Content-Security-Policy text of the app's pages from a fixed, ordered list of
 * directives. content_security_policy_with can first extend script-src with hash sources before
 * the list is rendered.
 */
#include "config/csp.hpp"

#include <string_view>
#include <utility>
#include <vector>

#include "config/app_config.hpp"

namespace qv::config {

namespace {

struct Directive {
    std::string name;
    std::vector<std::string> sources;
};

// The list is built anew on each call, so content_security_policy_with can extend its own copy
// without changing the plain policy.
std::vector<Directive> directives() {
    const std::string app_http(kAppHttpOrigin);
    const std::string app_origin(kAppOrigin);
    return {
        {"default-src", {"'self'", "ipc:", "http://ipc.localhost"}},
        {"connect-src",
         {"ipc:", "http://ipc.localhost", "http://localhost:*", "http://127.0.0.1:*", app_http,
          "http://asset.localhost", app_origin}},
        // Loopback services are not trusted with scripts: any local process could serve one.
        {"script-src", {"'self'"}},
        {"style-src", {"'self'", "'unsafe-inline'", "http://127.0.0.1:*"}},
        {"img-src",
         {"'self'", "asset:", "http://asset.localhost", "https://asset.localhost", "http://127.0.0.1:*", "data:",
          "blob:", "https:", "http:"}},
        {"media-src",
         {"'self'", "asset:", "http://asset.localhost", "https://asset.localhost", "data:", "blob:", "https:",
          "http:"}},
        {"frame-src", {"'self'", "http://127.0.0.1:*"}},
    };
}

// Joins directives with "; " and each name to its sources with spaces, then ends with one ';'. For
// example, {"a",{"x","y"}} and {"b",{}} render as "a x y; b;".
std::string render(const std::vector<Directive>& list) {
    std::string out;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i > 0) out += "; ";
        out += list[i].name;
        for (const auto& s : list[i].sources) {
            out += ' ';
            out += s;
        }
    }
    out += ';';
    return out;
}

}  // namespace

std::string content_security_policy() { return render(directives()); }

std::string content_security_policy_with(std::span<const std::string> script_hashes) {
    auto list = directives();
    for (auto& d : list) {
        // Hashes follow 'self' in their given order; an empty span gives the same text as
        // content_security_policy.
        if (d.name == "script-src") d.sources.insert(d.sources.end(), script_hashes.begin(), script_hashes.end());
    }
    return render(list);
}

}  // namespace qv::config
