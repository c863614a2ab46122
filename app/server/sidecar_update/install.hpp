#pragma once

// Checking and installing sidecar updates: one sidecar is downloaded and verified while it keeps
// running, then stopped, swapped with a backup, recorded and started, and kept only once the new
// process reports the published version; otherwise the old file, record and process come back.
//
//     SidecarUpdater updater({.events = sink, .control = control, .release = release_settings()});
//     auto rows = updater.check_all(state);
//     auto report = updater.install_sidecar_update(state);   // refusals, then both sidecars in turn

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/app_error.hpp"
#include "json/text.hpp"
#include "core/app_state.hpp"
#include "server/binary_path.hpp"
#include "server/process.hpp"
#include "server/sidecar_update/download.hpp"
#include "server/sidecar_update/manifest.hpp"
#include "server/sidecar_update/release.hpp"
#include "server/state_lines.hpp"
#include "shell/event_sink.hpp"
#include "util/cancel_token.hpp"

namespace qv::app {

struct ComponentStatus {
    std::string name;
    std::optional<std::string> current_version;
    std::optional<std::string> latest_version;
    bool update_available = false;
    bool min_app_satisfied = true;
    std::optional<std::string> notes;
    std::optional<std::string> error;
};

struct SidecarVersions {
    std::optional<std::string> server;
    std::optional<std::string> kb;
};

struct InstallOutcome {
    std::string name;
    std::optional<std::string> from;
    std::string to;
};

struct ComponentError {
    std::string name;
    std::string error;
};

struct InstallReport {
    std::vector<InstallOutcome> installed;
    std::vector<ComponentError> failed;
};

// Stopping and starting one sidecar; the application's uses the tracked child processes.
class SidecarControl {
  public:
    virtual ~SidecarControl() = default;
    virtual void stop(SidecarKind kind) = 0;
    // The error text of a failed start; the caller decides what it means.
    virtual std::expected<void, std::string> start(SidecarKind kind) = 0;
};

// The application's: the exit sequence's stops, and the start-up sequence without its dialog or
// status writes.
class ProcessSidecarControl final : public SidecarControl {
  public:
    struct Deps {
        AppState& state;
        std::function<SearchRoots()> roots;
        std::shared_ptr<DaemonEvents> daemon_events;
        std::shared_ptr<KbEvents> kb_events;
        ProcessKiller* killer = nullptr;  // the system's pkill when null
        LogLine log;
    };
    explicit ProcessSidecarControl(Deps deps) : deps_(std::move(deps)) {}
    void stop(SidecarKind kind) override;
    std::expected<void, std::string> start(SidecarKind kind) override;

  private:
    ProcessKiller& killer() { return deps_.killer ? *deps_.killer : system_killer(); }
    Deps deps_;
};

// A start whose failure leaves the sidecar down: the status says Failed and the interface hears
// "daemon:error" / "kb:error". Gives the failure's text, nothing when the start went ahead.
std::optional<std::string> start_or_report(SidecarControl& control, shell::EventSink& events, AppState& state,
                                           SidecarKind kind);

class SidecarUpdater {
  public:
    struct Deps {
        shell::EventSink& events;
        SidecarControl& control;
        ReleaseSettings release;
        DownloadLimits limits = DownloadLimits::for_release(release);
        std::chrono::milliseconds confirm_interval{200};
        int confirm_polls = 150;
        // The file system's rename, the read of a download and its check, unless a test injects
        // failing ones.
        std::function<void(const std::filesystem::path&, const std::filesystem::path&, std::error_code&)> rename;
        std::function<std::expected<std::string, std::string>(const std::filesystem::path&)> read;
        std::function<AppResult<void>(std::string_view bytes, const TargetEntry& entry)> verify;
    };
    explicit SidecarUpdater(Deps deps) : deps_(std::move(deps)) {}

    static std::optional<std::string> reported_version(AppState& state, SidecarKind kind);
    static SidecarVersions versions(AppState& state);

    ComponentStatus check_one(AppState& state, SidecarKind kind) const;
    std::vector<ComponentStatus> check_all(AppState& state) const;

    // Fetches the manifest and installs its build when it is newer than the running one. A throw
    // on the way is undone like any failure: the old build comes back and the error names it.
    AppResult<InstallOutcome> install_one(AppState& state, SidecarKind kind, const CancelToken& cancel);
    // The refusals, then the run; the report is also sent as "sidecar-update-installed".
    AppResult<InstallReport> install_sidecar_update(AppState& state);
    static void cancel_sidecar_update(AppState& state);

    // The free `start_or_report` with this updater's control and events.
    void start_or_report(AppState& state, SidecarKind kind);

  private:
    struct Checked {
        ComponentStatus row;
        std::optional<SidecarManifest> manifest;  // set when the row offers it
    };
    struct Swap;
    Checked checked(AppState& state, SidecarKind kind) const;
    // The manifest's entry when its build may replace the running one.
    AppResult<TargetEntry> installable_entry(AppState& state, SidecarKind kind,
                                             const SidecarManifest& manifest) const;
    AppResult<InstallOutcome> install_release(AppState& state, SidecarKind kind,
                                              const SidecarManifest& manifest, const CancelToken& cancel);
    AppResult<InstallOutcome> swap_in(AppState& state, SidecarKind kind, const std::string& version,
                                      const TargetEntry& entry, const CancelToken& cancel, Swap& swap);
    void undo(AppState& state, SidecarKind kind, const Swap& swap);
    void restore_backup(const std::filesystem::path& target, const std::filesystem::path& backup);
    void rename(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec);
    void rollback(AppState& state, SidecarKind kind, const std::filesystem::path& target,
                  const std::filesystem::path& backup, const std::optional<std::string>& previous);
    Deps deps_;
};

// The refusal text shared by the sidecar run and the application's own install.
inline constexpr std::string_view kUpdateRunning = "已有后端更新进行中，请勿重复触发";

json::Text to_json(const ComponentStatus& row);
json::Text to_json(const SidecarVersions& versions);
json::Text to_json(const InstallReport& report);

}  // namespace qv::app
