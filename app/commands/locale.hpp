#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/app_error.hpp"
#include "json/codec.hpp"

// Where a proxy leaves the network, as language, Accept-Language and time zone for a browser
// environment that should look consistent with it. One lookup through the proxy, nothing else: the
// request never goes out directly or through another proxy.
namespace qv::app {

class CommandRegistry;

inline constexpr std::chrono::milliseconds kLocaleLookupLimit{10'000};

struct LocaleProxy {
    std::string scheme;  // "http", "https" or "socks5"
    std::string host;
    std::uint16_t port = 0;
    std::optional<std::string> username;
    std::optional<std::string> password;
};

struct GeoIpResponse {
    std::string timezone;
    std::string country_code;
};

struct DetectedLocale {
    std::string lang;
    std::string accept_lang;
    std::string timezone;

    friend bool operator==(const DetectedLocale&, const DetectedLocale&) = default;
};

// The browser language of a two-letter upper-case country code; "en-US" for anything else.
std::string_view country_to_lang(std::string_view code);

// "en-US,en;q=0.9" for English, else the tag, its primary part, then English at lower weights.
std::string build_accept_lang(std::string_view lang);

// The lookup service's base address ("http://host[:port]"): the build's, or in automation builds
// QUORVANE_TEST_GEOIP_BASE when set.
std::string geoip_base();

// Asks `base` + "/json/?fields=timezone,countryCode" through the proxy, the whole exchange bounded
// by `limit`. The reply is read whatever its status.
AppResult<DetectedLocale> detect_locale_via_proxy(const LocaleProxy& proxy, std::string_view base,
                                                  std::chrono::milliseconds limit = kLocaleLookupLimit);

// Registers `detect_locale_via_proxy` against `base` (the lookup service).
void install_locale_commands(CommandRegistry& registry, std::string base);

}  // namespace qv::app

template <>
struct qv::json::Record<qv::app::GeoIpResponse> {
    using T = qv::app::GeoIpResponse;
    static constexpr std::string_view name = "GeoIpResponse";
    static inline const auto fields = std::tuple{
        defaulted("timezone", &T::timezone),
        defaulted("countryCode", &T::country_code),
    };
};

template <>
struct qv::json::Record<qv::app::DetectedLocale> {
    using T = qv::app::DetectedLocale;
    static constexpr std::string_view name = "DetectedLocale";
    static inline const auto fields = std::tuple{
        required("lang", &T::lang),
        required("accept_lang", &T::accept_lang),
        required("timezone", &T::timezone),
    };
};
