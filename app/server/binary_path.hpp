#pragma once

// Which executable runs each sidecar, and the per-user override folder the sidecar update fills.
//
//     auto where = SearchRoots::of_running_app(resource_dir);
//     auto path = resolve_binary(where, SidecarKind::Kb);   // or the kind's missing-component text

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qv::app {

enum class SidecarKind { Server, Kb };

inline constexpr std::string_view kTargetTriple = "x86_64-unknown-linux-gnu";

std::string_view executable_name(SidecarKind kind);
std::string_view baseline_version(SidecarKind kind);
std::string_view missing_binary_text(SidecarKind kind);
// The executable name, "-" and the target triple.
std::string suffixed_name(SidecarKind kind);

// All below the home folder (qv::home_dir); absent without one.
std::optional<std::filesystem::path> override_dir();
std::optional<std::filesystem::path> staging_dir();
std::optional<std::filesystem::path> override_binary_path(SidecarKind kind);

// Plain executable name -> version text as the sidecar update recorded it.
using OverrideVersions = std::unordered_map<std::string, std::string>;

// Empty on every failure.
OverrideVersions read_override_versions();
// Pretty-printed, two-space indent, no line break after the closing brace.
std::string serialize_override_versions(const OverrideVersions& versions);
std::expected<void, std::string> write_override_versions(const std::filesystem::path& dir,
                                                         const OverrideVersions& versions);
std::expected<void, std::string> set_override_version(std::string_view name, std::string_view version);
std::expected<void, std::string> remove_override_version(std::string_view name);

// Where the install search looks. The resource folder comes from the window framework; its
// failure text is returned as it is.
struct SearchRoots {
    std::expected<std::filesystem::path, std::string> resource_dir;
    std::optional<std::filesystem::path> executable_dir;
    // Only development builds search the source tree; release builds leave it empty.
    std::optional<std::filesystem::path> source_dir;

    static SearchRoots of_running_app(std::expected<std::filesystem::path, std::string> resource_dir);
};

// The install candidates in search order (the override is not among them).
std::vector<std::filesystem::path> install_candidates(const SearchRoots& roots, SidecarKind kind);

// A qualifying override first, then the first install candidate that is a regular file. `log`
// gets the one line written when nothing is found (standard error by default).
std::expected<std::filesystem::path, std::string> resolve_binary(
    const SearchRoots& roots, SidecarKind kind,
    const std::function<void(const std::string&)>& log = {});

}  // namespace qv::app
