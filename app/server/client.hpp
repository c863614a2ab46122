#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/app_error.hpp"
#include "core/app_state.hpp"
#include "http/client.hpp"
#include "json/codec.hpp"
#include "json/daemon_response.hpp"

// The one HTTP client for both sidecars, the automation daemon and the knowledge-base service. It
// sends to 127.0.0.1 only, never through a proxy, with the sidecar's token as the whole
// "Authorization" value. Each operation sends one request, reads the whole reply and unwraps its
// envelope; the HTTP status is never looked at.
//
//     auto client = DaemonClient::for_daemon(server.port, *server.token);
//     auto list = client.get<std::vector<ProxyRaw>>("/proxy/list");
//     auto kb = client.get_with_query<nlohmann::json>("/api/v1/feeds", query);
//     auto made = client.post<CategoryRaw>("/category/create", body);
//     auto gone = client.del<nlohmann::json>("/category/delete/" + path_segment(id));
//     if (!list) return std::unexpected(list.error());   // the command's error, unchanged
//
// A client belongs to one command: it copies port and token when made and shares nothing.
namespace qv::app {

// The envelope's data (absent when the reply carried none), or `AppError::message` with one of
// "请求失败: ...", "读取响应失败: ...", "响应解析失败: ...", the words of a sidecar known to have
// stopped, or the sidecar's own message.
template <class T>
using DaemonResult = AppResult<std::optional<T>>;

// An identifier from the interface as one path segment: everything but the unreserved characters
// is percent-encoded, so "a/b" cannot reach another route and numbers go out unchanged.
std::string path_segment(std::string_view value);

// The sidecar a client talks to as the user knows it, and whether it is known to have stopped, for
// the words of a connection nobody takes.
struct SidecarPeer {
    std::string_view name;
    bool stopped = false;

    constexpr SidecarPeer stopped_now() const { return {name, true}; }
};
inline constexpr SidecarPeer kDaemonPeer{"后台服务"};
inline constexpr SidecarPeer kKbPeer{"知识库服务"};

// "{name}已停止运行，请重新启动 Quorvane 以恢复": what the user reads once a sidecar has ended by itself.
std::string sidecar_stopped_text(const SidecarPeer& peer);

// The reason of a failed transfer for "请求失败: {}", in words: a refused connection names the
// sidecar, anything else reads as `http::failure_text` has it.
std::string transport_reason(const http::Error& error, const SidecarPeer& peer);

class DaemonClient {
  public:
    // The token loses white space at both ends (Unicode white space: a trailing line break or a
    // full-width space goes too).
    DaemonClient(std::uint16_t port, std::string_view token, SidecarPeer peer = kDaemonPeer);

    // The daemon's client from its connection data: the port, or the default one when absent.
    static DaemonClient for_daemon(std::optional<std::uint16_t> port, std::string_view token,
                                   SidecarPeer peer = kDaemonPeer);

    const std::string& base_url() const { return base_url_; }
    const std::string& token() const { return token_; }

    // `path` begins with "/" and may carry its own query.
    template <class T>
    DaemonResult<T> get(std::string_view path) const {
        return send<T>(request("GET", base_url_ + std::string(path)));
    }

    // `query` as QueryParamsBuilder builds it; empty sends no "?".
    template <class T>
    DaemonResult<T> get_with_query(std::string_view path, std::string_view query) const {
        return send<T>(request("GET", query_url(path, query)));
    }

    template <class T, class B>
    DaemonResult<T> post(std::string_view path, const B& body) const {
        return send_json<T>("POST", path, body);
    }

    template <class T, class B>
    DaemonResult<T> put(std::string_view path, const B& body) const {
        return send_json<T>("PUT", path, body);
    }

    template <class T>
    DaemonResult<T> del(std::string_view path) const {
        return send<T>(request("DELETE", base_url_ + std::string(path)));
    }

    template <class T>
    DaemonResult<T> post_multipart(std::string_view path, http::Multipart form) const {
        http::Request req = request("POST", base_url_ + std::string(path));
        form.apply_to(req);
        return send<T>(req);
    }

    // The URL of `get_with_query`: one leading "/" of the path dropped, then base "/" path, and
    // "?" query when there is one.
    std::string query_url(std::string_view path, std::string_view query) const;

    // POSTs `json_body` and gives the whole reply body as text, for a reply that may be something
    // else than the envelope; `unwrap` then reads it as every operation does.
    AppResult<std::string> post_for_text(std::string_view path, std::string json_body) const {
        http::Request req = request("POST", base_url_ + std::string(path));
        req.set_json(std::move(json_body));
        return exchange(req);
    }

    // A GET whose reply is not the envelope (a file the daemon serves), read whole; a body over
    // `max_bytes` fails with `too_large`, one still coming after `total` with a timeout. `path`
    // begins with "/" and may carry its own query.
    std::expected<http::Response, http::Error> fetch(std::string_view path, std::uint64_t max_bytes,
                                                     std::chrono::milliseconds total) const;
    // How a failed transfer reads to the user: "读取响应失败: {}" for the body, else "请求失败: {}",
    // the reason in the braces as `http::failure_text` words it.
    AppError transfer_failed(const http::Error& error) const;

    template <class T>
    static DaemonResult<T> unwrap(std::string_view text) {
        auto reply = read_daemon_response<T>(text);
        if (!reply) return std::unexpected(parse_failed(reply.error().message));
        auto data = into_result(std::move(*reply));
        if (!data) return std::unexpected(AppError::message(std::move(data.error().text)));
        return std::move(*data);
    }

  private:
    http::Request request(std::string method, std::string url) const;

    // The whole reply body as UTF-8 text, or the failure text.
    AppResult<std::string> exchange(const http::Request& req) const;

    AppError request_failed(const http::Error& error) const;
    static AppError request_failed(std::string_view why);
    static AppError parse_failed(std::string_view why);

    template <class T>
    DaemonResult<T> send(const http::Request& req) const {
        auto text = exchange(req);
        if (!text) return std::unexpected(std::move(text.error()));
        return unwrap<T>(*text);
    }

    template <class T, class B>
    DaemonResult<T> send_json(std::string method, std::string_view path, const B& body) const {
        http::Request req = request(std::move(method), base_url_ + std::string(path));
        try {
            req.set_json(json::write(body));
        } catch (const std::exception& e) {
            return std::unexpected(request_failed(e.what()));
        }
        return send<T>(req);
    }

    std::string base_url_;
    std::string token_;
    SidecarPeer peer_;
};

}  // namespace qv::app
