#pragma once

// Starting and stopping the two sidecars. A stop is polite first (SIGTERM), then forced, then
// sweeps stray processes of the same names through a `ProcessKiller`, so tests can watch the
// sweep without signalling anything real.
//
//     auto child = spawn_sidecar(path, {{"QUORVANE_PANDOC_DIR", dir}});
//     state.daemon_child.lock() = *child;  ...
//     shutdown_server(state);                 // holds daemon_child for the whole stop

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/app_state.hpp"
#include "server/binary_path.hpp"

namespace qv::app {

// One diagnostic line; empty: the application's standard error.
using LogLine = std::function<void(const std::string&)>;
void write_log(const LogLine& log, const std::string& line);

// How a child ended: a waitpid status.
struct ExitStatus {
    int raw = 0;
    bool success() const;
    // "exit status: 3" or "signal: 15 (SIGTERM)".
    std::string describe() const;
};

// A spawn that failed: errno and its text.
struct SpawnError {
    int error = 0;
    std::string message;
};

// A started sidecar. Dropping it neither stops nor waits for the process; once reaped its process
// id is forgotten, so no signal can reach a process that took the same id later.
class SidecarProcess {
  public:
    SidecarProcess(pid_t pid, int stdout_fd, int stderr_fd);
    ~SidecarProcess();
    SidecarProcess(const SidecarProcess&) = delete;
    SidecarProcess& operator=(const SidecarProcess&) = delete;

    // Absent once the child has been reaped.
    std::optional<pid_t> pid();
    // The read ends of the pipes, handed over once; -1 afterwards. The caller closes them.
    int take_stdout();
    int take_stderr();

    // Reaps the child if it ended; its status afterwards. Never blocks.
    std::optional<ExitStatus> try_wait();
    // Waits at most `limit` in one wait (no polling where the kernel offers process handles):
    // the status, nothing on time-out, or the error text.
    std::expected<std::optional<ExitStatus>, std::string> wait_for(std::chrono::milliseconds limit);
    // SIGKILL, then waits without a limit.
    std::expected<ExitStatus, std::string> kill_and_wait();
    // Waits without a limit for the process to end, then reaps it (or takes the status a stop
    // reaped meanwhile). Holds no lock while it waits, so a stop goes ahead as usual.
    std::expected<ExitStatus, std::string> wait_exit();

    // Set by a stop before its signal, so whoever sees the process end knows the application
    // ended it.
    void mark_stopping() { stopping_ = true; }
    bool stopping() const { return stopping_; }
    // SIGKILL without waiting and without the lock a running wait holds; false when it could not
    // be sent (ended already, or no process handle on this kernel).
    bool kill_now();

  private:
    std::optional<ExitStatus> reap_locked(bool block, std::string* error);

    std::mutex mutex_;
    pid_t pid_;
    // Names this very process even after it is reaped, so a signal never reaches a reused id.
    int pidfd_ = -1;
    std::optional<ExitStatus> status_;
    std::atomic<bool> stopping_{false};
    int stdout_fd_;
    int stderr_fd_;
};

// Program with no arguments, the application's environment plus `extra_env`, the inherited
// standard input, standard output and standard error piped.
std::expected<std::shared_ptr<SidecarProcess>, SpawnError> spawn_sidecar(
    const std::filesystem::path& program, const std::vector<std::pair<std::string, std::string>>& extra_env = {});

// SIGKILL to every sidecar started by this process that has not been reaped, even one whose stop is
// waiting for it: for a process about to end at once, so none outlives it.
void kill_started_sidecars();

// The daemon gets the override folder as QUORVANE_PANDOC_DIR (left unset without a home folder).
std::expected<std::shared_ptr<SidecarProcess>, SpawnError> spawn_daemon(const std::filesystem::path& program);
// "启动 quorvane_kb 失败: {}" on failure.
std::expected<std::shared_ptr<SidecarProcess>, std::string> spawn_kb_daemon(const std::filesystem::path& program);

// The failure of a daemon start. A missing or unusable executable ends the application; any other
// failure leaves it running without the daemon.
struct ServerStartError {
    enum class Variant { MissingBinary, LaunchFailed };
    Variant variant;
    std::string message;

    // "启动 quorvane_server 失败: {}"; ENOENT, EACCES and EPERM count as a missing executable.
    static ServerStartError from_launch_io(const SpawnError& error);
    const std::string& display() const { return message; }
};

// Adds the execute bits 0o111 when none is set.
std::expected<void, std::string> ensure_executable(const std::filesystem::path& path);

// Runs the by-name sweep: every call asks to signal all processes with exactly this name.
class ProcessKiller {
  public:
    virtual ~ProcessKiller() = default;
    // `signal_flag` is "-TERM" or "-KILL". Failures are ignored by the caller.
    virtual void kill_by_name(std::string_view signal_flag, std::string_view name) = 0;
    virtual void pause(std::chrono::milliseconds duration);
};

// Runs "pkill" from the search path with the flag, "-x" and the name, and waits for it. A name
// longer than the kernel keeps is matched against the executable of each process instead.
class PkillKiller : public ProcessKiller {
  public:
    void kill_by_name(std::string_view signal_flag, std::string_view name) override;
};

ProcessKiller& system_killer();

// TERM to the suffixed then the plain name, 500 ms, KILL to both in the same order.
void kill_sidecar_by_name(SidecarKind kind, ProcessKiller& killer);
inline void kill_daemon_by_name(ProcessKiller& killer = system_killer()) {
    kill_sidecar_by_name(SidecarKind::Server, killer);
}
inline void kill_kb_daemon_by_name(ProcessKiller& killer = system_killer()) {
    kill_sidecar_by_name(SidecarKind::Kb, killer);
}

// Stops the child in `slot` (SIGTERM, wait up to `limit`, kill), empties the slot and sweeps by
// name, all while holding the slot. Never fails; problems become log lines.
void stop_sidecar(Guarded<std::shared_ptr<SidecarProcess>>& slot, SidecarKind kind,
                  std::chrono::milliseconds limit, ProcessKiller& killer, const LogLine& log,
                  const std::function<void()>& while_held = {});

// 3 s limit.
void shutdown_server(AppState& state, ProcessKiller& killer = system_killer(), const LogLine& log = {});
// 30 s limit; also empties kb_data while kb_child is held.
void shutdown_kb_server(AppState& state, ProcessKiller& killer = system_killer(), const LogLine& log = {});

}  // namespace qv::app
