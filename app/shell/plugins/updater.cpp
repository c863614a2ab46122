/*
 * Checks for, downloads, verifies and installs a newer build of the application over HTTPS.
 * make_updater decodes the minisign public key and returns an HttpUpdater. check reads the JSON
 * release manifest and picks its x86_64 Linux target, download streams that package into memory
 * and verifies its signature with the key, and install writes the bytes beside the install path
 * and renames them over it. prepare gives every request the same connection settings, and
 * parse_rfc3339 and the json Record specialisations turn the manifest's text into typed values.
 */
#include "shell/plugins/updater.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <system_error>

#include "crypto/minisign.hpp"
#include "http/client.hpp"
#include "http/status.hpp"
#include "json/codec.hpp"
#include "text/base64.hpp"
#include "text/utf8.hpp"
#include "text/whitespace.hpp"
#include "util/semver.hpp"

namespace qv::shell {
namespace {

// One manifest target; `size`, when given, only lowers the download's body limit.
struct TargetRecord {
    std::string url;
    std::optional<std::uint64_t> size;
    std::string signature;
};
struct LatestRecord {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::map<std::string, TargetRecord> targets;
};

}  // namespace
}  // namespace qv::shell

// Describes TargetRecord to the json codec by its manifest keys; `size` is the only one marked
// optional.
template <>
struct qv::json::Record<qv::shell::TargetRecord> {
    using T = qv::shell::TargetRecord;
    static constexpr std::string_view name = "ReleaseTarget";
    static inline const auto fields = std::tuple{
        required("url", &T::url),
        optional("size", &T::size),
        required("signature", &T::signature),
    };
};
template <>
struct qv::json::Record<qv::shell::LatestRecord> {
    using T = qv::shell::LatestRecord;
    static constexpr std::string_view name = "ReleaseManifest";
    static inline const auto fields = std::tuple{
        required("version", &T::version),
        optional("notes", &T::notes),
        optional("pub_date", &T::pub_date),
        required("targets", &T::targets),
    };
};

namespace qv::shell {

namespace fs = std::filesystem;

namespace {

// Reads exactly n ASCII digits starting at `at` into `out`, and returns false when the text is too
// short or any character is not a digit; "09" gives 9.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

std::string network_error(const http::Error& e) { return fmt::format("network error: {}", e.message); }

class HttpUpdater final : public Updater {
  public:
    explicit HttpUpdater(UpdaterConfig config, crypto::MinisignPublicKey key)
        : config_(std::move(config)), key_(key) {}

    std::expected<std::optional<AppRelease>, std::string> check() override {
        http::Request req{.url = config_.endpoint};
        prepare(req);
        // The manifest request has a 30-second overall limit and a 1 MiB body limit on top of the
        // settings from prepare.
        req.total_timeout = std::chrono::seconds(30);
        req.max_body_bytes = 1024 * 1024;
        req.add_header("Accept", "application/json");
        auto reply = http::send(req);
        if (!reply) return std::unexpected(network_error(reply.error()));
        if (reply->head.status < 200 || reply->head.status > 299) {
            return std::unexpected(fmt::format("the release manifest answered with status {}",
                                               http::status_line(reply->head.status)));
        }
        auto latest = json::read<LatestRecord>(reply->body);
        if (!latest) return std::unexpected(fmt::format("the release manifest is invalid: {}", latest.error().message));
        auto offered = parse_version(latest->version);
        if (!offered) return std::unexpected(fmt::format("the release version is not a version: {}", latest->version));
        auto own = parse_version(config_.current_version);
        // An offered version equal to or older than ours gives an empty optional. When our own
        // version does not parse, the comparison is skipped and the offered release is reported.
        if (own && compare_versions(*offered, *own) <= 0) return std::optional<AppRelease>();
        // The package is looked up under one fixed target key; any other targets in the manifest
        // are ignored.
        auto target = latest->targets.find("x86_64-unknown-linux-gnu");
        if (target == latest->targets.end()) {
            return std::unexpected(std::string("the release has no package for x86_64-unknown-linux-gnu"));
        }
        AppRelease release{latest->version, latest->notes, std::nullopt, target->second.signature,
                           target->second.url, target->second.size};
        // pub_date may be absent, but a date that is present and fails parse_rfc3339 fails the
        // whole check.
        if (latest->pub_date) {
            release.pub_date = parse_rfc3339(*latest->pub_date);
            if (!release.pub_date) return std::unexpected(fmt::format("the release date is invalid: {}", *latest->pub_date));
        }
        return std::optional<AppRelease>(std::move(release));
    }

