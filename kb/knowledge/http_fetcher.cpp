/*
 * Turns a user-given address into page text in UTF-8. normalize_web_url trims, parses and
 * re-serialises the address. fetch sends it with browser-like headers under the fetcher's limits
 * and folds each transport failure into a prefixed error. decode_page then converts the body. The
 * anonymous-namespace helpers serve decode_page: value_after pulls a `name=value` pair out of
 * lower-cased text, meta_charset and xml_encoding apply it to the head of the body, and decoded
 * turns a label into text, or into no answer so that the next source is tried.
 */
#include "knowledge/http_fetcher.hpp"

#include <optional>

#include "http/url.hpp"
#include "text/ascii.hpp"
#include "text/charset.hpp"
#include "text/utf8.hpp"
#include "text/whitespace.hpp"

namespace qv::kb::knowledge {

namespace {

constexpr const char* kUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/134.0.0.0 Safari/537.36";
constexpr const char* kAccept = "text/html,application/xhtml+xml,application/xml,text/xml,text/plain;q=0.9,*/*;q=0.8";
constexpr const char* kAcceptLanguage = "zh-CN,zh;q=0.9,en;q=0.7";
// How far the XML and meta prescans and utf8_in_prefix look; bytes past it are judged only by the
// whole-body UTF-8 check.
constexpr std::size_t kPrescanBytes = 1024;

// The value after `name=` in `text` (already lower case), unquoted, up to a delimiter.
std::optional<std::string> value_after(std::string_view text, std::string_view name) {
    // Only the first occurrence is used, and it may sit inside a longer name; if that hit is not
    // followed by `=`, the answer is none rather than a further search.
    const auto at = text.find(name);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = text.substr(at + name.size());
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (rest.empty() || rest.front() != '=') return std::nullopt;
    rest.remove_prefix(1);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    // An unquoted value ends at white space, `;`, `>`, `/` or a quote, and a quoted one only at
    // its matching quote, or in either case at the text's end, so both `charset="utf-8"` and
    // `charset=utf-8;` give utf-8.
    std::string_view stops = " \t\r\n;>/\"'";
    if (!rest.empty() && (rest.front() == '"' || rest.front() == '\'')) {
        stops = rest.front() == '"' ? std::string_view("\"") : std::string_view("'");
        rest.remove_prefix(1);
    }
    const auto end = rest.find_first_of(stops);
    std::string value(rest.substr(0, end));
    // An empty value, as in `charset=""`, counts as absent, so the caller moves on to the next
    // source.
    if (value.empty()) return std::nullopt;
    return value;
}

std::optional<std::string> meta_charset(std::string_view head) {
    const std::string low = text::ascii_lower(head);
    // Tries each `<meta` tag in turn and returns the first charset found; `at + 5` steps past the
    // matched `<meta` so the same tag is not found again.
    for (auto at = low.find("<meta"); at != std::string::npos; at = low.find("<meta", at + 5)) {
        const auto end = low.find('>', at);
        // An unclosed last tag runs to the end of the head, so a tag cut off by the 1,024-byte
        // window is still read.
        const std::string_view tag = std::string_view(low).substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (auto v = value_after(tag, "charset")) return v;
    }
    return std::nullopt;
}

std::optional<std::string> xml_encoding(std::string_view head) {
    // Only a declaration at the very first byte counts, so leading white space gives no answer;
    // the part before `?>` is lower-cased before the search.
    if (!head.starts_with("<?xml")) return std::nullopt;
    const auto end = head.find("?>");
    if (end == std::string_view::npos) return std::nullopt;
    return value_after(text::ascii_lower(head.substr(0, end)), "encoding");
}

// Maps an absent label, or one that text::decode_charset rejects, to no answer.
std::optional<std::string> decoded(std::string_view bytes, const std::optional<std::string>& label) {
    if (!label) return std::nullopt;
    auto out = text::decode_charset(bytes, *label);
    if (!out) return std::nullopt;  // an unknown label leaves the choice to the next source
    return *out;
}

// The first 1,024 bytes hold non-ASCII bytes that are well-formed UTF-8 (a sequence cut by the
// window's end included).
bool utf8_in_prefix(std::string_view bytes) {
    std::string_view head = bytes.substr(0, kPrescanBytes);
    bool non_ascii = false;
    for (std::size_t i = 0; i < head.size();) {
        char32_t cp = 0;
        const int n = text::decode_one(reinterpret_cast<const unsigned char*>(head.data() + i), head.size() - i, cp);
        // A failure counts only when the body is longer than the window and the failed span
        // reaches its end. Example: a 1,500-byte body failing at i = 1,022 with n = -3 gives 1,022
        // + 3 = 1,025 ≥ 1,024, so true.
        if (n < 0) {
            // A sequence the window's end cut off still counts; any other ill-formed byte does not.
            return head.size() < bytes.size() && i + static_cast<std::size_t>(-n) >= head.size();
        }
        // Only multi-byte sequences mark non-ASCII, so a pure-ASCII window returns false.
        if (n > 1) non_ascii = true;
        i += static_cast<std::size_t>(n);
    }
    return non_ascii;
}

// "scheme://host..." in the generic syntax of RFC 3986 with a scheme other than http and https.
bool has_other_scheme_and_host(std::string_view address) {
    auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    const std::size_t colon = address.find(':');
    if (colon == 0 || colon == std::string_view::npos || !alpha(address[0])) return false;
    for (char c : address.substr(0, colon)) {
        if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
    }
    const std::string scheme = text::ascii_lower(address.substr(0, colon));
    // http and https return false here because the parser accepts them; only `//` right after the
    // colon marks an authority.
    if (scheme == "http" || scheme == "https" || address.substr(colon + 1, 2) != "//") return false;
    std::string_view authority = address.substr(colon + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    authority = authority.substr(0, authority.starts_with('[') ? authority.find(']') + 1 : authority.find(':'));
    return !authority.empty();
}

}  // namespace

Result<std::string> normalize_web_url(std::string_view address) {
    // Trimming first keeps surrounding white space from making the address invalid; the result is
    // http::to_string's form of the parsed address, not the input.
    const std::string_view trimmed = text::trim(address);
    auto url = http::parse_url(trimmed);
    // The address parser drops the host of some schemes ("file://localhost/..."); such an address
    // still has a scheme and a host, just not a web one.
    if (!url && has_other_scheme_and_host(trimmed)) return fail("url must be http or https");
    if (!url) return fail("invalid url");
    if (url->scheme != "http" && url->scheme != "https") return fail("url must be http or https");
    return http::to_string(*url);
}

std::string decode_page(std::string_view bytes, std::string_view content_type) {
    if (bytes.empty()) return {};
    // A UTF-8 byte-order mark is stripped and the rest decoded lossily; UTF-16 marks outrank every
    // declared charset.
    if (bytes.starts_with("\xEF\xBB\xBF")) return text::decode_lossy(bytes.substr(3));
    if (bytes.starts_with("\xFE\xFF")) return *decoded(bytes.substr(2), std::string("UTF-16BE"));
    if (bytes.starts_with("\xFF\xFE")) return *decoded(bytes.substr(2), std::string("UTF-16LE"));
    const std::string_view head = bytes.substr(0, kPrescanBytes);
    // The first label that decode_charset accepts wins, so an unknown Content-Type charset falls
    // through to the XML and meta declarations.
    for (const auto& label : {value_after(text::ascii_lower(content_type), "charset"), xml_encoding(head), meta_charset(head)}) {
        if (auto out = decoded(bytes, label)) return *out;
    }
    // A page that reads as UTF-8 is UTF-8, however late its first non-ASCII byte comes.
    if (text::is_valid_utf8(bytes) || utf8_in_prefix(bytes)) return text::decode_lossy(bytes);
    return *decoded(bytes, std::string("windows-1252"));
}

Result<FetchedPage> HttpFetcher::fetch(const RequestContext& ctx, const std::string& address) const {
    auto url = normalize_web_url(address);
    // The address is checked before the context, so a bad address reports itself even on a
    // cancelled or expired context.
    if (!url) return fail(url.error());
    if (auto ended = ctx.error()) return fail(ended->wrap("fetch url: "));

    http::Request req{.url = *url,
                      .total_timeout = options_.limit,
                      .max_body_bytes = options_.max_bytes,
                      .max_redirects = options_.max_redirects,
                      .fail_on_status = true,
                      .proxy = options_.proxy,
                      .address_class = options_.address_class};
    req.add_header("User-Agent", kUserAgent);
    req.add_header("Accept", kAccept);
    req.add_header("Accept-Language", kAcceptLanguage);
    // Records that the caller's deadline, not options_.limit, set the total timeout; only then is
    // a total timeout reported as kRequestTimeout.
    bool deadline_rules = false;
    // Example: a 15 s limit with 4 s left gives a 4 s timeout; a remainder of zero or less is
    // raised to 1 ms.
    if (auto left = ctx.remaining(); left && *left < req.total_timeout) {
        req.total_timeout = std::max(*left, std::chrono::milliseconds(1));
        deadline_rules = true;
    }

    auto reply = http::send(req, ctx.cancel);
    if (!reply) {
        const http::Error& e = reply.error();
        switch (e.kind) {
            case http::ErrorKind::cancelled:
                return fail(kRequestCanceled.wrap("fetch url: "));
            case http::ErrorKind::status:
                return fail("fetch url: status " + std::to_string(e.status));
            case http::ErrorKind::too_large:
                return fail("response body exceeds " + std::to_string(options_.max_bytes) + " bytes");
            case http::ErrorKind::timeout:
                if (deadline_rules && e.timeout == http::TimeoutKind::total) {
                    return fail(kRequestTimeout.wrap(e.head_received ? "read response: " : "fetch url: "));
                }
                break;
            default:
                break;
        }
        // The prefix shows whether the response head had arrived: "read response: " after it,
        // "fetch url: " before.
        return fail((e.head_received ? "read response: " : "fetch url: ") + e.message);
    }
    FetchedPage page;
    // The final address after redirects; HttpImportRepo::extract chooses its extractor by this
    // address, not the requested one.
    page.url = reply->head.url;
    // A missing Content-Type becomes an empty string, which leaves decode_page to the declarations
    // in the body.
    page.content_type = reply->head.header("Content-Type").value_or("");
    page.body = decode_page(reply->body, page.content_type);
    return page;
}

}  // namespace qv::kb::knowledge
