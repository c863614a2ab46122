// `get_settings` (a quick call) and `kb_search` (a call to a healthy knowledge-base service, the
// real one) through the real dispatcher and command bodies while N calls wait on a daemon that
// takes every connection and never answers, against their medians with nothing waiting, in the same
// run. For N = 0, 16, 64 and 1000 it prints the medians and p99s and their ratios to the idle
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
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "commands/kb.hpp"
#include "commands/registry.hpp"
#include "config/capabilities.hpp"
#include "core/app_state.hpp"
#include "fixtures/closed_port.hpp"
#include "fixtures/kb_service.hpp"
#include "fixtures/process_figures.hpp"
#include "fixtures/test_paths.hpp"
#include "run/command_wiring.hpp"
#include "shell/dispatcher.hpp"
#include "shell/testing/recording_event_sink.hpp"
#include "util/task_threads.hpp"

namespace {

using namespace std::chrono_literals;
using qv::shell::Json;
using qv::shell::WorkerPool;

constexpr int kRounds = 400;
constexpr int kSearchRounds = 100;
constexpr rlim_t kDesktopFiles = 1024;
const qv::shell::CallerContext kMain{"main", "main", "quorvane://localhost/index.html", true};

struct Figures {
    double median_us = 0;
    double p99_us = 0;
};

class Bench {
  public:
    explicit Bench(WorkerPool::Limits limits) : limits_(limits), pool_(limits) {
        qv::app::install_kb_commands(bodies_, sink_, tasks_);
        qv::app::install_app_commands(commands_, bodies_, state_);
    }

    void use_kb(const qv::test::KbService& kb) {
        state_.kb_data.with([&](qv::app::KbServerData& d) {
            d.port = kb.port();
            d.token = kb.token();
        });
    }

    // One call's time from dispatch to an answer that is not an error; nothing when it got none
    // within 5 s (`failure` says why).
    std::optional<double> once(const char* cmd, const Json& args = Json::object()) {
        auto done = std::make_shared<std::promise<Json>>();
        auto answered = done->get_future();
        const auto start = std::chrono::steady_clock::now();
        dispatch(cmd, args, [done](Json reply) { done->set_value(std::move(reply)); });
        if (answered.wait_for(5s) != std::future_status::ready) {
            failure_ = "no answer within 5 s";
            return std::nullopt;
        }
        const Json reply = answered.get();
        if (!reply.value("ok", false)) {
            failure_ = reply.value("error", "an error");
            return std::nullopt;
        }
        return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    }
    const std::string& failure() const { return failure_; }

    std::optional<Figures> measure(const char* cmd = "get_settings", const Json& args = Json::object(),
                                   int rounds = kRounds) {
        std::vector<double> us;
        for (int i = 0; i < rounds; ++i) {
            auto took = once(cmd, args);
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
        for (int i = 0; i < n; ++i) dispatch("get_accounts", Json::object(), [](Json) {});
        const std::size_t running = std::min<std::size_t>(static_cast<std::size_t>(n), limits_.shares[0]);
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
    void dispatch(const char* cmd, const Json& args, F reply) {
        Json message{{"cmd", cmd}, {"args", args}};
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
    std::string failure_;
    double longest_dispatch_us_ = 0;
    double longest_dispatch_cpu_us_ = 0;
    bool longest_preempted_ = false;
    int over_1ms_ = 0;
    qv::app::AppState state_;
    qv::shell::testing::RecordingEventSink sink_;
    qv::TaskThreads tasks_;
    qv::app::CommandRegistry bodies_ = qv::app::make_command_registry();
    qv::shell::CommandRegistry commands_, plugins_;
    WorkerPool pool_;
    qv::shell::Dispatcher dispatcher_{qv::config::access_tables(), commands_, plugins_, pool_};
};

WorkerPool::Limits app_limits() { return WorkerPool::Limits{.core_threads = WorkerPool::default_core()}; }

// A knowledge base holding one embedded article, with the built-in mock embedder, so a search
// costs the service its real work and no provider's time. Its search arguments; nothing when the
// article never got done.
std::optional<Json> searchable_base(qv::test::KbService& kb) {
    kb.set_master_key();
    kb.data("POST", "/api/v1/config/llm", {{"provider", "mock"}, {"model", "m"}, {"embed_model", "e"}});
    const std::string id =
        kb.data("POST", "/api/v1/knowledge-bases", {{"name", "bench"}, {"description", ""}})["id"].get<std::string>();
    const std::string base = "/api/v1/knowledge-bases/" + id;
    const std::string article =
        kb.data("POST", base + "/articles", {{"title", "river"}, {"content", "河边的石头在光里。The river stone in the light."}})["id"]
            .get<std::string>();
    for (int i = 0; i < 200; ++i) {
        if (kb.data("GET", base + "/articles/" + article + "/status").value("status", "") == "done")
            return Json{{"kbId", id}, {"payload", {{"query", "river stone light"}, {"top_k", 5}}}};
        std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
}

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
        qv::test::KbService kb;
        const auto search = searchable_base(kb);
        if (!search) {
            std::printf("the knowledge base's article was never embedded\n");
            return 1;
        }
        Bench bench(limits);
        bench.use_kb(kb);
        for (int i = 0; i < 50; ++i) (void)bench.once("get_settings");  // warm-up
        for (int i = 0; i < 20; ++i) (void)bench.once("kb_search", *search);
        const auto idle = bench.measure();
        const auto idle_search = bench.measure("kb_search", *search, kSearchRounds);
        if (!idle || !idle_search) {
            std::printf("get_settings or kb_search failed while idle: %s\n", bench.failure().c_str());
            return 1;
        }
        std::printf("idle: get_settings median %.1f us, p99 %.1f us (%d calls); kb_search median %.1f us, p99 %.1f us "
                    "(%d calls); threads %zu, descriptors %zu, address space %zu MiB\n",
                    idle->median_us, idle->p99_us, kRounds, idle_search->median_us, idle_search->p99_us,
                    kSearchRounds, qv::test::process_threads(), qv::test::open_descriptors(),
                    qv::test::address_space_kib() / 1024);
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
            const auto searched = bench.measure("kb_search", *search, kSearchRounds);
            if (!got) {
                std::printf("N=%d: get_settings got no answer within 5 s\n", n);
                continue;
            }
            if (searched) {
                std::printf("N=%4d waiting: kb_search median %.1f us (%.2fx the idle median), p99 %.1f us (%.2fx the idle p99)\n",
                            n, searched->median_us, searched->median_us / idle_search->median_us, searched->p99_us,
                            searched->p99_us / idle_search->p99_us);
            } else {
                std::printf("N=%4d waiting: kb_search failed: %s\n", n, bench.failure().c_str());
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
