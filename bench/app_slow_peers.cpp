// `get_settings` through the real dispatcher and command bodies while N calls wait on a daemon that
// takes every connection and never answers, against its median with nothing waiting, in the same
// run. Prints the median and p99 for N = 0, 16 and 64 and their ratios to the idle figures.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <vector>

#include "commands/registry.hpp"
#include "config/capabilities.hpp"
#include "core/app_state.hpp"
#include "fixtures/scripted_server.hpp"
#include "fixtures/test_paths.hpp"
#include "run/command_wiring.hpp"
#include "shell/dispatcher.hpp"

namespace {

using namespace std::chrono_literals;
using qv::shell::Json;

constexpr int kRounds = 400;
const qv::shell::CallerContext kMain{"main", "main", "quorvane://localhost/index.html", true};

struct Figures {
    double median_us = 0;
    double p99_us = 0;
};

class Bench {
  public:
    Bench() { qv::app::install_app_commands(commands_, bodies_, state_); }

    // One call's time from dispatch to reply; nothing when it got no answer within 5 s.
    std::optional<double> once(const char* cmd) {
        auto done = std::make_shared<std::promise<void>>();
        auto answered = done->get_future();
        const auto start = std::chrono::steady_clock::now();
        dispatcher_.dispatch(Json{{"cmd", cmd}, {"args", Json::object()}}, kMain,
                             [done](Json) { done->set_value(); });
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

    // Puts `n` daemon reads in flight against a daemon that never answers; false when fewer reached it.
    bool hold(qv::test::ScriptedServer& daemon, int n) {
        for (int i = 0; i < n; ++i) daemon.add(qv::test::Reply::stall_before_head());
        state_.server_data.with([&](qv::app::ServerData& d) {
            d.port = daemon.port();
            d.token = "tok";
        });
        for (int i = 0; i < n; ++i) {
            dispatcher_.dispatch(Json{{"cmd", "get_accounts"}, {"args", Json::object()}}, kMain, [](Json) {});
        }
        return n == 0 || daemon.wait_request(static_cast<std::size_t>(n - 1), 10s).has_value();
    }

  private:
    qv::app::AppState state_;
    qv::app::CommandRegistry bodies_ = qv::app::make_command_registry();
    qv::shell::CommandRegistry commands_, plugins_;
    qv::shell::WorkerPool pool_{qv::shell::WorkerPool::default_core()};
    qv::shell::Dispatcher dispatcher_{qv::config::access_tables(), commands_, plugins_, pool_};
};

}  // namespace

int main() {
    qv::test::TempDir home;
    ::setenv("HOME", home.path().c_str(), 1);
    Bench bench;
    for (int i = 0; i < 50; ++i) (void)bench.once("get_settings");  // warm-up
    const auto idle = bench.measure();
    if (!idle) {
        std::printf("get_settings got no answer while idle\n");
        return 1;
    }
    std::printf("idle: get_settings median %.1f us, p99 %.1f us (%d calls)\n", idle->median_us, idle->p99_us,
                kRounds);
    for (const int n : {0, 16, 64}) {
        // Each level has a daemon of its own; its stalled calls end when it goes.
        qv::test::ScriptedServer daemon;
        if (!bench.hold(daemon, n)) {
            std::printf("N=%d: the slow calls did not all reach the daemon\n", n);
            continue;
        }
        const auto got = bench.measure();
        if (!got) {
            std::printf("N=%d: get_settings got no answer within 5 s\n", n);
            continue;
        }
        std::printf("N=%2d waiting: median %.1f us (%.2fx the idle median), p99 %.1f us (%.2fx the idle p99)\n", n,
                    got->median_us, got->median_us / idle->median_us, got->p99_us, got->p99_us / idle->p99_us);
    }
    return 0;
}
