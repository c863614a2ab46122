// `get_settings` through the real dispatcher and command bodies while N calls wait on a daemon that
// takes every connection and never answers, against its median with nothing waiting, in the same
// run. For N = 0, 16, 64 and 1000 it prints the median and p99 and their ratios to the idle
// figures, the longest time one dispatch (the pool's submit, on the caller's thread) took, and the
// threads, descriptors and address space the process holds. The descriptor limit is the usual one
// of a desktop session (1,024). The address space of N = 1000 is measured again with 1 MiB stacks
// for the waiting threads.
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "commands/registry.hpp"
#include "config/capabilities.hpp"
#include "core/app_state.hpp"
#include "fixtures/closed_port.hpp"
#include "fixtures/process_figures.hpp"
#include "fixtures/test_paths.hpp"
#include "run/command_wiring.hpp"
#include "shell/dispatcher.hpp"

namespace {

using namespace std::chrono_literals;
using qv::shell::Json;
using qv::shell::WorkerPool;

constexpr int kRounds = 400;
constexpr rlim_t kDesktopFiles = 1024;
const qv::shell::CallerContext kMain{"main", "main", "quorvane://localhost/index.html", true};

struct Figures {
    double median_us = 0;
    double p99_us = 0;
};

class Bench {
  public:
    explicit Bench(WorkerPool::Limits limits) : limits_(limits), pool_(limits) {
        qv::app::install_app_commands(commands_, bodies_, state_);
    }

    // One call's time from dispatch to reply; nothing when it got no answer within 5 s.
    std::optional<double> once(const char* cmd) {
        auto done = std::make_shared<std::promise<void>>();
        auto answered = done->get_future();
        const auto start = std::chrono::steady_clock::now();
        dispatch(cmd, [done](Json) { done->set_value(); });
        if (answered.wait_for(5s) != std::future_status::ready) return std::nullopt;
        return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    }

    std::optional<Figures> measure() {
        std::vector<double> us;
        for (int i = 0; i < kRounds; ++i) {
            auto took = once("get_settings");
            if (!took) return std::nullopt;
            us.push_back(*took);
        }
        std::sort(us.begin(), us.end());
        return Figures{us[us.size() / 2], us[us.size() * 99 / 100]};
    }

    // Puts `n` daemon reads against a daemon that never answers; false when the pool did not fill
    // up to what it may run at once.
    bool hold(const qv::test::SilentListener& daemon, int n) {
        state_.server_data.with([&](qv::app::ServerData& d) {
            d.port = daemon.port();
            d.token = "tok";
        });
        for (int i = 0; i < n; ++i) dispatch("get_accounts", [](Json) {});
        const std::size_t running = std::min<std::size_t>(static_cast<std::size_t>(n), limits_.max_waiting_threads);
        for (int i = 0; i < 400; ++i) {
            if (pool_.figures().busy_waiting_threads >= running) return true;
            std::this_thread::sleep_for(25ms);
        }
        return false;
    }

    // The longest one dispatch took so far, in wall time and in the caller's CPU time, and how many
    // took over 1 ms; then forgets them.
    struct Dispatches {
        double longest_us = 0, longest_cpu_us = 0;
        bool longest_preempted = false;  // the scheduler took the thread off its processor during it
        int over_1ms = 0;
    };
    Dispatches dispatches() {
        return {std::exchange(longest_dispatch_us_, 0), std::exchange(longest_dispatch_cpu_us_, 0),
                std::exchange(longest_preempted_, false), std::exchange(over_1ms_, 0)};
    }
    WorkerPool::Figures pool() const { return pool_.figures(); }

    // After the daemon went: waits until every held and queued call has ended.
    bool drained() const {
        for (int i = 0; i < 1200; ++i) {
            const auto f = pool_.figures();
            if (f.busy_waiting_threads == 0 && f.queued_waiting == 0) return true;
            std::this_thread::sleep_for(25ms);
        }
        return false;
    }

  private:
    static long involuntary_switches() {
        rusage use{};
        ::getrusage(RUSAGE_THREAD, &use);
        return use.ru_nivcsw;
    }

