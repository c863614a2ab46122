/*
 * Starts sidecar programs with posix_spawn and wraps each in a SidecarProcess that owns its output
 * pipes and, where the kernel offers one, a pidfd. Reaping is serialized under the object's mutex
 * and the exit status is cached, so pid() goes empty once reaped and later signals never reach a
 * recycled id. Waits sleep on the pidfd, or poll waitpid without one. A stop sends SIGTERM, waits
 * a bounded time, sends SIGKILL, then sweeps by name through a ProcessKiller. A global list of
 * weak pointers lets kill_started_sidecars reach every live child without keeping any alive.
 */
#include "server/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

// The parent environment, read both when building a child's environment and when launching pkill.
extern char** environ;

namespace qv::app {

namespace fs = std::filesystem;

void write_log(const LogLine& log, const std::string& line) {
    if (log) {
        log(line);
    } else {
        std::fprintf(stderr, "%s\n", line.c_str());
    }
}

// Only a normal exit with code 0 succeeds; death by any signal counts as failure.
bool ExitStatus::success() const { return WIFEXITED(raw) && WEXITSTATUS(raw) == 0; }

std::string ExitStatus::describe() const {
    if (WIFEXITED(raw)) return fmt::format("exit status: {}", WEXITSTATUS(raw));
    if (WIFSIGNALED(raw)) {
        const int sig = WTERMSIG(raw);
        // sigabbrev_np returns nullptr for a number with no abbreviation, which falls back to the
        // bare number.
        const char* abbrev = sigabbrev_np(sig);
        return abbrev != nullptr ? fmt::format("signal: {} (SIG{})", sig, abbrev) : fmt::format("signal: {}", sig);
    }
    // Any status that is neither an exit nor a signal death is shown raw.
    return fmt::format("wait status: {}", raw);
}

// pidfd_open returns -1 where the kernel lacks it. The object then works without a handle: waits
// fall back to polling and kill_now always returns false.
SidecarProcess::SidecarProcess(pid_t pid, int stdout_fd, int stderr_fd)
    : pid_(pid),
      pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))),
      stdout_fd_(stdout_fd),
      stderr_fd_(stderr_fd) {}

// Descriptors already handed out by take_stdout or take_stderr are -1 here, so they are left for
// their new owner to close.
SidecarProcess::~SidecarProcess() {
    if (pidfd_ >= 0) ::close(pidfd_);
    if (stdout_fd_ >= 0) ::close(stdout_fd_);
    if (stderr_fd_ >= 0) ::close(stderr_fd_);
}

// Locked so the answer agrees with a reap happening on another thread.
std::optional<pid_t> SidecarProcess::pid() {
    std::lock_guard lock(mutex_);
    if (status_) return std::nullopt;
    return pid_;
}

// The exchange makes the handover one-shot; a second call returns -1.
int SidecarProcess::take_stdout() {
    std::lock_guard lock(mutex_);
    return std::exchange(stdout_fd_, -1);
}

int SidecarProcess::take_stderr() {
    std::lock_guard lock(mutex_);
    return std::exchange(stderr_fd_, -1);
}

// Caller must hold mutex_. The cached status returns first, so waitpid is never called again on a
// pid already reaped. r == 0 happens only with WNOHANG and means the child still runs. EINTR
// retries, and any other errno is reported through error with an empty result.
std::optional<ExitStatus> SidecarProcess::reap_locked(bool block, std::string* error) {
    if (status_) return status_;
    for (;;) {
        int raw = 0;
        const pid_t r = ::waitpid(pid_, &raw, block ? 0 : WNOHANG);
        if (r == pid_) {
            status_ = ExitStatus{raw};
            return status_;
        }
        if (r == 0) return std::nullopt;
        if (errno == EINTR) continue;
        if (error != nullptr) *error = std::strerror(errno);
        return std::nullopt;
    }
}

