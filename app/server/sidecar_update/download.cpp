/*
 * Streams an HTTPS download into a staging file, keeping it under a size cap, emitting progress
 * events at whole-percent steps, and turning transport failures into user-facing texts.
 * `http::stream` drives two callbacks. `on_head` checks the status and declared length, creates
 * the parent directory and opens the file. `on_chunk` checks the cap, writes every byte and emits
 * progress. A callback that fails records its error and returns false. That recorded error is
 * returned in place of the transport's error, and the file is synced and closed only when the
 * download succeeds.
 */
#include "server/sidecar_update/download.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <system_error>
#include <utility>

#include "http/client.hpp"
#include "http/status.hpp"
#include "json/codec.hpp"

// `total` is the one optional field, matching a progress whose size may be unknown.
template <>
struct qv::json::Record<qv::app::DownloadProgress> {
    using T = qv::app::DownloadProgress;
    static constexpr std::string_view name = "DownloadProgress";
    static inline const auto fields = std::tuple{
        required("name", &T::name),
        required("downloaded", &T::downloaded),
        optional("total", &T::total),
        required("percent", &T::percent),
    };
};

namespace qv::app {

namespace fs = std::filesystem;

// Truncates toward zero. For 999 of 1000 bytes it gives 99, and 1000 of 1000 gives 100. More bytes
// than the total is clamped to 100, and an unknown or zero total gives 0.
std::uint32_t download_percent(std::uint64_t downloaded, std::optional<std::uint64_t> total) {
    if (!total || *total == 0) return 0;
    const double p = std::trunc(static_cast<double>(downloaded) / static_cast<double>(*total) * 100.0);
    if (!(p > 0)) return 0;
    return p >= 100.0 ? 100u : static_cast<std::uint32_t>(p);
}

namespace {

AppError fail(std::string text) { return AppError::message(std::move(text)); }

}  // namespace

AppResult<void> download_to(shell::EventSink* sink, std::string_view name, const std::string& url,
                            const fs::path& dest, std::optional<std::uint64_t> expected_size,
                            const CancelToken& cancel, std::string_view event, const DownloadLimits& limits) {
    // A cancel seen before the request stops the download before any connection or file is made.
    if (cancel.is_cancelled()) return std::unexpected(fail("已取消更新"));
    // The cap is the expected size, but never more than the ceiling. For example, an expected 10
    // MB against a 500 MB ceiling gives 10 MB, and no expected size gives the ceiling.
    const std::uint64_t cap = std::min(expected_size.value_or(limits.ceiling), limits.ceiling);
    http::Request req{.url = url};
    req.connect_timeout = limits.connect;
    req.idle_timeout = limits.idle;
    req.max_redirects = 5;
    req.https_only = true;
    req.allow_loopback_http = limits.allow_loopback_http;
    req.proxy = http::ProxyProfile::from_environment();

    // Closed however the transfer ends; a throw from the transport or a sink included.
    struct File {
        int fd = -1;
        File() = default;
        File(const File&) = delete;
        File& operator=(const File&) = delete;
        // The destructor ignores the result of `close`; the explicit close at the end reports it.
        ~File() { (void)close(); }
        int close() {
            if (fd < 0) return 0;
            return ::close(std::exchange(fd, -1));
        }
    } file;
    int& fd = file.fd;
    std::optional<AppError> failure;
    std::optional<std::uint64_t> total;
    // `declared` is the server's stated length. `total` falls back to the caller's expected size
    // and is used only for the percent.
    std::optional<std::uint64_t> declared;
    std::uint64_t downloaded = 0;
    std::uint32_t last_percent = 0;

    http::StreamHandlers handlers;
    handlers.on_head = [&](const http::Head& head) {
        // A status outside 2xx is refused before the file is opened, so an existing file at `dest`
        // is left as it was.
        if (head.status < 200 || head.status > 299) {
            failure = fail(fmt::format("下载失败: HTTP {}", http::status_line(head.status)));
            return false;
        }
        declared = head.content_length();
        total = declared ? declared : expected_size;
        // A declared length over the cap is refused up front. A response with no length is checked
        // chunk by chunk instead.
        if (auto length = head.content_length(); length && *length > cap) {
            failure = fail(fmt::format("下载失败: 文件大小超过上限（{} 字节）", cap));
            return false;
        }
        std::error_code ec;
        if (dest.has_parent_path()) {
            fs::create_directories(dest.parent_path(), ec);
            if (ec) {
                failure = fail(fmt::format("创建暂存目录失败: {}", ec.message()));
                return false;
            }
        }
        // `O_TRUNC` overwrites any earlier staging file, and `O_CLOEXEC` keeps the descriptor out
        // of spawned processes.
        fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) {
            failure = fail(fmt::format("创建暂存文件失败: {}", std::strerror(errno)));
            return false;
        }
        return true;
    };
    handlers.on_chunk = [&](std::string_view piece) {
        // The check comes before writing, so the file never exceeds the cap. With a cap of 100, 90
        // bytes already written and a 20-byte chunk, the chunk is refused.
        if (downloaded + piece.size() > cap) {
            failure = fail(fmt::format("下载失败: 文件大小超过上限（{} 字节）", cap));
            return false;
        }
        // Partial writes loop until the whole chunk is written. `EINTR` retries, and a write of
        // zero bytes counts as a failure.
        while (!piece.empty()) {
            const ssize_t n = ::write(fd, piece.data(), piece.size());
            if (n <= 0) {
                if (n < 0 && errno == EINTR) continue;
                failure = fail(fmt::format("写入暂存文件失败: {}", n < 0 ? std::strerror(errno) : "no bytes written"));
                return false;
            }
            downloaded += static_cast<std::uint64_t>(n);
            piece.remove_prefix(static_cast<std::size_t>(n));
        }
        // With an unknown total the percent stays 0, equal to the starting `last_percent`, so no
        // progress event is ever emitted.
        const std::uint32_t percent = download_percent(downloaded, total);
        if (percent != last_percent) {
            last_percent = percent;
            if (sink) {
                sink->emit_all(event, json::Text::from_written(json::write(
                                          DownloadProgress{std::string(name), downloaded, total, percent})));
            }
        }
        return true;
    };

