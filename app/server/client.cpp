/*
 * Implements the plumbing of the loopback client: building each request, sending it, turning the
 * reply body into UTF-8 text, and wording each transfer failure. Every request gets the fixed
 * connect bound, no proxy, and the token as Authorization. The reply body is decoded by its
 * declared charset. The templated operations in the header call request, then exchange, then
 * unwrap. fetch instead sends a bounded GET and returns the raw response, for replies that are not
 * an envelope.
 */
#include "server/client.hpp"

#include "http/status.hpp"

#include <chrono>
#include <optional>

#include "text/charset.hpp"
#include "text/percent.hpp"
#include "text/utf8.hpp"
#include "text/whitespace.hpp"

namespace qv::app {

namespace {

// A sidecar that never accepts should not hold a command forever; a reply may take minutes, so
// only connecting is bounded.
constexpr std::chrono::seconds kConnectTimeout{10};

// Lowers ASCII letters only, independent of the C locale, so parameter names compare the same
// everywhere.
char lower_ascii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
    }
    return true;
}

// Strips only spaces and tabs, which are the optional white space of HTTP header values.
std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The charset parameter of a Content-Type value, unquoted.
std::optional<std::string> charset_of(std::string_view content_type) {
    // Walks the parameters that follow each ';'. For text/plain; Charset="GBK" the single
    // parameter trims to Charset="GBK", its name matches without regard to case, the quotes are
    // dropped, and GBK is returned. A parameter with an empty value moves the search on to the
    // next one.
    std::size_t semi = content_type.find(';');
    while (semi != std::string_view::npos) {
        std::string_view rest = content_type.substr(semi + 1);
        std::size_t next = rest.find(';');
        std::string_view param = trim_ows(rest.substr(0, next));
        std::size_t eq = param.find('=');
        if (eq != std::string_view::npos && iequals(trim_ows(param.substr(0, eq)), "charset")) {
            std::string_view value = trim_ows(param.substr(eq + 1));
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
                value = value.substr(1, value.size() - 2);
            }
            if (!value.empty()) return std::string(value);
        }
        if (next == std::string_view::npos) break;
        // next counts from rest, which starts one past semi, hence the added 1.
        semi += 1 + next;
    }
    return std::nullopt;
}

// Undecodable bytes become U+FFFD; an unknown charset is read as UTF-8.
std::string body_text(const http::Response& reply) {
    if (auto type = reply.head.header("Content-Type")) {
        // utf-8 and utf8 skip the converter. A label that decode_charset cannot handle falls
        // through to the lossy UTF-8 read below.
        if (auto label = charset_of(*type); label && !iequals(*label, "utf-8") && !iequals(*label, "utf8")) {
            if (auto decoded = text::decode_charset(reply.body, *label)) return std::move(*decoded);
        }
    }
    return text::decode_lossy(reply.body);
}

}  // namespace

// Only a value that is exactly . or .. is spelled out by hand. A value such as ..a goes through
// percent_encode with its dots unchanged, since dots are unreserved.
std::string path_segment(std::string_view value) {
    // "." and ".." are unreserved, but the client would resolve them as steps up the path.
    if (value == "." || value == "..") return value.size() == 1 ? "%2E" : "%2E%2E";
    return text::percent_encode(value);
}

std::string sidecar_stopped_text(const SidecarPeer& peer) {
    return std::string(peer.name) + "已停止运行，请重新启动 Quorvane 以恢复";
}

std::string transport_reason(const http::Error& error, const SidecarPeer& peer) {
    if (!error.refused) return http::failure_text(error);
    if (peer.stopped) return sidecar_stopped_text(peer);
    return "无法连接" + std::string(peer.name) + "（连接被拒绝）";
}

DaemonClient::DaemonClient(std::uint16_t port, std::string_view token, SidecarPeer peer)
    : base_url_("http://127.0.0.1:" + std::to_string(port)), token_(text::trim(token)), peer_(peer) {}

DaemonClient DaemonClient::for_daemon(std::optional<std::uint16_t> port, std::string_view token, SidecarPeer peer) {
    return DaemonClient(port.value_or(kDefaultDaemonPort), token, peer);
}

std::string DaemonClient::query_url(std::string_view path, std::string_view query) const {
    if (path.starts_with('/')) path.remove_prefix(1);
    std::string url = base_url_ + "/" + std::string(path);
    if (!query.empty()) {
        url += '?';
        url += query;
    }
    return url;
}

http::Request DaemonClient::request(std::string method, std::string url) const {
    http::Request req{.method = std::move(method), .url = std::move(url)};
    req.proxy = http::ProxyProfile::direct();
    req.connect_timeout = kConnectTimeout;
    // A token with a line break is refused by the HTTP layer before anything is sent.
    req.add_header("Authorization", token_);
    return req;
}

// Only transport failures fail here. Any status that delivered a body is read as text and left to
// unwrap, which matches the envelope rather than the status.
AppResult<std::string> DaemonClient::exchange(const http::Request& req) const {
    auto reply = http::send(req);
    if (!reply) return std::unexpected(transfer_failed(reply.error()));
    return body_text(*reply);
}

AppError DaemonClient::transfer_failed(const http::Error& error) const {
    // A failure while the body was being read is worded apart from a failure before it; every
    // other kind goes through request_failed.
    if (error.kind == http::ErrorKind::body)
        return AppError::message("读取响应失败: " + http::failure_text(error));
    return request_failed(error);
}

AppError DaemonClient::request_failed(const http::Error& error) const {
    // That sentence already says what failed.
    if (error.refused && peer_.stopped) return AppError::message(sidecar_stopped_text(peer_));
    return request_failed(transport_reason(error, peer_));
}

std::expected<http::Response, http::Error> DaemonClient::fetch(std::string_view path, std::uint64_t max_bytes,
                                                               std::chrono::milliseconds total) const {
    // Unlike query_url, the path is appended exactly as given, so it must begin with / or the URL
    // runs into the port.
    http::Request req = request("GET", base_url_ + std::string(path));
    req.max_body_bytes = max_bytes;
    req.total_timeout = total;
    return http::send(req);
}

AppError DaemonClient::request_failed(std::string_view why) {
    return AppError::message("请求失败: " + std::string(why));
}

AppError DaemonClient::parse_failed(std::string_view why) {
    return AppError::message("响应解析失败: " + std::string(why));
}

}  // namespace qv::app
