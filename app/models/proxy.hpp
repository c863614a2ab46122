#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "json/codec.hpp"

// The proxy pool as the automation daemon keeps it. The application holds no copy: each command
// reads or changes the pool at the daemon and hands the records on unchanged.
namespace qv::app {

// One proxy of the pool, read from the daemon and written to the interface with the same keys; the
// password travels because the account pages build proxy addresses from the record.
struct ProxyRaw {
    std::optional<std::uint64_t> id;
    std::optional<std::string> scheme;  // "http", "https" or "socks5"
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    std::optional<std::string> username;
    std::optional<std::string> password;
    // > 0 the last measured latency (ms), < 0 the last check failed, 0 or absent not checked yet.
    std::optional<std::int64_t> delay;
    std::optional<std::string> created_at;
    std::optional<std::string> updated_at;

    friend bool operator==(const ProxyRaw&, const ProxyRaw&) = default;
};
using Proxy = ProxyRaw;

// The body of "/proxy/create" and "/proxy/update/{id}"; the id only ever travels in the path.
struct ProxyBody {
    std::string scheme;
    std::string host;
    std::uint16_t port = 0;
    std::optional<std::string> username;  // left out when absent, sent when empty
    std::optional<std::string> password;
};

// Counts of a whole-pool check, each as the daemon counts it.
struct BatchCheckResult {
    std::optional<std::uint64_t> total;
    std::optional<std::uint64_t> health;
    std::optional<std::uint64_t> timeout;
    std::optional<std::uint64_t> failed;

    friend bool operator==(const BatchCheckResult&, const BatchCheckResult&) = default;
};

}  // namespace qv::app

template <>
struct qv::json::Record<qv::app::ProxyRaw> {
    using T = qv::app::ProxyRaw;
    static constexpr std::string_view name = "ProxyRaw";
    static inline const auto fields = std::tuple{
        optional("id", &T::id),
        optional("scheme", &T::scheme),
        optional("host", &T::host),
        optional("port", &T::port),
        optional("username", &T::username),
        optional("password", &T::password),
        optional("delay", &T::delay),
        optional("created_at", &T::created_at),
        optional("updated_at", &T::updated_at),
    };
};

template <>
struct qv::json::Record<qv::app::ProxyBody> {
    using T = qv::app::ProxyBody;
    static constexpr std::string_view name = "ProxyBody";
    static inline const auto fields = std::tuple{
        required("scheme", &T::scheme),
        required("host", &T::host),
        required("port", &T::port),
        optional("username", &T::username).when_present(),
        optional("password", &T::password).when_present(),
    };
};

template <>
struct qv::json::Record<qv::app::BatchCheckResult> {
    using T = qv::app::BatchCheckResult;
    static constexpr std::string_view name = "BatchCheckResult";
    static inline const auto fields = std::tuple{
        optional("total", &T::total),
        optional("health", &T::health),
        optional("timeout", &T::timeout),
        optional("failed", &T::failed),
    };
};
