/*
 * Implements the application's own update: a check that asks a freshly made updater for a newer
 * release and records what it finds, and an install that downloads, stops both sidecars, installs
 * and schedules a restart on a background thread. All state lives in one Guarded<UpdateStatus>:
 * change applies an edit under its lock and returns a copy, and emit sends that copy as JSON to
 * every listener under an "update-" event name. The install holds the sidecar-update token for its
 * whole run, and both entry points send exceptions down the same failure path as returned errors.
 */
#include "commands/updater.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <thread>

#include "json/codec.hpp"
#include "server/sidecar_update/install.hpp"
#include "util/token_claim.hpp"

// Every UpdateInfo field is required when written or read.
template <>
struct qv::json::Record<qv::app::UpdateInfo> {
    using T = qv::app::UpdateInfo;
    static constexpr std::string_view name = "UpdateInfo";
    static inline const auto fields = std::tuple{
        required("version", &T::version),     required("notes", &T::notes), required("pub_date", &T::pub_date),
        required("signature", &T::signature), required("url", &T::url),
    };
};
// Only latest_version, update_info and error may be absent; the flags and the progress figure are
// always written.
template <>
struct qv::json::Record<qv::app::UpdateStatus> {
    using T = qv::app::UpdateStatus;
    static constexpr std::string_view name = "UpdateStatus";
    static inline const auto fields = std::tuple{
        required("available", &T::available),
        required("current_version", &T::current_version),
        optional("latest_version", &T::latest_version),
        optional("update_info", &T::update_info),
        required("checking", &T::checking),
        required("downloading", &T::downloading),
        required("download_progress", &T::download_progress),
        optional("error", &T::error),
    };
};

namespace qv::app {

json::Text to_json(const UpdateStatus& s) { return json::Text::from_written(json::write(s)); }

// Trailing zeros of the fraction are dropped, but one digit always remains: "500" gives "5", "000"
// gives "0", and an empty fraction gives "0". An offset of -330 minutes gives "-05:30:00". The
// hour is not padded.
std::string format_release_date(const std::optional<shell::ReleaseDate>& date) {
    if (!date) return "未知日期";
    const auto& d = *date;
    std::string_view fraction = d.fraction;
    while (fraction.size() > 1 && fraction.back() == '0') fraction.remove_suffix(1);
    const int off = std::abs(d.offset_minutes);
    // Years are read with four digits, so none needs a sign.
    return fmt::format("{:04}-{:02}-{:02} {}:{:02}:{:02}.{} {}{:02}:{:02}:00", d.year, d.month, d.day, d.hour,
                       d.minute, d.second, fraction.empty() ? std::string_view("0") : fraction,
                       d.offset_minutes < 0 ? '-' : '+', off / 60, off % 60);
}

// With a total of 2048 and 512 received the result is 25. A total of zero gives the maximum. With
// no total, 3 MiB received gives 3, and any amount past 99 MiB still gives 99.
std::uint32_t install_progress(std::uint64_t received, std::optional<std::uint64_t> total) {
    constexpr double kMax = std::numeric_limits<std::uint32_t>::max();
    if (total) {
        if (*total == 0) return std::numeric_limits<std::uint32_t>::max();
        const double p = std::trunc(static_cast<double>(received) / static_cast<double>(*total) * 100.0);
        // Catches zero as well as a NaN quotient, returning 0 for both.
        if (!(p > 0)) return 0;
        return p >= kMax ? std::numeric_limits<std::uint32_t>::max() : static_cast<std::uint32_t>(p);
    }
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(received / (1024 * 1024), 99));
}

// Matching is by substring and the first hit wins. For example "download failed with status 404"
// becomes the HTTP text ending in 404. Any unmatched text is passed through after a generic
// prefix.
std::string install_failure_text(const std::string& t) {
    if (t.find("Invalid encoding in minisign data") != std::string::npos) return "签名验证失败: 更新包签名无效，请联系开发者";
    if (t.find("signature") != std::string::npos) return "签名验证失败: 更新包可能已被篡改";
    if (t.find("network") != std::string::npos || t.find("connection") != std::string::npos) {
        return "网络错误: 下载失败，请检查网络连接";
    }
    constexpr std::string_view refused = "download failed with status ";
    if (t.starts_with(refused)) return fmt::format("下载失败: 服务器返回 HTTP {}", t.substr(refused.size()));
    if (t.starts_with("the package is too large")) return "下载失败: 更新包超过大小上限";
    return fmt::format("更新安装失败: {}", t);
}

