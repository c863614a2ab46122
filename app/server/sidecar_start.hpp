#pragma once

// Starting a sidecar: stray processes swept, executable checked, child spawned and stored, and
// its two readers started. The readers run on threads the caller gets back, so it decides whether
// to keep or detach them. Once its output has ended, the reader reaps the process; one that ended
// by itself marks the sidecar Failed and is reported through `stopped`. Nothing here restarts a
// sidecar.
//
//     auto tasks = start_server_with_binary(state, path, events);
//     if (!tasks) { ... MissingBinary: dialog and exit; LaunchFailed: "daemon:error" ... }
//     tasks->detach();

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "core/app_state.hpp"
#include "server/binary_path.hpp"
#include "server/process.hpp"
#include "server/state_lines.hpp"

namespace qv::app {

// The standard-output reader and the standard-error forwarder of one started sidecar.
struct SidecarTasks {
    std::thread reader;
    std::thread forwarder;
    void join();
    void detach();
};

// Sweep by name, the path must be a regular file, then `start_resolved_server`.
std::expected<SidecarTasks, ServerStartError> start_server_with_binary(AppState& state,
                                                                      const std::filesystem::path& path,
                                                                      std::shared_ptr<DaemonEvents> events,
                                                                      ProcessKiller& killer = system_killer(),
                                                                      const LogLine& log = {});

// Execute bit, spawn, pipes, handle stored, `daemon_status` Running, readers started. A reader that
// ends by an uncaught failure is reported and counted as a disconnect.
std::expected<SidecarTasks, ServerStartError> start_resolved_server(AppState& state,
                                                                   const std::filesystem::path& path,
                                                                   std::shared_ptr<DaemonEvents> events,
                                                                   const LogLine& log = {});

// The same for the knowledge-base service, which resolves its executable itself. Failures are
// texts; the caller marks the service Failed and tells the interface.
std::expected<SidecarTasks, std::string> start_kb_server(AppState& state, const SearchRoots& roots,
                                                         std::shared_ptr<KbEvents> events,
                                                         ProcessKiller& killer = system_killer(),
                                                         const LogLine& log = {});

}  // namespace qv::app
