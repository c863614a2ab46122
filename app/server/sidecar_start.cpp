#include "server/sidecar_start.hpp"

#include "server/client.hpp"

#include <fmt/format.h>

#include <exception>
#include <functional>
#include <system_error>

namespace qv::app {

namespace fs = std::filesystem;

void SidecarTasks::join() {
    if (reader.joinable()) reader.join();
    if (forwarder.joinable()) forwarder.join();
}

void SidecarTasks::detach() {
    if (reader.joinable()) reader.detach();
    if (forwarder.joinable()) forwarder.detach();
}

namespace {

// After a sidecar's output has ended: waits for its process to end and reaps it, so none is left a
// zombie. One that ended by itself (no stop ended it, no exit under way) leaves its sidecar Failed,
// and the user is told how to get it back unless its fatal line has told them already.
void reap_when_ended(AppState& state, Guarded<SidecarStatus>& status, const std::shared_ptr<SidecarProcess>& child,
                     std::string_view program, const SidecarPeer& peer, ReaderEnd end,
                     const std::function<void(const std::string&)>& tell, const LogLine& log) {
    auto ended = child->wait_exit();
    // A stop (at exit, or to replace the sidecar) marks the child before signalling it; whoever
    // stopped it owns what follows, and the state may be going.
    if (child->stopping() || state.exiting.load()) return;
    if (!ended) {
        write_log(log, fmt::format("等待 {} 失败: {}", program, ended.error()));
        return;
    }
    write_log(log, fmt::format("{} 已退出: {}", program, ended->describe()));
    if (end == ReaderEnd::fatal_line) return;
    const std::string text = sidecar_stopped_text(peer);
    *status.lock() = SidecarStatus::failed(text);
    tell(text);
}

// One sidecar's state-line reader, and the reaper after it, and its standard-error forwarder.
// `reader_failed` is the line written when the reader itself fails, with the failure in its braces.
template <class Events>
SidecarTasks watch_sidecar(AppState& state, Guarded<SidecarStatus>& status, const std::shared_ptr<SidecarProcess>& child,
                           std::string_view program, const SidecarPeer& peer, std::shared_ptr<Events> events,
                           const LogLine& log, ReaderEnd (*read)(int, AppState&, Events&, const LogLine&),
                           void (*disconnected)(AppState&, Events&, const LogLine&),
                           fmt::format_string<const char*> reader_failed) {
    const int out = child->take_stdout();
    const int err = child->take_stderr();
    SidecarTasks tasks;
    tasks.reader = std::thread([&state, &status, &peer, events, log, out, child, program, read, disconnected,
                                reader_failed] {
        ReaderEnd end = ReaderEnd::output_ended;
        try {
            end = read(out, state, *events, log);
        } catch (const std::exception& e) {
            write_log(log, fmt::format(reader_failed, e.what()));
            disconnected(state, *events, log);
        }
        reap_when_ended(state, status, child, program, peer, end,
                        [&events](const std::string& text) { events->stopped(text); }, log);
    });
    tasks.forwarder = std::thread([log, err, program] { forward_stderr(err, program, log); });
    return tasks;
}

}  // namespace

std::expected<SidecarTasks, ServerStartError> start_server_with_binary(AppState& state, const fs::path& path,
                                                                      std::shared_ptr<DaemonEvents> events,
                                                                      ProcessKiller& killer, const LogLine& log) {
    kill_daemon_by_name(killer);
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
        return std::unexpected(ServerStartError{ServerStartError::Variant::MissingBinary,
                                                fmt::format("quorvane_server 文件不存在或不可访问: {}", path.string())});
    }
    return start_resolved_server(state, path, std::move(events), log);
}

std::expected<SidecarTasks, ServerStartError> start_resolved_server(AppState& state, const fs::path& path,
                                                                   std::shared_ptr<DaemonEvents> events,
                                                                   const LogLine& log) {
    if (auto x = ensure_executable(path); !x) {
        return std::unexpected(ServerStartError{ServerStartError::Variant::MissingBinary, x.error()});
    }
    auto child = spawn_daemon(path);
    if (!child) return std::unexpected(ServerStartError::from_launch_io(child.error()));
    *state.daemon_child.lock() = *child;
    *state.daemon_status.lock() = SidecarStatus::running();
    return watch_sidecar(state, state.daemon_status, *child, "quorvane_server", kDaemonPeer, std::move(events), log,
                         &read_daemon_stdout, &emit_daemon_disconnected, "daemon 状态监听 task 意外退出: {}");
}

std::expected<SidecarTasks, std::string> start_kb_server(AppState& state, const SearchRoots& roots,
                                                         std::shared_ptr<KbEvents> events, ProcessKiller& killer,
                                                         const LogLine& log) {
    kill_kb_daemon_by_name(killer);
    auto path = resolve_binary(roots, SidecarKind::Kb, log);
    if (!path) return std::unexpected(path.error());
    if (auto x = ensure_executable(*path); !x) return std::unexpected(x.error());
    auto child = spawn_kb_daemon(*path);
    if (!child) return std::unexpected(child.error());
    *state.kb_child.lock() = *child;
    *state.kb_status.lock() = SidecarStatus::running();
    return watch_sidecar(state, state.kb_status, *child, "quorvane_kb", kKbPeer, std::move(events), log,
                         &read_kb_stdout, &emit_kb_disconnected, "quorvane_kb 状态监听 task 意外退出: {}");
}

}  // namespace qv::app
