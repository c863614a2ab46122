#include "server/sidecar_start.hpp"

#include <fmt/format.h>

#include <exception>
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
    const int out = (*child)->take_stdout();
    const int err = (*child)->take_stderr();
    *state.daemon_child.lock() = *child;
    *state.daemon_status.lock() = SidecarStatus::running();

    SidecarTasks tasks;
    tasks.reader = std::thread([&state, events, log, out] {
        try {
            read_daemon_stdout(out, state, *events, log);
        } catch (const std::exception& e) {
            write_log(log, fmt::format("daemon 状态监听 task 意外退出: {}", e.what()));
            emit_daemon_disconnected(state, *events, log);
        }
    });
    tasks.forwarder = std::thread([log, err] { forward_stderr(err, "quorvane_server", log); });
    return tasks;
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
    const int out = (*child)->take_stdout();
    const int err = (*child)->take_stderr();
    *state.kb_child.lock() = *child;
    *state.kb_status.lock() = SidecarStatus::running();

    SidecarTasks tasks;
    tasks.reader = std::thread([&state, events, log, out] {
        try {
            read_kb_stdout(out, state, *events, log);
        } catch (const std::exception& e) {
            write_log(log, fmt::format("quorvane_kb 状态监听 task 意外退出: {}", e.what()));
            emit_kb_disconnected(state, *events, log);
        }
    });
    tasks.forwarder = std::thread([log, err] { forward_stderr(err, "quorvane_kb", log); });
    return tasks;
}

}  // namespace qv::app