std::optional<ExitStatus> SidecarProcess::try_wait() {
    std::lock_guard lock(mutex_);
    return reap_locked(false, nullptr);
}

// Holds mutex_ for the whole wait, so pid, try_wait and kill_and_wait block meanwhile, while
// kill_now does not. A first non-blocking reap returns at once for a child that already ended.
std::expected<std::optional<ExitStatus>, std::string> SidecarProcess::wait_for(std::chrono::milliseconds limit) {
    std::lock_guard lock(mutex_);
    std::string error;
    if (auto done = reap_locked(false, &error)) return done;
    if (!error.empty()) return std::unexpected(error);

    const auto deadline = std::chrono::steady_clock::now() + limit;
    if (pidfd_ >= 0) {
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{pidfd_, POLLIN, 0};
            // The deadline is fixed once, so a retry after EINTR waits only the remainder: with a
            // 3000 ms limit interrupted at 1200 ms, the next poll gets about 1800 ms. A negative
            // remainder is clamped to 0, so poll returns immediately.
            const int n = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return std::unexpected(std::string(std::strerror(errno)));
            // A timeout gives an empty optional, meaning still running, distinct from an error.
            if (n == 0) return std::optional<ExitStatus>{};
            break;
        }
        // The pidfd became readable only because the child exited, so this blocking reap returns
        // at once.
        auto done = reap_locked(true, &error);
        if (!done) return std::unexpected(error);
        return done;
    }
    // Kernels without process handles: short naps until the limit.
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto done = reap_locked(false, &error)) return done;
        if (!error.empty()) return std::unexpected(error);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A last check after the deadline catches an exit during the final 10 ms nap.
    if (auto done = reap_locked(false, &error)) return done;
    if (!error.empty()) return std::unexpected(error);
    return std::optional<ExitStatus>{};
}

