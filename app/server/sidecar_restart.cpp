#include "server/sidecar_restart.hpp"

#include "server/client.hpp"
#include "util/token_claim.hpp"

namespace qv::app {

namespace {

std::string_view peer_name(SidecarKind kind) {
    return kind == SidecarKind::Server ? kDaemonPeer.name : kKbPeer.name;
}

AppError refused(std::string_view name, std::string_view why) {
    return AppError::message(std::string(name) + std::string(why));
}

}  // namespace

std::string restart_given_up_text(SidecarKind kind) {
    return std::string(peer_name(kind)) +
           "重新启动后不到一分钟再次停止运行，不再重新启动；请完全退出 Quorvane 后重新打开";
}

SidecarRestarts::SidecarRestarts(Deps deps)
    : deps_(std::move(deps)), clock_(deps_.clock ? *deps_.clock : system_clock()) {}

std::optional<SidecarKind> SidecarRestarts::kind_named(std::string_view name) {
    for (const SidecarKind kind : {SidecarKind::Server, SidecarKind::Kb}) {
        if (name == executable_name(kind)) return kind;
    }
    return std::nullopt;
}

AppResult<void> SidecarRestarts::restart(SidecarKind kind) {
    Guarded<SidecarStatus>& status =
        kind == SidecarKind::Server ? deps_.state.daemon_status : deps_.state.kb_status;
    if (deps_.state.exiting.load()) return std::unexpected(refused(peer_name(kind), "正在随应用退出"));
    std::optional<TokenClaim> claim;
    {
        std::lock_guard lock(mutex_);
        if (tracked(kind).given_up) return std::unexpected(AppError::message(restart_given_up_text(kind)));
        // Failed to Starting in one hold of the status, so of two restarts only one goes on, and
        // none while the start at launch (Starting from the first) still runs.
        auto now = status.lock();
        switch (now->state) {
            case SidecarStatus::State::Starting:
                return std::unexpected(refused(peer_name(kind), "正在启动，请稍候"));
            case SidecarStatus::State::Running:
                return std::unexpected(refused(peer_name(kind), "正在运行，无需重新启动"));
            case SidecarStatus::State::Failed:
                break;
        }
        // A sidecar update stops and starts the same processes: the two never run together.
        auto taken = TokenClaim::take(deps_.state.sidecar_update_token);
        if (!taken) return std::unexpected(AppError::message("已有后端更新进行中，请稍后再试"));
        claim.emplace(std::move(*taken));
        *now = SidecarStatus::starting();
        tracked(kind).restarted_at = clock_.now();
    }
    if (kind == SidecarKind::Server && deps_.before_daemon_start) deps_.before_daemon_start();
    // The stop finds the ended process reaped; it sweeps strays and, for the knowledge-base
    // service, empties its record, so the new process is handed the key anew.
    deps_.control.stop(kind);
    if (auto failed = start_or_report(deps_.control, deps_.events, deps_.state, kind)) {
        return std::unexpected(AppError::message(std::move(*failed)));
    }
    return {};
}

StoppedReport SidecarRestarts::stopped(SidecarKind kind, const std::string& message) {
    std::lock_guard lock(mutex_);
    Tracked& t = tracked(kind);
    if (t.restarted_at && clock_.now() - *t.restarted_at < kRestartHoldsFor) t.given_up = true;
    if (t.given_up) return {restart_given_up_text(kind), false};
    return {message, true};
}

}  // namespace qv::app
