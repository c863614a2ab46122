#pragma once

// Helpers that keep a forwarding command to a few declarative lines:
//
//     registry.set("sys_export", daemon_command([](const Args& args, const DaemonClient& daemon, AppState&) {
//         auto summary = require_data(daemon.post<MultiTableResult>("/sys/export", body), "导出失败：服务未返回数据");
//         return to_result(summary);
//     }));

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/registry.hpp"
#include "json/codec.hpp"
#include "json/text.hpp"
#include "server/client.hpp"
#include "server/sidecar_clients.hpp"

namespace qv::app {

// The reply's data; a reply without data is the command's own `Message` text.
template <class T>
AppResult<T> require_data(DaemonResult<T> reply, std::string_view no_data) {
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (!*reply) return std::unexpected(AppError::message(std::string(no_data)));
    return std::move(**reply);
}

// The reply's data; a reply without data gives the empty or default record.
template <class T>
AppResult<T> data_or_default(DaemonResult<T> reply) {
    if (!reply) return std::unexpected(std::move(reply.error()));
    return std::move(*reply).value_or(T{});
}

// A record as the command's JSON result, written by its field table: members in declaration order.
template <class T>
AppResult<json::Text> to_result(const AppResult<T>& value) {
    if (!value) return std::unexpected(value.error());
    return json::Text::from_written(json::write(*value));
}

template <class T>
AppResult<json::Text> to_result(const T& value) {
    return json::Text::from_written(json::write(value));
}

// A body that needs the automation daemon: it fails with `ServerNotRunning` before running while the
// daemon has reported no token.
template <class F>
CommandBody daemon_command(F body) {
    return [body = std::move(body)](const Args& args, AppState& state) -> AppResult<json::Text> {
        auto client = daemon_client_from_state(state);
        if (!client) return std::unexpected(client.error());
        return body(args, *client, state);
    };
}

}  // namespace qv::app

namespace qv::app {

// A path argument the daemon opens itself. One that names no file is not sent: the daemon would
// read it up to its NUL, which names another file.
inline AppResult<std::string> path_for_daemon(const Args& args, std::string_view key) {
    FilePath path = args.path(key);
    if (!path.names_file()) return std::unexpected(AppError::file_not_found(path.text));
    return std::move(path.text);
}

// A list of paths the daemon opens itself: one that names no file stops the call before any is sent.
inline AppResult<std::vector<std::string>> paths_for_daemon(const Args& args, std::string_view key) {
    std::vector<std::string> out;
    for (FilePath& path : args.paths(key)) {
        if (!path.names_file()) return std::unexpected(AppError::file_not_found(path.text));
        out.push_back(std::move(path.text));
    }
    return out;
}

// A route ending in a decimal id.
inline std::string id_route(std::string_view prefix, std::uint64_t id) { return std::string(prefix) + std::to_string(id); }

// Each record of a list turned into its view by `To::from`, in order.
template <class To, class From>
AppResult<std::vector<To>> views_of(AppResult<std::vector<From>> list) {
    if (!list) return std::unexpected(std::move(list.error()));
    std::vector<To> out;
    out.reserve(list->size());
    for (From& raw : *list) out.push_back(To::from(std::move(raw)));
    return out;
}

// A change whose reply data means nothing to the interface: null once the daemon accepted it.
template <class T>
AppResult<json::Text> accepted(const DaemonResult<T>& reply) {
    if (!reply) return std::unexpected(reply.error());
    return nlohmann::json(nullptr);
}

}  // namespace qv::app