// Sleeps on the pidfd without the mutex and locks only to reap. If a stop reaped the child
// meanwhile, reap_locked returns the cached status. The fallback also locks only per check,
// sleeping 50 ms unlocked between checks.
std::expected<ExitStatus, std::string> SidecarProcess::wait_exit() {
    std::string error;
    if (pidfd_ >= 0) {
        pollfd p{pidfd_, POLLIN, 0};
        while (::poll(&p, 1, -1) < 0) {
            if (errno != EINTR) return std::unexpected(std::string(std::strerror(errno)));
        }
        std::lock_guard lock(mutex_);
        if (auto done = reap_locked(true, &error)) return *done;
        return std::unexpected(error);
    }
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (auto done = reap_locked(false, &error)) return *done;
            if (!error.empty()) return std::unexpected(error);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// A cached status returns without signalling, since the pid may already belong to another process.
std::expected<ExitStatus, std::string> SidecarProcess::kill_and_wait() {
    std::lock_guard lock(mutex_);
    if (status_) return *status_;
    if (::kill(pid_, SIGKILL) != 0) {
        const int err = errno;
        // Already gone but not yet reaped is not a failure.
        if (err != ESRCH) return std::unexpected(std::string(std::strerror(err)));
    }
    std::string error;
    auto done = reap_locked(true, &error);
    if (!done) return std::unexpected(error);
    return *done;
}

namespace {

// Every sidecar this process started, for kill_started_sidecars; held only to add or to copy.
std::mutex g_started_mutex;
// Weak pointers, so the list never keeps a SidecarProcess alive; expired entries are pruned on
// each add.
std::vector<std::weak_ptr<SidecarProcess>> g_started;

void remember_started(const std::shared_ptr<SidecarProcess>& child) {
    std::lock_guard lock(g_started_mutex);
    std::erase_if(g_started, [](const auto& weak) { return weak.expired(); });
    g_started.push_back(child);
}

}  // namespace

// Live children are copied under the lock and signalled outside it. kill_now is used rather than
// kill_and_wait, because a stop's wait_for may hold the child's mutex; without a pidfd nothing is
// sent.
void kill_started_sidecars() {
    std::vector<std::shared_ptr<SidecarProcess>> alive;
    {
        std::lock_guard lock(g_started_mutex);
        for (const auto& weak : g_started) {
            if (auto child = weak.lock()) alive.push_back(std::move(child));
        }
    }
    for (const auto& child : alive) {
        child->mark_stopping();
        (void)child->kill_now();
    }
}

// Both pipes are O_CLOEXEC, so the parent's ends do not leak into any child. The descriptor dup2
// places on 1 or 2 does not carry that flag, so only those survive the exec. Standard input is
// inherited.
std::expected<std::shared_ptr<SidecarProcess>, SpawnError> spawn_sidecar(
    const fs::path& program, const std::vector<std::pair<std::string, std::string>>& extra_env) {
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    // Closes whichever of the four ends were opened; the -1 placeholders are skipped.
    auto fail = [&](int e) {
        for (int fd : {out[0], out[1], err[0], err[1]}) {
            if (fd >= 0) ::close(fd);
        }
        return std::unexpected(SpawnError{e, std::strerror(e)});
    };
    if (::pipe2(out, O_CLOEXEC) != 0) return fail(errno);
    if (::pipe2(err, O_CLOEXEC) != 0) return fail(errno);

    // Builds the child environment in a map: parent entries without '=' are skipped, a repeated
    // parent name keeps its first value, and extra_env overrides. For example, an inherited
    // QUORVANE_PANDOC_DIR=/a with extra {"QUORVANE_PANDOC_DIR", "/b"} passes /b. The result is
    // sorted by name.
    std::map<std::string, std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string_view entry(*e);
        const auto eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    for (const auto& [k, v] : extra_env) env[k] = v;
    std::vector<std::string> env_text;
    env_text.reserve(env.size());
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    // envp points into env_text, which must stay alive until posix_spawn returns; both live in
    // this scope.
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);

    std::string path = program.string();
    char* argv[] = {path.data(), nullptr};
    pid_t pid = -1;
    // posix_spawn returns its error number rather than setting errno, so rc goes to fail directly.
    const int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return fail(rc);
    ::close(out[1]);
    ::close(err[1]);
    // The parent's write ends were closed just above, so readers of out[0] and err[0] see end of
    // file once the child closes its copies.
    auto child = std::make_shared<SidecarProcess>(pid, out[0], err[0]);
    remember_started(child);
    return child;
}

// QUORVANE_PANDOC_DIR is passed only when override_dir has a value; otherwise the inherited
// environment is used unchanged.
std::expected<std::shared_ptr<SidecarProcess>, SpawnError> spawn_daemon(const fs::path& program) {
    std::vector<std::pair<std::string, std::string>> env;
    if (auto dir = override_dir()) env.emplace_back("QUORVANE_PANDOC_DIR", dir->string());
    return spawn_sidecar(program, env);
}

std::expected<std::shared_ptr<SidecarProcess>, std::string> spawn_kb_daemon(const fs::path& program) {
    auto child = spawn_sidecar(program);
    if (!child) return std::unexpected(fmt::format("启动 quorvane_kb 失败: {}", child.error().message));
    return std::move(*child);
}

// Any other errno, such as ENOMEM, counts as LaunchFailed and leaves the application running.
ServerStartError ServerStartError::from_launch_io(const SpawnError& error) {
    const bool missing = error.error == ENOENT || error.error == EACCES || error.error == EPERM;
    return {missing ? Variant::MissingBinary : Variant::LaunchFailed,
            fmt::format("启动 quorvane_server 失败: {}", error.message)};
}

// Any execute bit already set counts: 0744 is left alone, while 0644 becomes 0755. The 07777 mask
// keeps the setuid, setgid and sticky bits.
std::expected<void, std::string> ensure_executable(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(fmt::format("读取二进制权限失败: {}", std::strerror(errno)));
    if ((st.st_mode & 0111) != 0) return {};
    if (::chmod(path.c_str(), (st.st_mode & 07777) | 0111) != 0) {
        return std::unexpected(fmt::format("设置可执行权限失败: {}", std::strerror(errno)));
    }
    return {};
}

