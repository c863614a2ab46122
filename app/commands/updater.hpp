#pragma once

// The application's own update: one shared status record, the check (at start, daily and on
// request) and the install, told to the interface through "update-" events.
//
//     AppUpdater updater({.events = sink, .make_updater = ..., .stop_sidecars = ..., ...});
//     updater.check_for_update();          // the status after the check, or the failure text
//     updater.install_update(state);       // null; the application restarts 1 s later

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <string>

#include "commands/registry.hpp"
#include "core/app_error.hpp"
#include "json/text.hpp"
#include "core/app_state.hpp"
#include "shell/event_sink.hpp"
#include "shell/plugins/updater.hpp"
#include "util/cancel_token.hpp"
#include "util/guarded.hpp"

namespace qv::app {

struct UpdateInfo {
    std::string version;
    std::string notes;
    std::string pub_date;
    std::string signature;
    std::string url;
};

struct UpdateStatus {
    bool available = false;
    std::string current_version;
    std::optional<std::string> latest_version;
    std::optional<UpdateInfo> update_info;
    bool checking = false;
    bool downloading = false;
    std::uint32_t download_progress = 0;
    std::optional<std::string> error;
};

json::Text to_json(const UpdateStatus& status);

// "2024-05-01 8:30:00.0 +00:00:00"; "未知日期" without a date.
std::string format_release_date(const std::optional<shell::ReleaseDate>& date);

// The install's progress figure: per cent of a known total (not capped, saturated), else whole
// mebibytes received, at most 99.
std::uint32_t install_progress(std::uint64_t received, std::optional<std::uint64_t> total);

// The text shown for a failed download, verification or install.
std::string install_failure_text(const std::string& updater_text);

class AppUpdater {
  public:
    struct Deps {
        shell::EventSink& events;
        std::function<std::expected<std::unique_ptr<shell::Updater>, std::string>()> make_updater;
        std::string current_version;
        // Stops both sidecars through their tracked processes, and starts them again.
        std::function<void()> stop_sidecars;
        std::function<void()> start_sidecars;
        // Runs the restart: exit sequence, then the installed file. Called on a thread of its own
        // after `restart_delay`.
        std::function<void()> restart;
        std::chrono::milliseconds restart_delay{1000};
    };
    explicit AppUpdater(Deps deps);
    ~AppUpdater();

    UpdateStatus status();
    AppResult<UpdateStatus> check_for_update();
    AppResult<void> install_update(AppState& state);

  private:
    AppResult<UpdateStatus> run_check();
    AppResult<UpdateStatus> check_failed(std::string text);
    // `stopped` tells the caller whether the sidecars are down for the install when it throws.
    AppResult<void> run_install(const CancelToken& token, bool& stopped);
    // A failed download, verification or install, told and stored.
    AppResult<void> install_failed(const std::string& updater_text);
    UpdateStatus change(const std::function<void(UpdateStatus&)>& edit);
    void emit(std::string_view event, const UpdateStatus& s);

    Deps deps_;
    Guarded<UpdateStatus> status_;
    std::thread restarter_;
};

void install_updater_commands(CommandRegistry& registry, AppUpdater& updater);

}  // namespace qv::app
