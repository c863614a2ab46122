/*
 * Tests process handling for the two sidecars: setting execute bits, the by-name sweep, stopping a
 * running child with SIGTERM and then SIGKILL, the emergency kill_started_sidecars, classifying
 * spawn errors and the environment a daemon receives. Stops go through shutdown_server or
 * shutdown_kb_server, which signal and reap the child held in its AppState slot, empty the slot,
 * log how the child ended and run the by-name sweep through a ProcessKiller. RecordingKiller
 * captures that sweep as text so that no real process is touched, except in the test that runs
 * PkillKiller on copies of sleep. The children are small shell scripts written by script().
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/app_state.hpp"
#include "fixtures/child_process.hpp"
#include "fixtures/test_paths.hpp"
#include "server/process.hpp"

namespace fs = std::filesystem;
using qv::app::SidecarKind;

namespace {

using namespace std::chrono_literals;

// Records the by-name sweep instead of signalling anything.
class RecordingKiller : public qv::app::ProcessKiller {
  public:
    // Each call is recorded as the flag and the name joined by a space, matching the expected
    // strings below.
    void kill_by_name(std::string_view flag, std::string_view name) override {
        calls.push_back(std::string(flag) + " " + std::string(name));
    }
    void pause(std::chrono::milliseconds d) override { calls.push_back("pause " + std::to_string(d.count())); }
    std::vector<std::string> calls;
};

// Writes a shell script with mode 0755 so it can be spawned directly; an existing file of the same
// name is overwritten.
fs::path script(const qv::test::TempDir& dir, const std::string& name, const std::string& body) {
    const fs::path p = dir.path() / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms(0755));
    return p;
}

// Keeps the permission, setuid, setgid and sticky bits; a failed stat leaves the zeroed struct and
// yields 0.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

struct Logged {
    std::vector<std::string> lines;
    qv::app::LogLine sink() {
        return [this](const std::string& l) { lines.push_back(l); };
    }
};

TEST(SidecarProcess, EnsureExecutableAddsBitsOnlyWhenNoneSet) {
    qv::test::TempDir dir;
    // Execute bits for owner, group and others are all added, but only when none is set (0644
    // gives 0755, 0600 gives 0711); any existing execute bit, as in 0744, leaves the mode
    // untouched.
    const std::pair<mode_t, mode_t> cases[] = {{0644, 0755}, {0600, 0711}, {0700, 0700}, {0744, 0744}};
    for (auto [before, after] : cases) {
        const fs::path p = dir.path() / ("f" + std::to_string(before));
        std::ofstream(p) << "x";
        ::chmod(p.c_str(), before);
        ASSERT_TRUE(qv::app::ensure_executable(p));
        EXPECT_EQ(mode_of(p), after) << std::oct << before;
    }
    // A directory is accepted unchanged, while a missing path fails with the strerror text after a
    // fixed prefix.
    EXPECT_TRUE(qv::app::ensure_executable(dir.path()));
    auto missing = qv::app::ensure_executable(dir.path() / "absent");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), std::string("读取二进制权限失败: ") + std::strerror(ENOENT));
}

TEST(SidecarProcess, SweepByNameOrder) {
    RecordingKiller killer;
    qv::app::kill_daemon_by_name(killer);
    qv::app::kill_kb_daemon_by_name(killer);
    // For each sidecar: SIGTERM to the suffixed name, then the plain name, a 500 ms pause, then
    // SIGKILL in the same order, five calls in all.
    const std::vector<std::string> expected = {
        "-TERM quorvane_server-x86_64-unknown-linux-gnu", "-TERM quorvane_server", "pause 500",
        "-KILL quorvane_server-x86_64-unknown-linux-gnu", "-KILL quorvane_server",
        "-TERM quorvane_kb-x86_64-unknown-linux-gnu",     "-TERM quorvane_kb",     "pause 500",
        "-KILL quorvane_kb-x86_64-unknown-linux-gnu",     "-KILL quorvane_kb",
    };
    EXPECT_EQ(killer.calls, expected);
}

TEST(SidecarProcess, EmptySlotStillSweepsAndEmptiesKbRecord) {
    qv::app::AppState state;
    // The record is filled so that its reset after the stop can be observed.
    state.kb_data.with([](auto& d) {
        d.token = "t";
        d.port = 1234;
        d.master_key_injected = true;
    });
    RecordingKiller killer;
    Logged log;
    qv::app::shutdown_kb_server(state, killer, log.sink());
    // With no child in the slot, the sweep still runs in full and nothing is logged.
    EXPECT_EQ(killer.calls.size(), 5u);
    EXPECT_EQ(state.kb_data.copy(), qv::app::KbServerData{});
    EXPECT_TRUE(log.lines.empty());
}

TEST(SidecarProcess, StopReportsHowTheChildEnded) {
    qv::test::TempDir dir;
    struct Case {
        const char* body;
        std::vector<std::string> lines;
    };
    // A clean exit on SIGTERM logs nothing, and any other end logs one line with the exit status
    // or the signal. In the last case exec replaces the shell with sleep, which dies from
    // SIGTERM's default action.
    const Case cases[] = {
        {"trap 'exit 0' TERM\nwhile :; do sleep 0.05; done", {}},
        {"trap 'exit 4' TERM\nwhile :; do sleep 0.05; done", {"quorvane_server 以非零状态退出: exit status: 4"}},
        {"exec sleep 30", {"quorvane_server 以非零状态退出: signal: 15 (SIGTERM)"}},
    };
    for (const auto& c : cases) {
        qv::app::AppState state;
        auto child = qv::app::spawn_daemon(script(dir, "s", c.body));
        ASSERT_TRUE(child);
        // The pid is read before the stop, since afterwards the process object reports none.
        const pid_t pid = *(*child)->pid();
        *state.daemon_child.lock() = *child;
        std::this_thread::sleep_for(200ms);  // let the shell set its trap
        RecordingKiller killer;
        Logged log;
        qv::app::shutdown_server(state, killer, log.sink());
        EXPECT_EQ(log.lines, c.lines) << c.body;
        EXPECT_EQ(*state.daemon_child.lock(), nullptr);
        EXPECT_EQ(killer.calls.size(), 5u);
        EXPECT_FALSE((*child)->pid());  // reaped: the id is forgotten
        // Signal 0 only tests whether the process exists, and a zombie would still pass, so
        // failure shows the child is gone and reaped.
        EXPECT_NE(::kill(pid, 0), 0);
    }
}

// Whether the process has started `program` (a child runs the test's own program until then).
bool runs_program(pid_t pid, const fs::path& program) {
    // The exe link changes only once exec completes, so it is polled for up to 10 seconds; the
    // function returns false if exec never lands.
    const auto end = std::chrono::steady_clock::now() + 10s;
    const fs::path exe = fs::path("/proc") / std::to_string(pid) / "exe";
    while (std::chrono::steady_clock::now() < end) {
        std::error_code ec;
        if (fs::read_symlink(exe, ec) == program) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// The real sweep, on copies of a sleeping program: a name longer than the kernel's 15-byte process
// name must still be found, also in a folder whose path holds a space, and only the program of
// exactly that name.
TEST(SidecarProcess, SweepByNameReachesShortAndLongNamesExactly) {
    qv::test::TempDir dir;
    // The test process id keeps names unique when suites run side by side.
    const std::string tag = std::to_string(::getpid());
    const std::string names[] = {"qvs" + tag, "qvsweep-" + tag + "-x86_64-unknown-linux-gnu"};
    for (const fs::path& folder : {dir.path(), dir.path() / "a b"}) {
        for (const auto& name : names) {
            SCOPED_TRACE(folder / name);
            fs::create_directories(folder);
            fs::copy_file("/bin/sleep", folder / name, fs::copy_options::overwrite_existing);
            // The bystander's name extends the target's by one character, so any prefix match
            // would also hit it.
            fs::copy_file("/bin/sleep", folder / (name + "x"), fs::copy_options::overwrite_existing);
            qv::test::ChildProcess target(folder / name, {"60"});
            qv::test::ChildProcess bystander(folder / (name + "x"), {"60"});
            for (const auto* p : {&target, &bystander}) {
                // Both copies must have exec'd before the sweep, or their process names would
                // still be the test program's.
                ASSERT_TRUE(runs_program(p->pid(), folder / (p == &target ? name : name + "x")));
            }
            qv::app::PkillKiller{}.kill_by_name("-TERM", name);
            // wait reports a death by signal as the negated signal number.
            EXPECT_EQ(target.wait(10s), -SIGTERM);
            EXPECT_EQ(bystander.wait(200ms), std::nullopt) << "a longer name is another program";
        }
    }
}

TEST(SidecarProcess, ChildIgnoringTermIsKilledAfterTheLimit) {
    qv::test::TempDir dir;
    qv::app::AppState state;
    // An empty trap makes the shell ignore SIGTERM, which forces the 3-second limit and then
    // SIGKILL.
    auto child = qv::app::spawn_daemon(script(dir, "stubborn", "trap '' TERM\nwhile :; do sleep 0.05; done"));
    ASSERT_TRUE(child);
    *state.daemon_child.lock() = *child;
    std::this_thread::sleep_for(200ms);
    RecordingKiller killer;
    Logged log;
    qv::app::shutdown_server(state, killer, log.sink());
    ASSERT_EQ(log.lines, std::vector<std::string>{"quorvane_server 未在 3 秒内退出，强制终止"});
    // try_wait still reports the status after shutdown reaped the child, so the forced kill can be
    // checked.
    auto status = (*child)->try_wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->describe(), "signal: 9 (SIGKILL)");
    EXPECT_EQ(*state.daemon_child.lock(), nullptr);
}

// A process that ends at once kills the sidecar its stop is still waiting for, lock or no lock.
TEST(SidecarProcess, KillStartedSidecarsReachesAChildWhoseStopIsWaiting) {
    qv::test::TempDir dir;
    qv::app::AppState state;
    const fs::path termed = dir.path() / "termed";
    // The script touches one marker at start and another on SIGTERM without exiting, so the test
    // can tell when the trap is set and when the stop has signalled it.
    auto child = qv::app::spawn_kb_daemon(
        script(dir, "stubborn", "trap 'touch " + termed.string() + "' TERM\ntouch " + termed.string() +
                                    ".ready\nwhile :; do sleep 0.05; done"));
    ASSERT_TRUE(child);
    *state.kb_child.lock() = *child;
    while (!fs::exists(termed.string() + ".ready")) std::this_thread::sleep_for(10ms);
    RecordingKiller killer;
    Logged log;
    // The stop runs on another thread and stays blocked, because the trap only touches a file and
    // the loop goes on.
    std::thread stopping([&] { qv::app::shutdown_kb_server(state, killer, log.sink()); });
    // The child has had its SIGTERM: the stop now waits, holding the slot.
    while (!fs::exists(termed)) std::this_thread::sleep_for(10ms);
    // This must reach the child while the stopping thread still holds it, ending that wait early
    // with SIGKILL.
    qv::app::kill_started_sidecars();
    stopping.join();
    EXPECT_EQ(log.lines, std::vector<std::string>{"quorvane_kb 以非零状态退出: signal: 9 (SIGKILL)"});
    // A process object with no pid sends no signal and reports false.
    EXPECT_FALSE(qv::app::SidecarProcess(-1, -1, -1).kill_now()) << "no process, no signal";
}

TEST(SidecarProcess, AlreadyReapedChildGetsNoSignal) {
    qv::test::TempDir dir;
    qv::app::AppState state;
    auto child = qv::app::spawn_sidecar(script(dir, "quick", "exit 3"));
    ASSERT_TRUE(child);
    // The wait itself and the child's end within 5 s must both hold; the child is reaped before it
    // goes into the slot.
    auto ended = (*child)->wait_for(5s);
    ASSERT_TRUE(ended && *ended);
    *state.kb_child.lock() = *child;
    RecordingKiller killer;
    Logged log;
    qv::app::shutdown_kb_server(state, killer, log.sink());
    // The status saved by the earlier reap is what gets reported.
    EXPECT_EQ(log.lines, std::vector<std::string>{"quorvane_kb 以非零状态退出: exit status: 3"});
}

TEST(SidecarProcess, SpawnFailuresAreClassified) {
    qv::test::TempDir dir;
    auto missing = qv::app::spawn_daemon(dir.path() / "absent");
    ASSERT_FALSE(missing);
    // from_launch_io sorts the spawn error into a variant: a missing file is MissingBinary and
    // displays with the sidecar name and the strerror text.
    auto e1 = qv::app::ServerStartError::from_launch_io(missing.error());
    EXPECT_EQ(e1.variant, qv::app::ServerStartError::Variant::MissingBinary);
    EXPECT_EQ(e1.display(), std::string("启动 quorvane_server 失败: ") + std::strerror(ENOENT));

    const fs::path garbage = dir.path() / "garbage";
    // An executable file whose contents are not a runnable program fails at launch and is classed
    // as LaunchFailed, not as missing.
    std::ofstream(garbage) << std::string("\x7f\x01\x02\x03 not a program", 20);
    fs::permissions(garbage, fs::perms(0755));
    auto bad = qv::app::spawn_daemon(garbage);
    ASSERT_FALSE(bad);
    EXPECT_EQ(qv::app::ServerStartError::from_launch_io(bad.error()).variant,
              qv::app::ServerStartError::Variant::LaunchFailed);

    auto kb = qv::app::spawn_kb_daemon(dir.path() / "absent");
    ASSERT_FALSE(kb);
    // The kb spawn names its own sidecar in the same message shape.
    EXPECT_TRUE(kb.error().starts_with("启动 quorvane_kb 失败: "));
}

TEST(SidecarProcess, DaemonSeesConverterFolder) {
    qv::test::TempDir dir;
    ::setenv("HOME", dir.path().c_str(), 1);  // each test runs in its own process
    // The script prints the variable the daemon receives, which is expected to be the override
    // folder under HOME.
    auto child = qv::app::spawn_daemon(script(dir, "env", "printf '%s\\n' \"$QUORVANE_PANDOC_DIR\""));
    ASSERT_TRUE(child);
    const int fd = (*child)->take_stdout();
    std::string out;
    char buf[256];
    // Reads until end of output; the pipe closes when the script exits.
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    (*child)->wait_for(5s);
    EXPECT_EQ(out, (dir.path() / ".Quorvane" / "bin").string() + "\n");
}

}  // namespace
