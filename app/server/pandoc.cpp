/*
 * Keeps one converter executable in the override folder. It reports whether that file exists,
 * copies a converter shipped beside the application into place, or downloads one over HTTPS and
 * checks it against a digest and signature fetched first. converter_path is the single source of
 * the target location, and every other function here derives from it. Both the copy and the
 * download write under another name and rename only at the end, so neither leaves a half-written
 * file under the target name; each then finishes with set_executable.
 */
#include "server/pandoc.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <system_error>

#include "http/client.hpp"
#include "http/status.hpp"
#include "json/codec.hpp"
#include "server/binary_path.hpp"
#include "server/sidecar_update/verify.hpp"

namespace qv::app::pandoc {

namespace {
struct ReleaseRecord {
    std::string sha256;
    std::string signature;
};
}  // namespace

}  // namespace qv::app::pandoc

// Maps ReleaseRecord to its JSON keys for json::read; both keys are required, so a record lacking
// either fails to parse and fetch_record reports it as invalid.
template <>
struct qv::json::Record<qv::app::pandoc::ReleaseRecord> {
    using T = qv::app::pandoc::ReleaseRecord;
    static constexpr std::string_view name = "PandocRelease";
    static inline const auto fields = std::tuple{
        required("sha256", &T::sha256),
        required("signature", &T::signature),
    };
};
// installed and supported are always written, and path is optional, matching status(), which fills
// path only when the file exists.
template <>
struct qv::json::Record<qv::app::pandoc::PandocStatus> {
    using T = qv::app::pandoc::PandocStatus;
    static constexpr std::string_view name = "PandocStatus";
    static inline const auto fields = std::tuple{
        required("installed", &T::installed),
        optional("path", &T::path),
        required("supported", &T::supported),
    };
};

