/*
 * Wraps libcurl's URL API to split an absolute address into its parts, to rebuild one from parts,
 * and to resolve references against a base. Each call owns a fresh `CURLU` handle through
 * `Handle`, and the helpers `part` and `set` hide libcurl's string allocation and clearing.
 */
#include "http/url.hpp"

#include <curl/curl.h>

#include <memory>

namespace qv::http {

namespace {

struct UrlHandle {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Handle = std::unique_ptr<CURLU, UrlHandle>;

// A failed lookup and a missing part both give an empty string, so callers cannot tell them apart.
// libcurl's copy is freed once it has been copied out.
std::string part(CURLU* u, CURLUPart which) {
    char* value = nullptr;
    if (curl_url_get(u, which, &value, 0) != CURLUE_OK || value == nullptr) return {};
    std::string out = value;
    curl_free(value);
    return out;
}

// An empty value passes a null pointer, which makes libcurl clear that part instead of setting an
// empty one.
void set(CURLU* u, CURLUPart which, const std::string& value) {
    curl_url_set(u, which, value.empty() ? nullptr : value.c_str(), 0);
}

}  // namespace

std::optional<Url> parse_url(std::string_view text) {
    Handle u(curl_url());
    if (!u) return std::nullopt;
    const std::string copy(text);
    // The copy supplies the NUL terminator that a `string_view` lacks. `CURLU_NON_SUPPORT_SCHEME`
    // lets schemes other than libcurl's own parse too.
    if (curl_url_set(u.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
    Url out;
    out.scheme = part(u.get(), CURLUPART_SCHEME);
    for (char& c : out.scheme) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    out.user = part(u.get(), CURLUPART_USER);
    out.password = part(u.get(), CURLUPART_PASSWORD);
    out.host = part(u.get(), CURLUPART_HOST);
    out.port = part(u.get(), CURLUPART_PORT);
    out.path = part(u.get(), CURLUPART_PATH);
    out.query = part(u.get(), CURLUPART_QUERY);
    out.fragment = part(u.get(), CURLUPART_FRAGMENT);
    if (out.scheme.empty() || out.host.empty()) return std::nullopt;
    return out;
}

std::string to_string(const Url& url) {
    Handle u(curl_url());
    if (!u) return {};
    curl_url_set(u.get(), CURLUPART_SCHEME, url.scheme.c_str(), CURLU_NON_SUPPORT_SCHEME);
    set(u.get(), CURLUPART_USER, url.user);
    set(u.get(), CURLUPART_PASSWORD, url.password);
    set(u.get(), CURLUPART_HOST, url.host);
    set(u.get(), CURLUPART_PORT, url.port);
    set(u.get(), CURLUPART_PATH, url.path.empty() ? "/" : url.path);
    set(u.get(), CURLUPART_QUERY, url.query);
    set(u.get(), CURLUPART_FRAGMENT, url.fragment);
    return part(u.get(), CURLUPART_URL);
}

std::string resolve_url(std::string_view base, std::string_view reference) {
    if (parse_url(reference)) return std::string(reference);
    Handle u(curl_url());
    if (!u) return std::string(reference);
    const std::string base_copy(base);
    const std::string ref_copy(reference);
    if (curl_url_set(u.get(), CURLUPART_URL, base_copy.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
        curl_url_set(u.get(), CURLUPART_URL, ref_copy.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return std::string(reference);
    }
    std::string out = part(u.get(), CURLUPART_URL);
    return out.empty() ? std::string(reference) : out;
}

// Text without user info, or text that does not parse, is returned byte for byte. Only addresses
// that really carry a name or password are rebuilt, and so normalised, by `to_string`.
std::string without_user_info(std::string_view text) {
    auto url = parse_url(text);
    if (!url || (url->user.empty() && url->password.empty())) return std::string(text);
    url->user.clear();
    url->password.clear();
    return to_string(*url);
}

}  // namespace qv::http
