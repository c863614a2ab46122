/*
 * Turns a proxy's exit point into a browser language, Accept-Language value and time zone.
 * proxy_profile maps the user's proxy settings onto the HTTP client's profile and refuses anything
 * it cannot map exactly. detect_locale_via_proxy then sends one GET through that proxy, reads the
 * JSON reply into GeoIpResponse, and derives the language and header with country_to_lang and
 * build_accept_lang. install_locale_commands binds the lookup base address into the registered
 * command once, at install time.
 */
#include "commands/locale.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "commands/forward.hpp"
#include "http/client.hpp"
#include "http/status.hpp"

#ifndef QV_GEOIP_BASE
// Used unless the build defines QV_GEOIP_BASE; geoip_base may still override it in automation
// builds.
#define QV_GEOIP_BASE "http://ip-api.com"
#endif

namespace qv::app {

namespace {

struct CountryLang {
    std::string_view code;
    std::string_view lang;
};

// Searched linearly by country_to_lang, comparing codes exactly, so a lower-case "cn" finds
// nothing and falls back to en-US.
constexpr std::array<CountryLang, 50> kCountryLangs = {{
    {"CN", "zh-CN"}, {"TW", "zh-TW"}, {"HK", "zh-TW"}, {"MO", "zh-TW"}, {"JP", "ja"},    {"KR", "ko"},
    {"US", "en-US"}, {"GB", "en-US"}, {"AU", "en-US"}, {"CA", "en-US"}, {"NZ", "en-US"}, {"DE", "de"},
    {"AT", "de"},    {"CH", "de"},    {"FR", "fr"},    {"BE", "fr"},    {"ES", "es"},    {"MX", "es"},
    {"AR", "es"},    {"CO", "es"},    {"CL", "es"},    {"PT", "pt-BR"}, {"BR", "pt-BR"}, {"IT", "it"},
    {"RU", "ru"},    {"BY", "ru"},    {"KZ", "ru"},    {"TH", "th"},    {"VN", "vi"},    {"ID", "id"},
    {"TR", "tr"},    {"PL", "pl"},    {"NL", "nl"},    {"SE", "sv"},    {"NO", "nb"},    {"FI", "fi"},
    {"DK", "da"},    {"CZ", "cs"},    {"RO", "ro"},    {"HU", "hu"},    {"GR", "el"},    {"EL", "el"},
    {"IL", "he"},    {"SA", "ar"},    {"AE", "ar"},    {"EG", "ar"},    {"IN", "hi"},    {"PH", "fil"},
    {"MY", "ms"},    {"SG", "ms"},
}};

// Every proxy refusal shares one user-facing prefix, with the English reason appended after it.
AppError invalid_proxy(std::string_view why) { return AppError::message("代理配置无效：" + std::string(why)); }

// The proxy exactly as given; anything the client would have to guess at (another scheme, no host,
// port 0) is refused rather than sent directly or to a default port.
AppResult<http::ProxyProfile> proxy_profile(const LocaleProxy& proxy) {
    http::ProxyProfile profile;
    if (proxy.scheme == "http") {
        profile.kind = http::ProxyProfile::Kind::http;
    } else if (proxy.scheme == "https") {
        profile.kind = http::ProxyProfile::Kind::https;
    } else if (proxy.scheme == "socks5") {
        // Names are resolved by the proxy too, so not even the lookup's name query leaves directly.
        profile.kind = http::ProxyProfile::Kind::socks5h;
    } else {
        return std::unexpected(invalid_proxy("unsupported proxy scheme"));
    }
    // Checked only after the scheme, so an unknown scheme is the error reported even when the host
    // is empty too.
    if (proxy.host.empty()) return std::unexpected(invalid_proxy("empty host"));
    if (proxy.port == 0) return std::unexpected(invalid_proxy("invalid port 0"));
    profile.host = proxy.host;
    profile.port = proxy.port;
    // Credentials only as a pair with a user name; an empty password still counts.
    if (proxy.username && !proxy.username->empty() && proxy.password) {
        profile.username = *proxy.username;
        profile.password = *proxy.password;
    }
    return profile;
}

}  // namespace

std::string_view country_to_lang(std::string_view code) {
    for (const auto& entry : kCountryLangs) {
        if (entry.code == code) return entry.lang;
    }
    // Empty and unknown codes end here.
    return "en-US";
}

std::string build_accept_lang(std::string_view lang) {
    // Bare "en" gets the same header as "en-US", without a repeated primary tag.
    if (lang == "en" || lang == "en-US") return "en-US,en;q=0.9";
    // With no '-', find gives npos and substr keeps the whole tag: "ja" gives
    // "ja,ja,en-US;q=0.8,en;q=0.7", and "zh-CN" gives "zh-CN,zh,en-US;q=0.8,en;q=0.7".
    const std::string_view primary = lang.substr(0, lang.find('-'));
    return std::string(lang) + "," + std::string(primary) + ",en-US;q=0.8,en;q=0.7";
}

std::string geoip_base() {
#ifdef QV_AUTOMATION
    // An empty variable counts as unset, so the build's base stays in use.
    if (const char* base = std::getenv("QUORVANE_TEST_GEOIP_BASE"); base != nullptr && base[0] != '\0') return base;
#endif
    return QV_GEOIP_BASE;
}

AppResult<DetectedLocale> detect_locale_via_proxy(const LocaleProxy& proxy, std::string_view base,
                                                  std::chrono::milliseconds limit) {
    // An invalid proxy fails before any request is built, so nothing is sent directly.
    auto profile = proxy_profile(proxy);
    if (!profile) return std::unexpected(profile.error());
    http::Request req{.method = "GET", .url = std::string(base) + "/json/?fields=timezone,countryCode"};
    req.total_timeout = limit;
    // Caps the reply body at 1 MiB (1 << 20 bytes).
    req.max_body_bytes = 1 << 20;
    req.proxy = std::move(*profile);
    auto reply = http::send(req);
    if (!reply) {
        const auto& e = reply.error();
        // Body and size failures mean a reply arrived but could not be used, so they take the
        // parse-failure prefix; every other kind takes the request-failure prefix.
        const bool unreadable = e.kind == http::ErrorKind::body || e.kind == http::ErrorKind::too_large;
        return std::unexpected(AppError::message((unreadable ? "解析 GeoIP 响应失败：" : "GeoIP 请求失败：") +
                                                 http::failure_text(e, req.url)));
    }
    // Both fields are defaulted, so a reply lacking them reads as empty strings, and an empty
    // country code then maps to en-US.
    auto geo = json::read<GeoIpResponse>(reply->body);
    if (!geo) {
        // The reader's words name a line and column of a reply the user never sees.
        std::fprintf(stderr, "[locale] unreadable GeoIP reply: %s\n", geo.error().message.c_str());
        return std::unexpected(AppError::message("解析 GeoIP 响应失败：回复不是有效的查询结果"));
    }
    DetectedLocale out;
    out.lang = std::string(country_to_lang(geo->country_code));
    out.accept_lang = build_accept_lang(out.lang);
    out.timezone = std::move(geo->timezone);
    return out;
}

void install_locale_commands(CommandRegistry& registry, std::string base) {
    // The lambda owns the moved base, so every call uses the address given at install.
    registry.set("detect_locale_via_proxy",
                 [base = std::move(base)](const Args& args, AppState&) -> AppResult<json::Text> {
                     const LocaleProxy proxy{
                         .scheme = args.get<std::string>("scheme"),
                         .host = args.get<std::string>("host"),
                         .port = args.get<std::uint16_t>("port"),
                         .username = args.optional<std::string>("username"),
                         .password = args.optional<std::string>("password"),
                     };
                     return to_result(detect_locale_via_proxy(proxy, base));
                 });
}

}  // namespace qv::app
