#pragma once

#include "util/cancel_token.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// One HTTP client for both programs, on libcurl. Every transfer runs on the calling thread and
// ends at once when its CancelToken is cancelled, also while it waits for the reply's head.
//
//   qv::http::Request req{.method = "POST", .url = base + "/api/x"};
//   req.headers.push_back({"Authorization", token});
//   req.set_json(body_text);
//   auto reply = qv::http::send(req, cancel);          // whole body in memory
//   if (!reply) fmt::print("请求失败: {}", reply.error().message);
//
//   qv::http::stream(req, {.on_head = ..., .on_chunk = ...}, cancel);   // body chunk by chunk
namespace qv::http {

struct Header {
    std::string name;
    std::string value;
};
using Headers = std::vector<Header>;

// First value of a header by name, ignoring ASCII case.
std::optional<std::string> find_header(const Headers& headers, std::string_view name);

struct ProxyProfile {
    enum class Kind { none, environment, http, https, socks5, socks5h };
    // `none`: direct, and proxy variables of the environment are ignored as well.
    // `environment`: HTTP_PROXY / HTTPS_PROXY / NO_PROXY (either case); loopback always direct.
    // The rest: that proxy, for every request including loopback ones.
    Kind kind = Kind::none;
    std::string host;
    std::uint16_t port = 0;
    std::string username;
    std::string password;

    static ProxyProfile direct() { return {}; }
    static ProxyProfile from_environment() { return {.kind = Kind::environment}; }
};

// Address classes for the redirect rule.
enum class AddressClass { public_address, loopback, private_address, link_local, unspecified };
// Decides the class of an address (and its port) that the redirect rule meets. Empty means
// `classify_address`; tests stand a public address in for one of their loopback servers.
using AddressClassifier = std::function<AddressClass(std::string_view ip, std::uint16_t port)>;

class ConnectionCache;

struct Request {
    std::string method = "GET";
    std::string url;  // http or https only
    Headers headers;
    std::string body;  // sent when non-empty, or always for POST, PUT and PATCH

    // Zero means no limit. The idle limit bounds the silence between two pieces of the body,
    // counted from the arrival of the head.
    std::chrono::milliseconds connect_timeout{0};
    std::chrono::milliseconds total_timeout{0};
    std::chrono::milliseconds idle_timeout{0};
    // Bounds the wait for the head of each hop, counted from its start (`TimeoutKind::head`).
    std::chrono::milliseconds head_timeout{0};
    std::optional<std::uint64_t> max_body_bytes;

    // 0: a redirect reply is returned as it is. N: follow up to N hops; one more fails. Every hop
    // must be http or https, and a hop from a public address to a loopback, private or link-local
    // one is refused.
    int max_redirects = 0;
    // A status outside 200-299 (after redirects) fails with `ErrorKind::status`.
    bool fail_on_status = false;
    // Refuse plain http on every hop (redirects included); with `allow_loopback_http`, except to a
    // loopback host.
    bool https_only = false;
    bool allow_loopback_http = false;

    ProxyProfile proxy;
    // Host name -> address used in place of name resolution (also for hops of redirects), so a
    // caller can pin the address it checked.
    std::vector<std::pair<std::string, std::string>> resolve;
    AddressClassifier address_class;
    // After a handler ended the transfer, the rest of the body is still read and dropped for up to
    // this long (and at most 64 KiB), so that a connection whose reply was ending anyway stays
    // usable for the next request. Zero: closed at once.
    std::chrono::milliseconds linger{0};
    // Where the connection is taken from and left open afterwards, so that the next request to the
    // same server skips the connect. None: a connection of its own, closed at the end. Not used with
    // `resolve` pins, which would stay in the cache's name lookups.
    std::shared_ptr<ConnectionCache> connections;

    void set_json(std::string json);
    void add_header(std::string name, std::string value) {
        headers.push_back({std::move(name), std::move(value)});
    }
};

struct Head {
    int status = 0;
    std::string reason;  // as the server sent it; the standard phrase when it sent none
    Headers headers;
    std::string url;     // final address after redirects

