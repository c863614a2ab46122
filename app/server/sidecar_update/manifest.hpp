#pragma once

// A sidecar's release manifest and the version rules of the sidecar update.
//
//     auto m = fetch_manifest(SidecarKind::Kb, release_settings());
//     if (m && app_meets_min_version(m->min_app_version)) { auto entry = m->current_target(); ... }

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_error.hpp"
#include "server/binary_path.hpp"
#include "server/sidecar_update/release.hpp"

namespace qv::app {

inline constexpr std::string_view kAppVersion = QV_APP_VERSION;

struct TargetEntry {
    std::string url;
    std::optional<std::uint64_t> size;
    std::string sha256;
    std::string signature;
};

struct SidecarManifest {
    std::string name;
    std::string version;
    std::optional<std::string> min_app_version;
    std::optional<std::string> notes;
    std::map<std::string, TargetEntry> targets;

    AppResult<TargetEntry> current_target() const;
};

// Manifests are small; anything larger is refused.
inline constexpr std::uint64_t kManifestCap = 1024 * 1024;

// Strict reading of a manifest body; the error is the reader's text.
std::expected<SidecarManifest, std::string> parse_manifest(std::string_view body);

AppResult<SidecarManifest> fetch_manifest(SidecarKind kind, const ReleaseSettings& release);

bool app_meets_min_version(const std::optional<std::string>& min, std::string_view app_version = kAppVersion);
bool is_newer(std::string_view candidate, const std::optional<std::string>& current);
bool version_matches(std::string_view a, std::string_view b);

// A published version that must not be installed: one that does not parse, or ranks below the
// component's baseline.
bool installable_version(SidecarKind kind, std::string_view version);
std::string not_installable_text(std::string_view version);

}  // namespace qv::app