// A real sleep; a ProcessKiller may override it so a sweep runs without delay.
void ProcessKiller::pause(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

namespace {

// The kernel keeps a process name of at most 15 bytes, which is what "pkill -x" compares, so a
// longer name could never match.
constexpr std::size_t kProcessNameLength = 15;

// The file name of a program path; an executable replaced since it started shows as
// "<path> (deleted)".
std::string_view file_name_of(std::string_view path) {
    // 10 is the length of " (deleted)", so "/opt/bin/tool (deleted)" yields "tool".
    if (path.ends_with(" (deleted)")) path.remove_suffix(10);
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string read_small_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened, for example because the process has ended, yields an empty
    // string.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Whether process `pid` runs the executable `name`: the file it was started from, or the program
// its command line names first (a path may hold spaces, so the line is split at NUL only).
bool runs_program_named(const fs::path& proc, std::string_view name) {
    std::error_code ec;
    // The exe link can be unreadable for another user's process, so the first NUL-terminated word
    // of cmdline is the fallback. c_str stops at the first NUL, which is argv[0].
    const fs::path exe = fs::read_symlink(proc / "exe", ec);
    if (!ec && file_name_of(exe.native()) == name) return true;
    const std::string cmdline = read_small_file(proc / "cmdline");
    return !cmdline.empty() && file_name_of(std::string_view(cmdline.c_str())) == name;
}

// Signals every other process whose executable is `name`.
void signal_program(int sig, std::string_view name) {
    std::error_code ec;
    const pid_t self = ::getpid();
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string id = entry.path().filename().string();
        // Only all-digit entries are processes; names such as "self" are skipped.
        if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(id));
        // This process is never signalled, and kill errors are ignored.
        if (pid != self && runs_program_named(entry.path(), name)) (void)::kill(pid, sig);
    }
}

}  // namespace

// A name over 15 bytes goes through the /proc scan, which maps "-KILL" to SIGKILL and any other
// flag to SIGTERM. Otherwise pkill is launched and awaited, retrying EINTR; a failed launch is
// silently ignored.
void PkillKiller::kill_by_name(std::string_view signal_flag, std::string_view name) {
    if (name.size() > kProcessNameLength) {
        signal_program(signal_flag == "-KILL" ? SIGKILL : SIGTERM, name);
        return;
    }
    std::string prog = "pkill";
    std::string flag(signal_flag);
    std::string mode = "-x";
    std::string target(name);
    char* argv[] = {prog.data(), flag.data(), mode.data(), target.data(), nullptr};
    pid_t pid = -1;
    if (::posix_spawnp(&pid, "pkill", nullptr, nullptr, argv, environ) != 0) return;
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
}

// A function-local static, so every caller shares one instance.
ProcessKiller& system_killer() {
    static PkillKiller killer;
    return killer;
}

// Every name gets TERM before any gets KILL, leaving 500 ms between the rounds.
void kill_sidecar_by_name(SidecarKind kind, ProcessKiller& killer) {
    const std::string names[] = {suffixed_name(kind), std::string(executable_name(kind))};
    for (const auto& name : names) killer.kill_by_name("-TERM", name);
    killer.pause(std::chrono::milliseconds(500));
    for (const auto& name : names) killer.kill_by_name("-KILL", name);
}

// The signal goes through the pidfd, so it reaches only this process and never a reused id; it
// takes no lock.
bool SidecarProcess::kill_now() {
    return pidfd_ >= 0 && ::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0) == 0;
}

