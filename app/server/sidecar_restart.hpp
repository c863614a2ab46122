#pragma once

// Starting a sidecar again once it has ended by itself, at the user's word: through the start the
// sidecar update uses (stray processes swept, the executable resolved, the readers started), so
// the daemon's state line brings back the sign-in it keeps and the knowledge-base service's ready
// line the key hand-over. Nothing restarts on its own. A sidecar that ends again within a minute
// of such a start is not offered again in this run: the user is told to restart Quorvane.
//
//     SidecarRestarts restarts({.state = state, .control = control, .events = sink});
//     auto done = restarts.restart(SidecarKind::Server);               // the command's answer
//     StoppedReport r = restarts.stopped(SidecarKind::Kb, message);      // what the window hears

#include <array>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "core/app_error.hpp"
#include "core/app_state.hpp"
#include "server/binary_path.hpp"
#include "server/sidecar_events.hpp"
#include "server/sidecar_update/install.hpp"
#include "shell/event_sink.hpp"
#include "util/clock.hpp"

namespace qv::app {

// A sidecar that ends sooner than this after a restart is not restarted again.
inline constexpr std::chrono::seconds kRestartHoldsFor{60};

class SidecarRestarts {
  public:
    struct Deps {
        AppState& state;
        SidecarControl& control;
        shell::EventSink& events;
        // Runs before the daemon starts again: the notification stream still calling the process
        // that ended stops, so the new process's sign-in starts one of its own.
        std::function<void()> before_daemon_start;
        const Clock* clock = nullptr;  // nullptr: the system clock
    };
    explicit SidecarRestarts(Deps deps);

    // Only a sidecar that failed is started again, one start at a time: a restart while the start
    // at launch or another restart runs, or while the sidecar runs, is refused with a text. A
    // failed start is answered with its text after the usual report (Failed, "daemon:error" /
    // "kb:error").
    AppResult<void> restart(SidecarKind kind);

    // The report once `kind` ended by itself with `message`: offering a restart, unless it ended
    // within a minute of the last one.
    StoppedReport stopped(SidecarKind kind, const std::string& message);

    // Parsed from the command's argument: the executable's name.
    static std::optional<SidecarKind> kind_named(std::string_view name);

  private:
    struct Tracked {
        std::optional<std::chrono::steady_clock::time_point> restarted_at;
        bool given_up = false;
    };
    Tracked& tracked(SidecarKind kind) { return tracked_[kind == SidecarKind::Server ? 0 : 1]; }

    Deps deps_;
    const Clock& clock_;
    std::mutex mutex_;
    std::array<Tracked, 2> tracked_;
};

// "{name}重新启动后不到一分钟再次停止运行…": why a sidecar is not offered again.
std::string restart_given_up_text(SidecarKind kind);

}  // namespace qv::app
