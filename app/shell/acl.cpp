/*
 * Decides which access entries admit a call of a plug-in command. A matching denied entry refuses
 * the call outright; otherwise every matching allowed entry is returned. An entry matches when its
 * context fits, meaning a local caller for a local entry or a remote caller whose URL fits the
 * entry's origin pattern. It also needs at least one of its webview or window label globs to fit.
 * Origins are compared through a small URL splitter that lower-cases scheme and host and fills in
 * default ports.
 */
#include "shell/acl.hpp"

#include "text/wildcard.hpp"

#include <algorithm>
#include <cctype>
#include <string>

namespace qv::shell {

namespace {

// valid stays false unless a scheme and a non-empty host were found; port stays empty when the
// text gave none.
struct Url {
    std::string scheme, host, port;
    bool valid = false;
};

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

Url parse(std::string_view text) {
    Url u;
    const auto sep = text.find("://");
    if (sep == std::string_view::npos || sep == 0) return u;
    u.scheme = lower(text.substr(0, sep));
    std::string_view rest = text.substr(sep + 3);
    const auto end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    std::string_view host = authority;
    // A bracketed host keeps its brackets and takes a port only after "]:". "[::1]" alone gives no
    // port, and "[::1]x" is invalid.
    if (!authority.empty() && authority[0] == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return u;
        host = authority.substr(0, close + 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') return u;
            u.port = std::string(authority.substr(close + 2));
        }
    } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        u.port = std::string(authority.substr(colon + 1));
    }
    if (host.empty()) return u;
    u.host = lower(host);
    u.valid = true;
    return u;
}

// Other schemes get no default, so two URLs of such a scheme match only when their written ports
// are equal, both empty included.
std::string default_port(const std::string& scheme) {
    if (scheme == "http" || scheme == "ws") return "80";
    if (scheme == "https" || scheme == "wss") return "443";
    return {};
}

}  // namespace

bool label_matches(std::string_view pattern, std::string_view label) {
    return text::wildcard_match(pattern, label);
}

bool origin_matches(std::string_view pattern, std::string_view url) {
    const Url pat = parse(pattern);
    const Url got = parse(url);
    if (!pat.valid || !got.valid) return false;
    if (pat.scheme != got.scheme || pat.host != got.host) return false;
    // Accepts any port, including none.
    if (pat.port == "*") return true;
    const std::string want = pat.port.empty() ? default_port(pat.scheme) : pat.port;
    const std::string have = got.port.empty() ? default_port(got.scheme) : got.port;
    return want == have;
}

std::vector<config::AccessEntry> admitted_entries(const config::AccessTables& tables, const std::string& command,
                                                  const CallerContext& caller) {
    auto matches = [&](const config::AccessEntry& e) {
        // A local entry admits only local callers; a remote entry needs a non-local caller whose
        // URL fits remote_origin.
        const bool context = e.local ? caller.local : (!caller.local && origin_matches(e.remote_origin, caller.url));
        if (!context) return false;
        for (const auto& p : e.webviews) {
            if (label_matches(p, caller.webview_label)) return true;
        }
        for (const auto& p : e.windows) {
            if (label_matches(p, caller.window_label)) return true;
        }
        return false;
    };
    // Denial wins: one matching denied entry refuses the call even when allowed entries would
    // match.
    if (auto it = tables.denied.find(command); it != tables.denied.end()) {
        if (std::any_of(it->second.begin(), it->second.end(), matches)) return {};
    }
    std::vector<config::AccessEntry> out;
    auto it = tables.allowed.find(command);
    // A command with no allowed entries is refused.
    if (it == tables.allowed.end()) return out;
    std::copy_if(it->second.begin(), it->second.end(), std::back_inserter(out), matches);
    return out;
}

}  // namespace qv::shell