    static double thread_cpu_us() {
        timespec t{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
    }

    template <class F>
    void dispatch(const char* cmd, F reply) {
        Json message{{"cmd", cmd}, {"args", Json::object()}};
        const double cpu = thread_cpu_us();
        const long switches = involuntary_switches();
        const auto start = std::chrono::steady_clock::now();
        dispatcher_.dispatch(message, kMain, std::move(reply));
        const double took = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
        if (took > longest_dispatch_us_) longest_preempted_ = involuntary_switches() != switches;
        longest_dispatch_us_ = std::max(longest_dispatch_us_, took);
        longest_dispatch_cpu_us_ = std::max(longest_dispatch_cpu_us_, thread_cpu_us() - cpu);
        if (took > 1000) ++over_1ms_;
    }

    const WorkerPool::Limits limits_;
    double longest_dispatch_us_ = 0;
    double longest_dispatch_cpu_us_ = 0;
    bool longest_preempted_ = false;
    int over_1ms_ = 0;
    qv::app::AppState state_;
    qv::app::CommandRegistry bodies_ = qv::app::make_command_registry();
    qv::shell::CommandRegistry commands_, plugins_;
    WorkerPool pool_;
    qv::shell::Dispatcher dispatcher_{qv::config::access_tables(), commands_, plugins_, pool_};
};

WorkerPool::Limits app_limits() { return WorkerPool::Limits{.core_threads = WorkerPool::default_core()}; }

}  // namespace

int main() {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = std::min(kDesktopFiles, files.rlim_max);
        (void)::setrlimit(RLIMIT_NOFILE, &files);
    }
    qv::test::TempDir home;
    ::setenv("HOME", home.path().c_str(), 1);
    const auto limits = app_limits();
    std::printf("pool: %zu core threads, at most %zu waiting threads of %zu KiB stack; descriptor limit %llu\n",
                limits.core_threads, limits.max_waiting_threads, limits.waiting_stack_bytes / 1024,
                static_cast<unsigned long long>(files.rlim_cur));
    {
        Bench bench(limits);
        for (int i = 0; i < 50; ++i) (void)bench.once("get_settings");  // warm-up
        const auto idle = bench.measure();
        if (!idle) {
            std::printf("get_settings got no answer while idle\n");
            return 1;
        }
        std::printf("idle: get_settings median %.1f us, p99 %.1f us (%d calls); threads %zu, descriptors %zu, "
                    "address space %zu MiB\n",
                    idle->median_us, idle->p99_us, kRounds, qv::test::process_threads(),
                    qv::test::open_descriptors(), qv::test::address_space_kib() / 1024);
        for (const int n : {0, 16, 64, 1000}) {
            // Each level has a daemon of its own; closing it ends its calls.
            qv::test::SilentListener daemon;
            (void)bench.dispatches();
            if (!bench.hold(daemon, n)) {
                std::printf("N=%d: the slow calls did not all start\n", n);
                continue;
            }
            const auto held = bench.pool();
            const std::size_t threads = qv::test::process_threads(), fds = qv::test::open_descriptors();
            const std::size_t vm_mib = qv::test::address_space_kib() / 1024;
            const auto got = bench.measure();
            const auto calls = bench.dispatches();
            if (!got) {
                std::printf("N=%d: get_settings got no answer within 5 s\n", n);
                continue;
            }
            std::printf("N=%4d waiting (%zu running, %zu queued): median %.1f us (%.2fx the idle median), p99 %.1f us "
                        "(%.2fx the idle p99); longest dispatch %.1f us%s (most CPU time of one: %.1f us), %d of %d over 1 ms; "
                        "threads %zu, descriptors %zu, address space %zu MiB\n",
                        n, held.busy_waiting_threads, held.queued_waiting, got->median_us,
                        got->median_us / idle->median_us, got->p99_us, got->p99_us / idle->p99_us, calls.longest_us,
                        calls.longest_preempted ? " preempted" : "", calls.longest_cpu_us, calls.over_1ms, n + kRounds, threads, fds, vm_mib);
            daemon.close();
            if (!bench.drained()) {
                std::printf("N=%d: the calls did not end after the daemon went\n", n);
                return 1;
            }
        }
    }
    {
        // The same thousand with 1 MiB stacks for the waiting threads: what smaller stacks would save.
        auto small_stack = limits;
        small_stack.waiting_stack_bytes = 1u << 20;
        Bench bench(small_stack);
        qv::test::SilentListener daemon;
        if (bench.hold(daemon, 1000)) {
            std::printf("N=1000 with %zu KiB stacks: address space %zu MiB, threads %zu\n",
                        small_stack.waiting_stack_bytes / 1024, qv::test::address_space_kib() / 1024,
                        qv::test::process_threads());
        }
        daemon.close();
    }
    return 0;
}
