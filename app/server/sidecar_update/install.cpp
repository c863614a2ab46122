/*
 * Checks each sidecar's published manifest against the version it reports, and installs newer
 * builds in place. `checked` builds a status row and keeps the manifest. `install_release`
 * re-applies the gates through `installable_entry`, then `swap_in` downloads to a staging file,
 * verifies it, stops the sidecar, moves the old executable to a .bak path and moves the new one
 * in. It then records the version, restarts the sidecar and waits until the process reports that
 * version. A Swap records how far `swap_in` got, so a throw is undone from that point, while
 * returned failures are undone inside `swap_in`. `install_sidecar_update` holds the update token
 * for one run over both sidecars and sends the report as an event.
 */
#include "server/sidecar_update/install.hpp"

#include <fmt/format.h>

#include <system_error>
#include <thread>

#include "json/codec.hpp"
#include "server/sidecar_start.hpp"
#include "server/sidecar_update/verify.hpp"
#include "util/token_claim.hpp"

// Maps each ComponentStatus member to its JSON key for json::write. The rows reach the interface
// through the to_json functions below.
template <>
struct qv::json::Record<qv::app::ComponentStatus> {
    using T = qv::app::ComponentStatus;
    static constexpr std::string_view name = "ComponentStatus";
    static inline const auto fields = std::tuple{
        required("name", &T::name),
        optional("current_version", &T::current_version),
        optional("latest_version", &T::latest_version),
        required("update_available", &T::update_available),
        required("min_app_satisfied", &T::min_app_satisfied),
        optional("notes", &T::notes),
        optional("error", &T::error),
    };
};
template <>
struct qv::json::Record<qv::app::SidecarVersions> {
    using T = qv::app::SidecarVersions;
    static constexpr std::string_view name = "SidecarVersions";
    static inline const auto fields = std::tuple{optional("server", &T::server), optional("kb", &T::kb)};
};
template <>
struct qv::json::Record<qv::app::InstallOutcome> {
    using T = qv::app::InstallOutcome;
    static constexpr std::string_view name = "InstallOutcome";
    static inline const auto fields =
        std::tuple{required("name", &T::name), optional("from", &T::from), required("to", &T::to)};
};
template <>
struct qv::json::Record<qv::app::ComponentError> {
    using T = qv::app::ComponentError;
    static constexpr std::string_view name = "ComponentError";
    static inline const auto fields = std::tuple{required("name", &T::name), required("error", &T::error)};
};
template <>
struct qv::json::Record<qv::app::InstallReport> {
    using T = qv::app::InstallReport;
    static constexpr std::string_view name = "InstallReport";
    static inline const auto fields =
        std::tuple{required("installed", &T::installed), required("failed", &T::failed)};
};

