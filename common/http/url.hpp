#pragma once

#include <optional>
#include <string>
#include <string_view>

// An absolute address taken apart and put back together (libcurl's URL parser), for the checks and
// rewrites callers make before a request: scheme rules, default paths, dropping user-info.
namespace qv::http {

struct Url {
    std::string scheme;  // lower case
    std::string user;
    std::string password;
    std::string host;
    std::string port;  // empty when the address names none
    std::string path;  // as written; "/" when the address has none
    std::string query;
    std::string fragment;
};

// Nothing for text that is not an absolute address with a scheme and a host. Any scheme parses.
std::optional<Url> parse_url(std::string_view text);
std::string to_string(const Url& url);
// `reference` resolved against the absolute address `base` (RFC 3986). An absolute reference, or
// one that does not resolve, comes back as it stands.
std::string resolve_url(std::string_view base, std::string_view reference);
// The address without its user name and password (nothing changes for one without them).
std::string without_user_info(std::string_view text);

}  // namespace qv::http