    std::expected<std::string, std::string> download(const AppRelease& release, const OnChunk& on_chunk,
                                                     const std::function<void()>& on_finished,
                                                     const CancelToken& cancel) override {
        http::Request req{.url = release.url};
        prepare(req);
        req.idle_timeout = config_.idle_timeout;
        // The body limit is the declared size capped by package_cap: a declared 10 MiB gives 10
        // MiB, while no declared size or a declared 1 GiB gives package_cap, 512 MiB by default.
        req.max_body_bytes = std::min(release.size.value_or(config_.package_cap), config_.package_cap);
        req.fail_on_status = true;
        req.add_header("Accept", "application/octet-stream");
        std::string bytes;
        std::optional<std::uint64_t> total;
        http::StreamHandlers handlers;
        // `total` is the reply's Content-Length, or empty without one; each chunk reports its
        // length together with it, so the caller can show progress.
        handlers.on_head = [&](const http::Head& head) {
            total = head.content_length();
            return true;
        };
        handlers.on_chunk = [&](std::string_view piece) {
            bytes.append(piece);
            if (on_chunk) on_chunk(piece.size(), total);
            return true;
        };
        auto streamed = http::stream(req, handlers, cancel);
        if (!streamed) {
            const auto& e = streamed.error();
            if (e.kind == http::ErrorKind::status) return std::unexpected(fmt::format("download failed with status {}", e.message));
            if (e.kind == http::ErrorKind::too_large) return std::unexpected(fmt::format("the package is too large: {}", e.message));
            return std::unexpected(network_error(e));
        }
        // on_finished runs after the last byte and before verification, so a caller sees it even
        // when the signature then fails.
        if (on_finished) on_finished();
        // The signature field is base64 of the signature file; the decoded text must also be valid
        // UTF-8 before it is parsed.
        auto sig_text = text::base64_decode(text::trim(release.signature));
        if (!sig_text || !text::is_valid_utf8(*sig_text)) {
            return std::unexpected(std::string("Invalid encoding in minisign data: the signature is not base64 text"));
        }
        auto sig = crypto::parse_minisign_signature(*sig_text);
        if (!sig) return std::unexpected(fmt::format("Invalid encoding in minisign data: {}", sig.error()));
        if (!crypto::minisign_verify(key_, *sig, bytes)) {
            return std::unexpected(std::string("the package signature does not verify"));
        }
        return bytes;
    }