namespace qv::app {

namespace fs = std::filesystem;

// Each serialises through the Record tables above and wraps the written text as json::Text.
json::Text to_json(const ComponentStatus& row) { return json::Text::from_written(json::write(row)); }
json::Text to_json(const SidecarVersions& v) { return json::Text::from_written(json::write(v)); }
json::Text to_json(const InstallReport& r) { return json::Text::from_written(json::write(r)); }

namespace {

// Every failure built in this file carries only a message text; it reaches the report through
// display().
AppError fail(std::string text) { return AppError::message(std::move(text)); }

// Uses the error_code overload, so a missing file or a failed removal is neither thrown nor
// reported.
void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

// With an error_code, a failed check returns false, so an unreadable path is treated as absent.
bool exists_quietly(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// For the steps of a recovery, which must all run whatever one of them throws.
template <class Step>
void despite_throws(Step&& step) noexcept {
    // noexcept plus the catch-all mean that a throwing stop, rename or version write cannot skip
    // the steps after it in rollback or restore_backup.
    try {
        step();
    } catch (...) {
    }
}

// The slot holds the manifest's minimum app version, or is empty when the manifest names none.
std::string min_app_text(const SidecarManifest& m) {
    return fmt::format("该后端更新要求更高版本的应用（最低 {}），请改用整包升级",
                       m.min_app_version.value_or(""));
}

}  // namespace

// How far an install got, so that a throw is undone from there.
struct SidecarUpdater::Swap {
    // Advanced by swap_in before each step that changes the system. running means nothing was
    // touched. stopping means the sidecar may be down and the old file may be half moved.
    // moved_aside means the old file is at backup and target may hold the new build.
    enum class Reached { running, stopping, moved_aside } reached = Reached::running;
    fs::path target;
    fs::path backup;
    // The version-table entry this sidecar had before the install, or nullopt when it had none;
    // rollback writes it back or removes the entry.
    std::optional<std::string> previous;
};

// Tests can inject a rename through deps_; otherwise the filesystem rename reports into ec without
// throwing.
void SidecarUpdater::rename(const fs::path& from, const fs::path& to, std::error_code& ec) {
    if (deps_.rename) {
        deps_.rename(from, to, ec);
    } else {
        fs::rename(from, to, ec);
    }
}

// Acts only when a backup exists, so a first install with no earlier file leaves target empty. A
// failed rename back is ignored.
void SidecarUpdater::restore_backup(const fs::path& target, const fs::path& backup) {
    if (!exists_quietly(backup)) return;
    std::error_code ec;
    despite_throws([&] { rename(backup, target, ec); });
}

// ---- the application's control ------------------------------------------------------------------

void ProcessSidecarControl::stop(SidecarKind kind) {
    if (kind == SidecarKind::Server) {
        shutdown_server(deps_.state, killer(), deps_.log);
    } else {
        shutdown_kb_server(deps_.state, killer(), deps_.log);
    }
}

std::expected<void, std::string> ProcessSidecarControl::start(SidecarKind kind) {
    if (kind == SidecarKind::Kb) {
        deps_.state.kb_data.lock()->master_key_injected = false;
        auto started = start_kb_server(deps_.state, deps_.roots(), deps_.kb_events, killer(), deps_.log);
        if (!started) return std::unexpected(started.error());
        // The start result is detached, so start returns without waiting on it; swap_in's polling
        // of the reported version decides whether the start took.
        started->detach();
        return {};
    }
    // Any daemon still running under the server's name is killed before the resolved binary
    // starts, so the new build does not meet an old instance.
    kill_daemon_by_name(killer());
    auto path = resolve_binary(deps_.roots(), SidecarKind::Server, deps_.log);
    if (!path) return std::unexpected(path.error());
    auto started = start_resolved_server(deps_.state, *path, deps_.daemon_events, deps_.log);
    // The server start fails with an error object, so its display text is returned to fit
    // SidecarControl's string error.
    if (!started) return std::unexpected(started.error().display());
    started->detach();
    return {};
}

// ---- checks -------------------------------------------------------------------------------------

std::optional<std::string> SidecarUpdater::reported_version(AppState& state, SidecarKind kind) {
    if (kind == SidecarKind::Server) return state.server_data.lock()->version;
    return state.kb_data.lock()->version;
}

SidecarVersions SidecarUpdater::versions(AppState& state) {
    return {reported_version(state, SidecarKind::Server), reported_version(state, SidecarKind::Kb)};
}

ComponentStatus SidecarUpdater::check_one(AppState& state, SidecarKind kind) const {
    return checked(state, kind).row;
}

// Fills the row step by step and returns at the first problem, with error set and update_available
// left false. The manifest is set only when every check passed.
SidecarUpdater::Checked SidecarUpdater::checked(AppState& state, SidecarKind kind) const {
    Checked out;
    ComponentStatus& row = out.row;
    row.name = std::string(executable_name(kind));
    row.current_version = reported_version(state, kind);
    auto manifest = fetch_manifest(kind, deps_.release);
    if (!manifest) {
        row.error = manifest.error().display();
        return out;
    }
    row.latest_version = manifest->version;
    row.notes = manifest->notes;
    // Recorded before the later checks, so a row that fails further on still tells whether the app
    // minimum was met.
    row.min_app_satisfied = app_meets_min_version(manifest->min_app_version);
    if (!installable_version(kind, manifest->version)) {
        row.error = not_installable_text(manifest->version);
        return out;
    }
    if (!manifest->current_target()) {
        row.error = "当前平台暂无可用构建";
        return out;
    }
    // Example: manifest 2.1.0 over a reported 2.0.3, with the app minimum met, gives true. Over a
    // reported 2.1.0 it gives false, yet the manifest is still kept.
    row.update_available = row.min_app_satisfied && is_newer(manifest->version, row.current_version);
    out.manifest = std::move(*manifest);
    return out;
}

// Server first, then KB, each with its own manifest fetch. A fetch or check error lands in that
// row instead of failing the whole list.
std::vector<ComponentStatus> SidecarUpdater::check_all(AppState& state) const {
    std::vector<ComponentStatus> rows;
    rows.reserve(2);
    rows.push_back(check_one(state, SidecarKind::Server));
    rows.push_back(check_one(state, SidecarKind::Kb));
    return rows;
}

// ---- one install --------------------------------------------------------------------------------

std::optional<std::string> start_or_report(SidecarControl& control, shell::EventSink& events, AppState& state,
                                           SidecarKind kind) {
    // A returned error and a thrown exception both become the same failure text, so the caller
    // sees either one the same way.
    std::string text;
    try {
        auto started = control.start(kind);
        if (started) return std::nullopt;
        text = started.error();
    } catch (const std::exception& e) {
        text = e.what();
    }
    // A successful start returned above, so status and the error event are written only on
    // failure.
    if (kind == SidecarKind::Server) {
        *state.daemon_status.lock() = SidecarStatus::failed(text);
        events.emit_all("daemon:error", {{"message", text}});
    } else {
        *state.kb_status.lock() = SidecarStatus::failed(text);
        events.emit_all("kb:error", {{"message", text}});
    }
    return text;
}

void SidecarUpdater::start_or_report(AppState& state, SidecarKind kind) {
    (void)qv::app::start_or_report(deps_.control, deps_.events, state, kind);
}

// The order matters: stop the new process before deleting its file, and remove the new file before
// renaming the backup onto its path. Then restore the version record and start whatever is now at
// target. Each step runs even if an earlier one threw.
void SidecarUpdater::rollback(AppState& state, SidecarKind kind, const fs::path& target, const fs::path& backup,
                              const std::optional<std::string>& previous) {
    despite_throws([&] { deps_.control.stop(kind); });
    remove_quietly(target);
    restore_backup(target, backup);
    const std::string_view name = executable_name(kind);
    despite_throws([&] {
        if (previous) {
            (void)set_override_version(name, *previous);
        } else {
            (void)remove_override_version(name);
        }
    });
    // Uses the reporting start: a failed restart of the old build marks the sidecar failed and
    // emits its error event instead of throwing.
    start_or_report(state, kind);
}

void SidecarUpdater::undo(AppState& state, SidecarKind kind, const Swap& swap) {
    switch (swap.reached) {
        case Swap::Reached::running:
            return;
        case Swap::Reached::stopping:
            // The old file was never moved for good; put it back if it is half way.
            if (!exists_quietly(swap.target)) restore_backup(swap.target, swap.backup);
            start_or_report(state, kind);
            return;
        // From here the target may hold the new build, so the full rollback removes it and
        // restores backup, record and process.
        case Swap::Reached::moved_aside:
            rollback(state, kind, swap.target, swap.backup, swap.previous);
            return;
    }
}

// Re-applies the gates of checked, so a manifest passed in directly must still meet them: an
// installable version, the app minimum, a build for this platform, and a version strictly newer
// than the reported one. Example: running 2.0.0 with manifest 2.0.0 is refused; with no reported
// version, any installable build passes.
AppResult<TargetEntry> SidecarUpdater::installable_entry(AppState& state, SidecarKind kind,
                                                         const SidecarManifest& manifest) const {
    if (!installable_version(kind, manifest.version))
        return std::unexpected(fail(not_installable_text(manifest.version)));
    if (!app_meets_min_version(manifest.min_app_version))
        return std::unexpected(fail(min_app_text(manifest)));
    auto entry = manifest.current_target();
    if (!entry) return std::unexpected(entry.error());
    // A signed older build is still older: replaying one must not take the sidecar back.
    if (auto running = reported_version(state, kind); !is_newer(manifest.version, running)) {
        return std::unexpected(fail(fmt::format("后端清单版本不比当前版本新: {}（当前 {}）", manifest.version,
                                                running.value_or(""))));
    }
    return entry;
}

// Fetches a fresh manifest, whereas install_sidecar_update installs the one its check already
// fetched.
AppResult<InstallOutcome> SidecarUpdater::install_one(AppState& state, SidecarKind kind,
                                                      const CancelToken& cancel) {
    auto manifest = fetch_manifest(kind, deps_.release);
    if (!manifest) return std::unexpected(manifest.error());
    return install_release(state, kind, *manifest, cancel);
}

// Failures returned by swap_in were already cleaned up there. Only a throw goes through undo,
// which reads swap to see how far the install got. Swap lives outside the try, so its progress
// survives the throw.
AppResult<InstallOutcome> SidecarUpdater::install_release(AppState& state, SidecarKind kind,
                                                          const SidecarManifest& manifest,
                                                          const CancelToken& cancel) {
    auto entry = installable_entry(state, kind, manifest);
    if (!entry) return std::unexpected(entry.error());
    Swap swap;
    try {
        return swap_in(state, kind, manifest.version, *entry, cancel, swap);
    } catch (const std::exception& e) {
        undo(state, kind, swap);
        return std::unexpected(fail(fmt::format("更新组件失败: {}", e.what())));
    } catch (...) {
        undo(state, kind, swap);
        return std::unexpected(fail("更新组件失败: 未知错误"));
    }
}

AppResult<InstallOutcome> SidecarUpdater::swap_in(AppState& state, SidecarKind kind,
                                                  const std::string& version, const TargetEntry& entry,
                                                  const CancelToken& cancel, Swap& swap) {
    const std::string name(executable_name(kind));
    // The staging file is named after the executable, so each sidecar has its own path and a later
    // run reuses it.
    auto staging = staging_dir();
    if (!staging) return std::unexpected(fail("无法定位暂存目录"));
    std::error_code ec;
    fs::create_directories(*staging, ec);
    if (ec) return std::unexpected(fail(fmt::format("创建暂存目录失败: {}", ec.message())));
    // Gone on every way out; once moved into place there is nothing left at its path.
    const StagedFile staged_file(*staging / (name + ".tmp"));
    const fs::path& staged = staged_file.path();

    // The manifest's size, when given, can only lower the ceiling from deps_.limits. Progress goes
    // out as sidecar-update-progress events.
    if (auto got = download_to(&deps_.events, name, entry.url, staged, entry.size, cancel,
                               "sidecar-update-progress", deps_.limits);
        !got) {
        return std::unexpected(got.error());
    }
    // A cancel arriving after the download finished still stops here, before anything on disk or
    // in the running sidecar changes.
    if (cancel.is_cancelled()) return std::unexpected(fail("更新已取消"));
    auto bytes = deps_.read ? deps_.read(staged) : read_downloaded(staged);
    if (!bytes) return std::unexpected(fail(fmt::format("读取下载文件失败: {}", bytes.error())));
    // Checks the sha256 and signature against the release's public key before the running sidecar
    // is touched. Tests can inject both the read and the check.
    auto checked = deps_.verify ? deps_.verify(*bytes, entry)
                                : verify_download(*bytes, entry.sha256, entry.signature, deps_.release.public_key);
    if (!checked) return std::unexpected(checked.error());
    // Clearing and shrinking asks for the buffer to be freed, so a download of up to the ceiling's
    // size is not held through the restart.
    bytes->clear();
    bytes->shrink_to_fit();

    auto target = override_binary_path(kind);
    if (!target) return std::unexpected(fail("无法定位覆盖目录"));
    swap.target = *target;
    // Read before anything changes, so rollback can put back the earlier entry or remove one that
    // did not exist.
    swap.previous = [&]() -> std::optional<std::string> {
        auto all = read_override_versions();
        auto it = all.find(name);
        if (it == all.end()) return std::nullopt;
        return it->second;
    }();
    // The backup path is the target's full path with .bak appended.
    swap.backup = swap.target;
    swap.backup += ".bak";
    const fs::path& backup = swap.backup;
    // Shared by every failure after the new file is in place.
    auto roll_back = [&] { rollback(state, kind, *target, backup, swap.previous); };

    // Set before stop, so a throw from stop itself is undone as a possibly stopped sidecar and
    // restarted.
    swap.reached = Swap::Reached::stopping;
    deps_.control.stop(kind);
    // A stale backup from an earlier run is removed, so the rename below moves onto a free path.
    remove_quietly(backup);
    // On a first install there is no old file to move. The state still reaches moved_aside, and
    // rollback then only removes the new file and resets the version entry.
    if (exists_quietly(*target)) {
        rename(*target, backup, ec);
        if (ec) {
            // The old executable is still in place; bring the sidecar back on it.
            start_or_report(state, kind);
            return std::unexpected(fail(fmt::format("备份旧组件失败: {}", ec.message())));
        }
    }
    swap.reached = Swap::Reached::moved_aside;
    rename(staged, *target, ec);
    if (ec) {
        // The new file did not move in and the version table is untouched, so putting the backup
        // back and restarting is enough.
        restore_backup(*target, backup);
        start_or_report(state, kind);
        return std::unexpected(fail(fmt::format("替换组件失败: {}", ec.message())));
    }
    if (auto x = ensure_executable(*target); !x) {
        roll_back();
        return std::unexpected(fail(fmt::format("设置可执行权限失败: {}", x.error())));
    }
    if (auto r = set_override_version(name, version); !r) {
        roll_back();
        return std::unexpected(fail(fmt::format("写入版本表失败: {}", r.error())));
    }
    // The old process's reported version is cleared before the restart, so the polling below
    // cannot match a stale report.
    if (kind == SidecarKind::Server) {
        state.server_data.lock()->version.reset();
    } else {
        state.kb_data.lock()->version.reset();
    }
    if (auto started = deps_.control.start(kind); !started) {
        roll_back();
        return std::unexpected(fail(fmt::format("重启组件失败: {}", started.error())));
    }
    // Polls up to confirm_polls times, confirm_interval apart; the defaults, 150 × 200 ms, give
    // the new process about 30 seconds to report. Only a matching version keeps the install and
    // deletes the backup.
    for (int i = 0; i < deps_.confirm_polls; ++i) {
        auto seen = reported_version(state, kind);
        if (seen && version_matches(*seen, version)) {
            remove_quietly(backup);
            return InstallOutcome{name, swap.previous, version};
        }
        std::this_thread::sleep_for(deps_.confirm_interval);
    }
    // No matching report in time, so the new build is undone as if its start had failed.
    roll_back();
    return std::unexpected(fail("新组件启动后未在预期时间内就绪，已回滚到旧版本"));
}

// ---- the run ------------------------------------------------------------------------------------

AppResult<InstallReport> SidecarUpdater::install_sidecar_update(AppState& state) {
    // Publish tasks and a KB index rebuild are refused before the token is taken, so a refused run
    // leaves the token free.
    if (!state.publish_tasks.lock()->empty()) {
        return std::unexpected(fail("有发布任务进行中，请完成后再更新后端组件"));
    }
    if (state.kb_rebuilding->load()) return std::unexpected(fail("知识库索引重建进行中，请完成后再更新后端组件"));
    // The claim makes runs exclusive, and a second caller gets kUpdateRunning. Its token is what
    // cancel_sidecar_update cancels.
    auto claim = TokenClaim::take(state.sidecar_update_token);
    if (!claim) return std::unexpected(fail(std::string(kUpdateRunning)));
    const CancelToken& token = claim->token();
    InstallReport report;
    for (SidecarKind kind : {SidecarKind::Server, SidecarKind::Kb}) {
        // A cancel stops the run before the next sidecar; the sidecar in progress sees the same
        // token in its download and in the check after it.
        if (token.is_cancelled()) break;
        // The release installed is the one checked: a second fetch could answer differently.
        auto check = checked(state, kind);
        // Rows without an update, including those with a check error, are skipped and not counted
        // as failed.
        if (!check.row.update_available) continue;
        auto outcome = install_release(state, kind, *check.manifest, token);
        if (outcome) {
            report.installed.push_back(std::move(*outcome));
        } else {
            // A failure is recorded per sidecar and the run goes on to the next one.
            report.failed.push_back({std::string(executable_name(kind)), outcome.error().display()});
        }
    }
    // Released before the event, so a listener reacting to the report can claim a new run.
    claim->release();
    deps_.events.emit_all("sidecar-update-installed", to_json(report));
    return report;
}

// Cancels the token of the run in progress; with no run holding the slot it does nothing.
void SidecarUpdater::cancel_sidecar_update(AppState& state) {
    auto slot = state.sidecar_update_token.lock();
    if (slot->has_value()) (*slot)->cancel();
}

}  // namespace qv::app
