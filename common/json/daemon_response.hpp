#pragma once

// The reply envelope of both sidecars: {code, msg, data}. Read in one pass with the payload's own
// reader; `into_result` alone decides success (the HTTP status never does).
//
//     auto reply = qv::json::read<qv::DaemonResponse<std::vector<ProxyRaw>>>(body);  // parse error?
//     if (!reply) return fail(reply.error().message);
//     auto payload = qv::into_result(std::move(*reply));  // optional list, or DaemonMessage
//
// Payload types: any record or codec type of json/codec.hpp; nlohmann::json for any JSON value;
// std::string for a text payload.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "json/codec.hpp"

namespace qv {

template <class T>
struct DaemonResponse {
    std::int32_t code = 0;
    std::string msg;
    std::optional<T> data;
};

// The failure side of `into_result`: the sidecar's `msg`, unchanged (possibly empty). The
// application's error type wraps it as its message variant.
struct DaemonMessage {
    std::string text;
    bool operator==(const DaemonMessage&) const = default;
};

template <class T>
std::expected<std::optional<T>, DaemonMessage> into_result(DaemonResponse<T>&& reply) {
    if (reply.code == 200 || reply.code == 0) return std::move(reply.data);
    return std::unexpected(DaemonMessage{std::move(reply.msg)});
}

// Reads an envelope from a whole reply body.
template <class T>
json::Result<DaemonResponse<T>> read_daemon_response(std::string_view body) {
    return json::read<DaemonResponse<T>>(body);
}

}  // namespace qv

template <class T>
struct qv::json::Record<qv::DaemonResponse<T>> {
    static constexpr std::string_view name = "DaemonResponse";
    static inline const auto fields = std::tuple{
        required("code", &DaemonResponse<T>::code),
        required("msg", &DaemonResponse<T>::msg),
        optional("data", &DaemonResponse<T>::data),
    };
};