namespace {

// Format strings per sidecar kind. The limit_passed texts state 3 and 30 seconds, matching
// shutdown_server and shutdown_kb_server rather than the limit stop_sidecar is given.
struct StopTexts {
    const char* pid_too_large;
    const char* sigterm_failed;
    const char* not_success;
    const char* wait_failed;
    const char* limit_passed;
    const char* kill_failed;
};

const StopTexts& texts_of(SidecarKind kind) {
    static const StopTexts server{
        "daemon PID {} 超出 pid_t 范围，跳过 SIGTERM", "SIGTERM 发送失败 (pid={}): {}",
        "quorvane_server 以非零状态退出: {}",         "等待 quorvane_server 失败: {}",
        "quorvane_server 未在 3 秒内退出，强制终止",  "强制终止失败: {}"};
    static const StopTexts kb{
        "[kb] PID {} 超出 pid_t 范围，跳过 SIGTERM", "[kb] SIGTERM 发送失败 (pid={}): {}",
        "quorvane_kb 以非零状态退出: {}",            "等待 quorvane_kb 失败: {}",
        "quorvane_kb 未在 30 秒内退出，强制终止",    "强制终止 quorvane_kb 失败: {}"};
    // Any kind other than Server gets the kb texts.
    return kind == SidecarKind::Server ? server : kb;
}

}  // namespace

// The slot lock is held from start to finish, including the sweep and while_held, so no new child
// can be stored mid-stop. The name sweep runs even when the slot is empty, catching processes left
// by an earlier run.
void stop_sidecar(Guarded<std::shared_ptr<SidecarProcess>>& slot, SidecarKind kind, std::chrono::milliseconds limit,
                  ProcessKiller& killer, const LogLine& log, const std::function<void()>& while_held) {
    const StopTexts& t = texts_of(kind);
    auto held = slot.lock();
    if (std::shared_ptr<SidecarProcess> child = *held) {
        child->mark_stopping();
        // pid() is empty once reaped, so no SIGTERM is sent; wait_for then returns the cached
        // status.
        if (auto pid = child->pid()) {
            // pid_t is 32 bits here, so an id never exceeds INT_MAX; the check stays for wider ids.
            const auto id = static_cast<std::int64_t>(*pid);
            if (id > INT_MAX) {
                write_log(log, fmt::format(fmt::runtime(t.pid_too_large), id));
            } else if (::kill(*pid, SIGTERM) != 0) {
                write_log(log, fmt::format(fmt::runtime(t.sigterm_failed), id, std::strerror(errno)));
            }
        }
        // Three outcomes: a wait error is only logged, a timeout escalates to kill_and_wait, and
        // an ended child is logged only when it failed.
        auto waited = child->wait_for(limit);
        if (!waited) {
            write_log(log, fmt::format(fmt::runtime(t.wait_failed), waited.error()));
        } else if (!*waited) {
            write_log(log, t.limit_passed);
            auto killed = child->kill_and_wait();
            if (!killed) write_log(log, fmt::format(fmt::runtime(t.kill_failed), killed.error()));
        } else if (!(*waited)->success()) {
            write_log(log, fmt::format(fmt::runtime(t.not_success), (*waited)->describe()));
        }
        // Clears the slot's reference only; another holder, such as a thread in wait_exit, keeps
        // the object alive.
        held->reset();
    }
    kill_sidecar_by_name(kind, killer);
    if (while_held) while_held();
}

void shutdown_server(AppState& state, ProcessKiller& killer, const LogLine& log) {
    stop_sidecar(state.daemon_child, SidecarKind::Server, std::chrono::seconds(3), killer, log);
}

// Runs while_held under the kb_child lock, so kb_data is reset before any new kb child can be
// stored.
void shutdown_kb_server(AppState& state, ProcessKiller& killer, const LogLine& log) {
    stop_sidecar(state.kb_child, SidecarKind::Kb, std::chrono::seconds(30), killer, log,
                 [&state] { *state.kb_data.lock() = KbServerData{}; });
}

}  // namespace qv::app