    std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
    std::optional<std::uint64_t> content_length() const;
};

struct Response {
    Head head;
    std::string body;
};

enum class ErrorKind {
    send,       // nothing usable came back: refused, reset before the head, bad URL or header, protocol, proxy, redirect rule
    status,     // `fail_on_status` and a status outside 200-299
    body,       // the body broke off after the head
    timeout,    // one of the three limits; see `timeout`
    too_large,  // the body passed `max_body_bytes`
    cancelled,  // the token, or a handler that asked to stop
};

enum class TimeoutKind { none, connect, total, idle, head };

// Why a transfer that the server never completed failed, as far as its wording needs.
enum class FailureCause { other, resolve, connect, tls, reset, proxy };

struct Error {
    ErrorKind kind = ErrorKind::send;
    std::string message;  // the library's description, ready for "请求失败: {}" and the like
    TimeoutKind timeout = TimeoutKind::none;
    int status = 0;        // of the reply, when a head had arrived
    bool head_received = false;
    // Nothing listened at the address: the connection was refused.
    bool refused = false;
    FailureCause cause = FailureCause::other;
};

std::string_view to_string(ErrorKind kind);

struct StreamHandlers {
    // Called once with the final head. Return false to end the transfer (then `stream` succeeds).
    std::function<bool(const Head&)> on_head;
    // Called for every piece of the body, in order. Return false to end the transfer.
    std::function<bool(std::string_view)> on_chunk;
};

// Open connections left by finished requests, for the requests that name this cache. Safe to share
// between threads: each transfer takes an idle handle (with the connections it holds) out while it
// runs; at most `max_idle` are kept.
class ConnectionCache {
public:
    explicit ConnectionCache(std::size_t max_idle = 4);
    ~ConnectionCache();
    ConnectionCache(const ConnectionCache&) = delete;
    ConnectionCache& operator=(const ConnectionCache&) = delete;

    struct Handles;
    std::unique_ptr<Handles> take();
    void give_back(std::unique_ptr<Handles> handles);

private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<Handles>> idle_;
    std::size_t max_idle_;
};

// Reads the whole body. With `fail_on_status` a non-2xx reply is an error whose message is the
// status line ("404 Not Found").
std::expected<Response, Error> send(const Request& request, const CancelToken& cancel = CancelToken());

// Streams the body to the handlers; returns the head once the body has ended (or a handler
// stopped it).
std::expected<Head, Error> stream(const Request& request, const StreamHandlers& handlers,
                                  const CancelToken& cancel = CancelToken());

// A multipart/form-data body built by hand, so a part may go without a content type.
struct MultipartPart {
    std::string name;
    std::optional<std::string> filename;
    std::optional<std::string> content_type;
    std::string data;
};

struct Multipart {
    std::vector<MultipartPart> parts;
    std::string boundary;  // random when empty

    Multipart& add_field(std::string name, std::string value);
    Multipart& add_file(std::string name, std::string filename, std::string data,
                        std::optional<std::string> content_type = std::nullopt);

    // Sets the body and the Content-Type header of `request`.
    void apply_to(Request& request);
    std::string content_type() const { return "multipart/form-data; boundary=" + boundary; }
    std::string encode() const;
};

AddressClass classify_address(std::string_view ip);
// A hop from `from_ip` to the addresses `to_ips` resolved for the next host.
bool redirect_hop_allowed(std::string_view from_ip, const std::vector<std::string>& to_ips);
// The same rule with a classifier of its own and the ports of both ends.
bool redirect_hop_allowed(const AddressClassifier& classify, std::string_view from_ip, std::uint16_t from_port,
                          const std::vector<std::string>& to_ips, std::uint16_t to_port);
// The addresses a host name resolves to (the request's `resolve` pins first), as text.
std::vector<std::string> resolve_addresses(const std::string& host, const Request& request = {});

// True for header names and values that can be sent as they are (no CR, LF or NUL; a name of
// token characters).
bool valid_header(std::string_view name, std::string_view value);

}  // namespace qv::http