// Seeds the record so a status read before any check already reports the running version.
AppUpdater::AppUpdater(Deps deps) : deps_(std::move(deps)) {
    status_.lock()->current_version = deps_.current_version;
}

// A joinable std::thread destroyed unjoined calls std::terminate; joining here waits out the
// restart delay and the restart call itself.
AppUpdater::~AppUpdater() {
    if (restarter_.joinable()) restarter_.join();
}

UpdateStatus AppUpdater::status() { return *status_.lock(); }

// The copy is taken while the lock is still held, so the snapshot that is emitted is exactly the
// state the edit produced.
UpdateStatus AppUpdater::change(const std::function<void(UpdateStatus&)>& edit) {
    auto locked = status_.lock();
    edit(*locked);
    return *locked;
}

void AppUpdater::emit(std::string_view event, const UpdateStatus& s) { deps_.events.emit_all(event, to_json(s)); }

// Each step changes only its own fields of the shared record, so a check and an install that
// overlap keep each other's changes.
AppResult<UpdateStatus> AppUpdater::check_for_update() {
    // A throw ends the check like a failed one, so the record never stays "checking".
    try {
        return run_check();
    } catch (const std::exception& e) {
        return check_failed(fmt::format("检查更新失败: {}", e.what()));
    } catch (...) {
        return check_failed("检查更新失败: 未知错误");
    }
}

// Clears checking and stores the text, keeping any earlier result, then returns the same text as
// the command's error.
AppResult<UpdateStatus> AppUpdater::check_failed(std::string text) {
    emit("update-error", change([&](UpdateStatus& s) {
             s.checking = false;
             s.error = text;
         }));
    return std::unexpected(AppError::message(std::move(text)));
}

AppResult<UpdateStatus> AppUpdater::run_check() {
    emit("update-status", change([](UpdateStatus& s) {
             s.checking = true;
             s.error.reset();
         }));
    // The updater yields an error, an empty result when there is no newer release, or the release
    // found.
    auto updater = deps_.make_updater();
    if (!updater) return check_failed(fmt::format("初始化更新器失败: {}", updater.error()));
    auto found = (*updater)->check();
    if (!found) return check_failed(fmt::format("检查更新失败: {}", found.error()));
    if (!*found) {
        const UpdateStatus s = change([](UpdateStatus& s) {
            s.checking = false;
            s.available = false;
        });
        emit("update-status", s);
        return s;
    }
    const auto& r = **found;
    const UpdateStatus s = change([&](UpdateStatus& s) {
        s.checking = false;
        s.available = true;
        s.latest_version = r.version;
        // A release without notes gets an empty string, and its date is turned into display text
        // here.
        s.update_info = UpdateInfo{r.version, r.notes.value_or(""), format_release_date(r.pub_date), r.signature, r.url};
    });
    emit("update-available", s);
    return s;
}

AppResult<void> AppUpdater::install_update(AppState& state) {
    // Works from a copy of the record, so an install needs an earlier check that found an update.
    if (!status().available) return std::unexpected(AppError::message("没有可用的更新"));
    // A sidecar update and this install would undo each other's rollback.
    auto claim = TokenClaim::take(state.sidecar_update_token);
    if (!claim) return std::unexpected(AppError::message(std::string(kUpdateRunning)));
    // A throw after the start is announced fails the install like any other failure: the record
    // leaves "downloading", the interface is told, and sidecars stopped for it come back.
    bool stopped = false;
    // The sidecars are started again only when the install had stopped them. A throw from that
    // restart is swallowed so the failure is still stored and reported.
    auto thrown = [&](const std::string& what) {
        if (stopped && deps_.start_sidecars) {
            try {
                deps_.start_sidecars();
            } catch (...) {
            }
        }
        return install_failed(what);
    };
    try {
        return run_install(claim->token(), stopped);
    } catch (const std::exception& e) {
        return thrown(e.what());
    } catch (...) {
        return thrown("未知错误");
    }
}

