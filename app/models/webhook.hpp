/*
 * Declares two webhook records and their JSON field tables. WebhookConfig is the shape read back
 * from the daemon: its id may be missing, and a missing url or secret takes the default.
 * SaveWebhookConfigBody is the body sent to save a configuration; its four keys are all required.
 */
#pragma once

// The publish webhook's configuration, kept by the daemon. `url` and `secret` carry tokens: carried
// between the interface and the daemon, never logged.

#include <cstdint>
#include <optional>
#include <string>

#include "json/codec.hpp"

namespace qv::app {

struct WebhookConfig {
    // Left empty when the "id" key is absent.
    std::optional<std::uint64_t> id;
    bool enabled = false;
    std::string provider;
    std::string url;
    std::string secret;
};

// The same fields as WebhookConfig without the id; a body read without any one of its keys is
// rejected.
struct SaveWebhookConfigBody {
    bool enabled = false;
    std::string provider;
    std::string url;
    std::string secret;
};

}  // namespace qv::app

template <>
struct qv::json::Record<qv::app::WebhookConfig> {
    using T = qv::app::WebhookConfig;
    static constexpr std::string_view name = "WebhookConfig";
    static inline const auto fields =
        std::tuple{optional("id", &T::id), required("enabled", &T::enabled), required("provider", &T::provider),
                   defaulted("url", &T::url), defaulted("secret", &T::secret)};
};
template <>
struct qv::json::Record<qv::app::SaveWebhookConfigBody> {
    using T = qv::app::SaveWebhookConfigBody;
    static constexpr std::string_view name = "SaveWebhookConfigBody";
    static inline const auto fields = std::tuple{required("enabled", &T::enabled), required("provider", &T::provider),
                                                 required("url", &T::url), required("secret", &T::secret)};
};
