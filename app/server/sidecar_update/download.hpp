#pragma once

// A release file streamed into a staging file, with progress events, cancellation, a stall limit
// and a size cap. The caller holds the staging file in a `StagedFile`, which removes it on every
// way out of the install, a failed download included.
//
//     const StagedFile staged(dir / "quorvane_kb.tmp");
//     auto ok = download_to(&sink, "quorvane_kb", entry.url, staged.path(), entry.size, cancel,
//                           "sidecar-update-progress", DownloadLimits::for_release(release));

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/app_error.hpp"
#include "server/sidecar_update/release.hpp"
#include "shell/event_sink.hpp"
#include "util/cancel_token.hpp"

namespace qv::app {

struct DownloadProgress {
    std::string name;
    std::uint64_t downloaded = 0;
    std::optional<std::uint64_t> total;
    std::uint32_t percent = 0;
};

struct DownloadLimits {
    std::chrono::milliseconds connect{30'000};
    std::chrono::milliseconds idle{60'000};
    // The most one download may write. A size the caller declares can only lower it: declared
    // sizes come from unsigned records.
    std::uint64_t ceiling = 512ull * 1024 * 1024;
    bool allow_loopback_http = false;

    static DownloadLimits for_release(const ReleaseSettings& release) {
        DownloadLimits l;
        l.allow_loopback_http = release.allow_loopback_http;
        return l;
    }
};

// A staging file that is removed however its install ends, a throw included: a failed install
// leaves no download of up to the ceiling's size behind. `keep` hands the file to the caller.
//
//     StagedFile staged(dir / "quorvane_kb.tmp");
//     download(staged.path()); verify(staged.path()); rename(staged.path(), target);
class StagedFile {
  public:
    explicit StagedFile(std::filesystem::path path) : path_(std::move(path)) {}
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;
    ~StagedFile() {
        if (kept_) return;
        std::error_code ec;
        std::filesystem::remove(path_, ec);
    }

    const std::filesystem::path& path() const { return path_; }
    void keep() { kept_ = true; }

  private:
    std::filesystem::path path_;
    bool kept_ = false;
};

// Whole per cent of `downloaded` over `total`, truncated and capped at 100; 0 without a total.
std::uint32_t download_percent(std::uint64_t downloaded, std::optional<std::uint64_t> total);

// `sink` may be null (no events).
AppResult<void> download_to(shell::EventSink* sink, std::string_view name, const std::string& url,
                            const std::filesystem::path& dest, std::optional<std::uint64_t> expected_size,
                            const CancelToken& cancel, std::string_view event, const DownloadLimits& limits);

}  // namespace qv::app
