/*
 * Fetches a sidecar's release manifest over HTTPS, reads it strictly into a SidecarManifest and
 * picks this platform's build. It also holds the version comparisons the updater applies. Versions
 * that parse are compared by their parsed parts. When one side does not parse, the checks fall
 * back to comparing trimmed text, or, for the app minimum, let the check pass.
 */
#include "server/sidecar_update/manifest.hpp"

#include <fmt/format.h>

#include "http/client.hpp"
#include "http/status.hpp"
#include "json/codec.hpp"
#include "text/whitespace.hpp"
#include "util/semver.hpp"

template <>
struct qv::json::Record<qv::app::TargetEntry> {
    using T = qv::app::TargetEntry;
    static constexpr std::string_view name = "TargetEntry";
    static inline const auto fields = std::tuple{
        required("url", &T::url),
        optional("size", &T::size),
        required("sha256", &T::sha256),
        required("signature", &T::signature),
    };
};

template <>
struct qv::json::Record<qv::app::SidecarManifest> {
    using T = qv::app::SidecarManifest;
    static constexpr std::string_view name = "SidecarManifest";
    static inline const auto fields = std::tuple{
        required("name", &T::name),
        required("version", &T::version),
        optional("min_app_version", &T::min_app_version),
        optional("notes", &T::notes),
        required("targets", &T::targets),
    };
};

namespace qv::app {

// Looks up the build under the compile-time kTargetTriple; a manifest without it gives an error
// naming the triple.
AppResult<TargetEntry> SidecarManifest::current_target() const {
    auto it = targets.find(std::string(kTargetTriple));
    if (it == targets.end()) {
        return std::unexpected(AppError::message(fmt::format("后端清单缺少当前平台（{}）的构建", kTargetTriple)));
    }
    return it->second;
}

std::expected<SidecarManifest, std::string> parse_manifest(std::string_view body) {
    auto parsed = json::read<SidecarManifest>(body);
    if (!parsed) return std::unexpected(parsed.error().message);
    return std::move(*parsed);
}

AppResult<SidecarManifest> fetch_manifest(SidecarKind kind, const ReleaseSettings& release) {
    const std::string_view name = executable_name(kind);
    // The URL is the release's manifest base, then the executable name and .manifest.json.
    http::Request req{.url = fmt::format("{}/{}.manifest.json", release.sidecar_manifest_base(), name)};
    req.connect_timeout = std::chrono::seconds(15);
    req.total_timeout = std::chrono::seconds(30);
    // The body is capped at kManifestCap, only HTTPS is allowed unless the release permits
    // loopback HTTP, and the proxy comes from the environment.
    req.max_body_bytes = kManifestCap;
    req.max_redirects = 5;
    req.https_only = true;
    req.allow_loopback_http = release.allow_loopback_http;
    req.proxy = http::ProxyProfile::from_environment();
    auto reply = http::send(req);
    if (!reply) {
        const auto& e = reply.error();
        // head_received tells a reply that arrived but could not be read from one that never
        // arrived, so each gets its own message.
        if (e.head_received) return std::unexpected(AppError::message(fmt::format("解析后端清单失败: {}", e.message)));
        return std::unexpected(AppError::message(fmt::format("拉取后端清单失败: {}", e.message)));
    }
    const int status = reply->head.status;
    if (status < 200 || status > 299) {
        return std::unexpected(AppError::message(fmt::format("拉取后端清单失败: HTTP {}", http::status_line(status))));
    }
    auto manifest = parse_manifest(reply->body);
    if (!manifest) return std::unexpected(AppError::message(fmt::format("解析后端清单失败: {}", manifest.error())));
    // A manifest naming the other sidecar is refused, so one sidecar's URL cannot install the
    // other's executable.
    if (manifest->name != name) {
        return std::unexpected(
            AppError::message(fmt::format("后端清单名称不匹配：期望 {}，实际 {}", name, manifest->name)));
    }
    return std::move(*manifest);
}

bool app_meets_min_version(const std::optional<std::string>& min, std::string_view app_version) {
    if (!min) return true;
    auto wanted = parse_version(*min);
    auto own = parse_version(app_version);
    // If either version fails to parse, the check passes rather than blocking the update.
    if (!wanted || !own) return true;
    return compare_versions(*own, *wanted) >= 0;
}

// Example: 1.4.0 over 1.3.9 is newer, and a missing current is always newer. When either side does
// not parse, any trimmed difference counts as newer, in either direction.
bool is_newer(std::string_view candidate, const std::optional<std::string>& current) {
    if (!current) return true;
    auto a = parse_version(candidate);
    auto b = parse_version(*current);
    if (a && b) return compare_versions(*a, *b) > 0;
    return text::trim(candidate) != text::trim(*current);
}

bool version_matches(std::string_view a, std::string_view b) {
    auto x = parse_version(a);
    auto y = parse_version(b);
    if (x && y) {
        // Build metadata is compared too, so 1.2.0+a does not match 1.2.0+b.
        return x->major == y->major && x->minor == y->minor && x->patch == y->patch && x->pre == y->pre &&
               x->build == y->build;
    }
    return text::trim(a) == text::trim(b);
}

bool installable_version(SidecarKind kind, std::string_view version) {
    auto v = parse_version(version);
    auto floor = parse_version(baseline_version(kind));
    // A version or baseline that does not parse makes the build not installable.
    return v && floor && compare_versions(*v, *floor) >= 0;
}

std::string not_installable_text(std::string_view version) {
    return fmt::format("后端清单版本不可安装: {}", version);
}

}  // namespace qv::app
