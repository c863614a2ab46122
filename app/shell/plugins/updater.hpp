#pragma once

// The application's self-update: a release manifest at one https endpoint, a package signed with
// minisign, and an install that replaces the running executable file.
//
//     auto updater = make_updater({.endpoint = ..., .public_key = ..., .current_version = "2.3.2",
//                                  .install_path = running_executable()});
//     auto found = (*updater)->check();                   // nothing: no newer release
//     auto bytes = (*updater)->download(*found->release, on_chunk, on_finished);   // verified
//     (*updater)->install(*bytes);

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "util/cancel_token.hpp"

namespace qv::shell {

// A downloaded package is capped at its declared size, but never above this.
inline constexpr std::uint64_t kPackageCap = 512ull * 1024 * 1024;

struct UpdaterConfig {
    std::string endpoint;
    std::string public_key;  // base64 of a minisign public-key file
    std::string current_version;
    std::filesystem::path install_path;
    bool allow_loopback_http = false;
    std::chrono::milliseconds idle_timeout{60'000};
    std::uint64_t package_cap = kPackageCap;
};

struct ReleaseDate {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    std::string fraction;   // digits after the point, as written
    int offset_minutes = 0;  // east of UTC
};

struct AppRelease {
    std::string version;
    std::optional<std::string> notes;
    std::optional<ReleaseDate> pub_date;
    std::string signature;  // base64 of a minisign signature file
    std::string url;
    std::optional<std::uint64_t> size;
};

// RFC 3339 date-time with a "Z" or numeric offset; nothing for anything else.
std::optional<ReleaseDate> parse_rfc3339(std::string_view text);

class Updater {
  public:
    using OnChunk = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;
    virtual ~Updater() = default;
    // No value: nothing newer than the current version.
    virtual std::expected<std::optional<AppRelease>, std::string> check() = 0;
    // The package's bytes once its signature has verified; `on_finished` runs when the body has
    // ended, before the check. Ends at once when `cancel` is cancelled.
    virtual std::expected<std::string, std::string> download(const AppRelease& release,
                                                             const OnChunk& on_chunk,
                                                             const std::function<void()>& on_finished,
                                                             const CancelToken& cancel = CancelToken()) = 0;
    virtual std::expected<void, std::string> install(const std::string& bytes) = 0;
};

std::expected<std::unique_ptr<Updater>, std::string> make_updater(const UpdaterConfig& config);

// The executable this process started from (resolved at the first call).
std::filesystem::path running_executable();

}  // namespace qv::shell