namespace qv::app::pandoc {

namespace fs = std::filesystem;

json::Text to_json(const PandocStatus& s) { return json::Text::from_written(json::write(s)); }

// Without an override folder there is no install location, so is_installed reports false,
// migrate_bundled does nothing and install fails before any network access.
std::optional<fs::path> converter_path() {
    auto dir = override_dir();
    if (!dir) return std::nullopt;
    return *dir / "pandoc";
}

// Only existence is tested: stat succeeding on any entry, even a directory or a file without
// execute bits, counts as installed.
bool is_installed() {
    auto p = converter_path();
    if (!p) return false;
    struct stat st {};
    return ::stat(p->c_str(), &st) == 0;
}

// Replaces every permission bit with 0755; a missing path is skipped and any error is dropped into
// ec.
void set_executable(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return;
    fs::permissions(path, static_cast<fs::perms>(0755), fs::perm_options::replace, ec);
}

// Candidates are tried in order: executable_dir/pandoc, then the sibling MacOS folder of
// resource_dir, then resource_dir/pandoc. For resource_dir "/A/Contents/Resources" the second is
// "/A/Contents/MacOS/pandoc". The first that exists wins, and a failed copy or rename ends the
// attempt without trying the rest.
void migrate_bundled(const std::optional<fs::path>& executable_dir, const std::optional<fs::path>& resource_dir) {
    auto target = converter_path();
    if (!target || is_installed()) return;
    std::vector<fs::path> candidates;
    if (executable_dir) candidates.push_back(*executable_dir / "pandoc");
    if (resource_dir) {
        if (resource_dir->has_parent_path()) candidates.push_back(resource_dir->parent_path() / "MacOS" / "pandoc");
        candidates.push_back(*resource_dir / "pandoc");
    }
    std::error_code ec;
    for (const auto& c : candidates) {
        if (!fs::exists(c, ec)) continue;
        // The error here is not checked; if the folder could not be made, copy_file fails next and
        // the function returns.
        fs::create_directories(target->parent_path(), ec);
        // A copy cut short must not count as installed, so it lands under another name first.
        fs::path partial = *target;
        partial += ".partial";
        if (!fs::copy_file(c, partial, fs::copy_options::overwrite_existing, ec)) {
            fs::remove(partial, ec);
            return;
        }
        fs::rename(partial, *target, ec);
        if (ec) {
            fs::remove(partial, ec);
            return;
        }
        set_executable(*target);
        return;
    }
}

// supported keeps its default of true; only installed and path depend on the file.
PandocStatus status() {
    PandocStatus s;
    if (is_installed()) {
        s.installed = true;
        // Cannot be empty here, since is_installed returns true only after converter_path gave a
        // path.
        s.path = converter_path()->string();
    }
    return s;
}

namespace {

AppError fail(std::string text) { return AppError::message(std::move(text)); }

// The digest and signature published beside the converter.
AppResult<ReleaseRecord> fetch_record(const std::string& url, const ReleaseSettings& release, const CancelToken& cancel) {
    // Bounds the record fetch: 15 s to connect, 30 s in all, a 1 MiB body, 5 redirects, and HTTPS
    // only unless the release settings allow plain HTTP to loopback.
    http::Request req{.url = url};
    req.connect_timeout = std::chrono::seconds(15);
    req.total_timeout = std::chrono::seconds(30);
    req.max_body_bytes = 1024 * 1024;
    req.max_redirects = 5;
    req.https_only = true;
    req.allow_loopback_http = release.allow_loopback_http;
    req.proxy = http::ProxyProfile::from_environment();
    auto reply = http::send(req, cancel);
    if (!reply) {
        // A cancel gets its own message so the caller can tell it apart from a network failure.
        if (reply.error().kind == http::ErrorKind::cancelled) return std::unexpected(fail("已取消更新"));
        return std::unexpected(fail(fmt::format("下载失败: {}", http::failure_text(reply.error(), url))));
    }
    // Any status outside 200–299, such as 304 or 404, fails before the body is parsed.
    if (reply->head.status < 200 || reply->head.status > 299) {
        return std::unexpected(fail(fmt::format("下载失败: HTTP {}", http::status_line(reply->head.status))));
    }
    auto record = json::read<ReleaseRecord>(reply->body);
    if (!record) return std::unexpected(fail(fmt::format("下载失败: 校验信息无效: {}", record.error().message)));
    return std::move(*record);
}

}  // namespace

// The record is fetched from the download URL plus ".json" before the converter itself, so a
// missing or malformed record costs no download. The converter goes to staging, is read back and
// verified, and only then renamed onto the target.
AppResult<void> install(shell::EventSink* sink, const CancelToken& cancel, const ReleaseSettings& release,
                        const DownloadLimits& limits) {
    // With base "<base>", the converter URL is "<base>/pandoc-x86_64-unknown-linux-gnu" and the
    // record is that URL plus ".json".
    const std::string url = fmt::format("{}/{}", release.pandoc_release_base(), kReleaseFile);
    auto target = converter_path();
    if (!target) return std::unexpected(fail("无法定位 pandoc 安装目录"));
    auto staging = staging_dir();
    if (!staging) return std::unexpected(fail("无法定位暂存目录"));
    std::error_code ec;
    fs::create_directories(*staging, ec);
    if (ec) return std::unexpected(fail(fmt::format("创建暂存目录失败: {}", ec.message())));
    const StagedFile staged_file(*staging / "pandoc.tmp");
    const fs::path& staged = staged_file.path();

    auto record = fetch_record(url + ".json", release, cancel);
    if (!record) return std::unexpected(record.error());
    // The record is not signed, so a size it declares must not set the cap.
    if (auto got =
            download_to(sink, "pandoc", url, staged, std::nullopt, cancel, "pandoc-install-progress", limits);
        !got) {
        return std::unexpected(got.error());
    }
    // A cancel that arrives after the download finished still stops before verification and the
    // rename.
    if (cancel.is_cancelled()) return std::unexpected(fail("安装已取消"));
    auto bytes = read_downloaded(staged);
    if (!bytes) return std::unexpected(fail(fmt::format("读取下载文件失败: {}", bytes.error())));
    // Verification uses release.public_key, so the target is replaced only by bytes whose digest
    // and signature match the fetched record.
    if (auto checked = verify_download(*bytes, record->sha256, record->signature, release.public_key); !checked) {
        return std::unexpected(checked.error());
    }
    fs::create_directories(target->parent_path(), ec);
    if (ec) return std::unexpected(fail(fmt::format("创建安装目录失败: {}", ec.message())));
    fs::rename(staged, *target, ec);
    if (ec) return std::unexpected(fail(fmt::format("写入 pandoc 失败: {}", ec.message())));
    set_executable(*target);
    return {};
}

}  // namespace qv::app::pandoc