    // Writes to "<install_path>.new" in the same folder and renames it over the target, so the
    // target is replaced in one step and any failure before the rename leaves it untouched. Each
    // error path removes the temporary file.
    std::expected<void, std::string> install(const std::string& bytes) override {
        const fs::path target = config_.install_path;
        fs::path temp = target;
        temp += ".new";
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
        if (fd < 0) return std::unexpected(fmt::format("cannot write {}: {}", temp.string(), std::strerror(errno)));
        std::string_view rest = bytes;
        while (!rest.empty()) {
            const ssize_t n = ::write(fd, rest.data(), rest.size());
            // EINTR retries; a write of zero bytes counts as a failure, so the loop cannot spin.
            if (n <= 0) {
                if (n < 0 && errno == EINTR) continue;
                const std::string why = n < 0 ? std::strerror(errno) : "no bytes written";
                ::close(fd);
                ::unlink(temp.c_str());
                return std::unexpected(fmt::format("cannot write {}: {}", temp.string(), why));
            }
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        // The umask must not take the execute bits away.
        const bool ok = ::fchmod(fd, 0755) == 0 && ::fsync(fd) == 0;
        // errno from fchmod or fsync is saved before close can change it; when those succeeded and
        // only close failed, close's errno is reported instead.
        const int saved = errno;
        if (::close(fd) != 0 || !ok) {
            ::unlink(temp.c_str());
            return std::unexpected(fmt::format("cannot finish {}: {}", temp.string(), std::strerror(ok ? errno : saved)));
        }
        std::error_code ec;
        fs::rename(temp, target, ec);
        if (ec) {
            ::unlink(temp.c_str());
            return std::unexpected(fmt::format("cannot replace {}: {}", target.string(), ec.message()));
        }
        // Syncing the folder makes the rename itself durable; failing to open or sync the folder
        // does not fail the install.
        if (const int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
            (void)::fsync(dir);
            ::close(dir);
        }
        return {};
    }

  private:
    // Shared by check and download: https only unless config allows loopback http, at most five
    // redirects, the proxy from the environment, and a user agent that carries the current
    // version.
    void prepare(http::Request& req) const {
        req.connect_timeout = std::chrono::seconds(30);
        req.max_redirects = 5;
        req.https_only = true;
        req.allow_loopback_http = config_.allow_loopback_http;
        req.proxy = http::ProxyProfile::from_environment();
        req.add_header("User-Agent", "quorvane-updater/" + config_.current_version);
    }

    UpdaterConfig config_;
    crypto::MinisignPublicKey key_;
};

}  // namespace

// Accepts "YYYY-MM-DD", then T, t or a space, then "hh:mm:ss", an optional fraction of one or more
// digits kept as written, and finally Z, z, or a "+hh:mm" or "-hh:mm" offset that must end the
// text. The length check of 20 matches the shortest form: 19 characters plus "Z".
std::optional<ReleaseDate> parse_rfc3339(std::string_view s) {
    ReleaseDate d;
    if (!digits(s, 0, 4, d.year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, d.month) || s[7] != '-' ||
        !digits(s, 8, 2, d.day) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, d.hour) ||
        s[13] != ':' || !digits(s, 14, 2, d.minute) || s[16] != ':' || !digits(s, 17, 2, d.second)) {
        return std::nullopt;
    }
    // Each field is range-checked on its own, not against the calendar; the second may be 60.
    if (d.month < 1 || d.month > 12 || d.day < 1 || d.day > 31 || d.hour > 23 || d.minute > 59 || d.second > 60) {
        return std::nullopt;
    }
    std::size_t at = 19;
    if (at < s.size() && s[at] == '.') {
        ++at;
        const std::size_t start = at;
        while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
        if (at == start) return std::nullopt;
        d.fraction = std::string(s.substr(start, at - start));
    }
    if (at < s.size() && (s[at] == 'Z' || s[at] == 'z') && at + 1 == s.size()) return d;
    int oh = 0, om = 0;
    if (at + 6 != s.size() || (s[at] != '+' && s[at] != '-') || !digits(s, at + 1, 2, oh) || s[at + 3] != ':' ||
        !digits(s, at + 4, 2, om) || oh > 23 || om > 59) {
        return std::nullopt;
    }
    // The offset is signed minutes east of UTC: "+05:30" gives 330 and "-01:00" gives -60.
    d.offset_minutes = (s[at] == '-' ? -1 : 1) * (oh * 60 + om);
    return d;
}

// The key and endpoint are checked before any network use, so a bad configuration fails here and
// not at check.
std::expected<std::unique_ptr<Updater>, std::string> make_updater(const UpdaterConfig& config) {
    if (config.public_key.empty()) return std::unexpected(std::string("未配置更新公钥"));
    if (config.endpoint.empty()) return std::unexpected(std::string("no release endpoint configured"));
    auto text = text::base64_decode(text::trim(config.public_key));
    if (!text) return std::unexpected(std::string("Invalid encoding in minisign data: the public key is not base64"));
    auto key = crypto::parse_minisign_public_key(*text);
    if (!key) return std::unexpected(fmt::format("Invalid encoding in minisign data: {}", key.error()));
    return std::make_unique<HttpUpdater>(config, *key);
}

// The link is read once, at the first call, and kept for the process; function-local static
// initialisation happens once even across threads. If /proc/self/exe cannot be read, the path is
// empty.
fs::path running_executable() {
    static const fs::path path = [] {
        std::error_code ec;
        auto p = fs::read_symlink("/proc/self/exe", ec);
        return ec ? fs::path() : p;
    }();
    return path;
}

}  // namespace qv::shell