// The progress is reset to zero so the interface does not show a stale figure beside the error.
AppResult<void> AppUpdater::install_failed(const std::string& updater_text) {
    const std::string text = install_failure_text(updater_text);
    const UpdateStatus s = change([&](UpdateStatus& s) {
        s.downloading = false;
        s.download_progress = 0;
        s.error = text;
    });
    emit("update-error", s);
    emit("update-download-failed", s);
    return std::unexpected(AppError::message(text));
}

AppResult<void> AppUpdater::run_install(const CancelToken& token, bool& stopped) {
    // Early failures are stored; only a failed second check is also sent. The interface leaves its
    // downloading state on the command's failure answer.
    auto early = [&](std::string text, bool send_it) -> AppResult<void> {
        const UpdateStatus s = change([&](UpdateStatus& s) {
            s.downloading = false;
            s.error = text;
        });
        if (send_it) emit("update-error", s);
        return std::unexpected(AppError::message(std::move(text)));
    };
    emit("update-status", change([](UpdateStatus& s) {
             s.downloading = true;
             s.download_progress = 0;
             s.error.reset();
         }));
    deps_.events.emit_all("update-download-started", nullptr);

    // A second, fresh check makes sure the release is still offered before anything is downloaded.
    auto updater = deps_.make_updater();
    if (!updater) return early(fmt::format("初始化更新器失败: {}", updater.error()), false);
    auto found = (*updater)->check();
    if (!found) return early(fmt::format("检查更新失败: {}", found.error()), true);
    if (!*found) return early("没有可用的更新", false);
    deps_.events.emit_all("update-download-started", nullptr);

    std::uint64_t received = 0;
    // Each chunk adds its length to the running total, stores the new figure under the lock and
    // emits the bare number rather than the whole record.
    auto on_chunk = [this, &received](std::size_t length, std::optional<std::uint64_t> total) {
        received += length;
        const std::uint32_t figure = install_progress(received, total);
        auto locked = status_.lock();
        locked->download_progress = figure;
        deps_.events.emit_all("update-download-progress", figure);
    };
    // Download and verification run while the sidecars keep working; a quit cancels the claim.
    auto bytes = (*updater)->download(**found, on_chunk, {}, token);
    // A failed download or verification happens before the sidecars are touched, so they keep
    // running.
    if (!bytes) return install_failed(bytes.error());
    // The flag is set before the stop hook runs, so a throw from inside the hook still leads the
    // catch path to start them again.
    stopped = true;
    if (deps_.stop_sidecars) deps_.stop_sidecars();
    if (auto installed = (*updater)->install(*bytes); !installed) {
        stopped = false;
        if (deps_.start_sidecars) deps_.start_sidecars();
        return install_failed(installed.error());
    }
    stopped = false;  // the new build is in place; the restart brings the sidecars back
    // The returned copy is unused; the finish events below stand in for a status event.
    change([](UpdateStatus& s) {
        s.downloading = false;
        s.download_progress = 100;
    });
    deps_.events.emit_all("update-download-finished", nullptr);
    deps_.events.emit_all("update-installed", nullptr);
    if (deps_.restart) {
        // Reassigning a joinable std::thread would call std::terminate, so an earlier restart
        // thread is joined first.
        if (restarter_.joinable()) restarter_.join();
        // The hook and delay are copied into the thread, so it does not read deps_ after starting.
        restarter_ = std::thread([restart = deps_.restart, delay = deps_.restart_delay] {
            std::this_thread::sleep_for(delay);
            restart();
        });
    }
    return {};
}

// Both commands hold the updater by reference, so it must outlive the registry's use of them.
void install_updater_commands(CommandRegistry& registry, AppUpdater& updater) {
    registry.set("check_for_update", [&updater](const Args&, AppState&) -> AppResult<json::Text> {
        auto s = updater.check_for_update();
        if (!s) return std::unexpected(s.error());
        return to_json(*s);
    });
    registry.set("install_update", [&updater](const Args&, AppState& state) -> AppResult<json::Text> {
        auto done = updater.install_update(state);
        if (!done) return std::unexpected(done.error());
        // Success answers with an empty text; the interface learns the rest through the events
        // already sent.
        return json::Text();
    });
}

}  // namespace qv::app