    auto streamed = http::stream(req, handlers, cancel);
    if (failure) return std::unexpected(*failure);
    // A cancel that lands once the declared body is whole is the caller's to see, not a broken download.
    const bool whole = declared && downloaded == *declared;
    // The file must also have been opened, so a cancel that comes before the head is still
    // reported as a cancel.
    if (!streamed && !(streamed.error().kind == http::ErrorKind::cancelled && whole && fd >= 0)) {
        const auto& e = streamed.error();
        // An idle timeout gets its own text. Other errors read as interrupted when a head had
        // arrived, and as failed when none had.
        switch (e.kind) {
            case http::ErrorKind::cancelled: return std::unexpected(fail("已取消更新"));
            case http::ErrorKind::timeout:
                if (e.timeout == http::TimeoutKind::idle) return std::unexpected(fail("下载超时：连接长时间无响应"));
                return std::unexpected(fail(fmt::format("下载失败: {}", http::failure_text(e, url))));
            case http::ErrorKind::body:
                return std::unexpected(fail(fmt::format("下载中断: {}", http::failure_text(e, url))));
            default:
                if (e.head_received)
                    return std::unexpected(fail(fmt::format("下载中断: {}", http::failure_text(e, url))));
                return std::unexpected(fail(fmt::format("下载失败: {}", http::failure_text(e, url))));
        }
    }
    (void)::fsync(fd);  // best effort: the verification reads the file back anyway
    // The close result is checked because write errors can surface only when the file is closed;
    // `errno` then comes from `close`.
    if (file.close() != 0) return std::unexpected(fail(fmt::format("刷新暂存文件失败: {}", std::strerror(errno))));
    return {};
}

}  // namespace qv::app
