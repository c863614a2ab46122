// Start-up time and memory of the real application with its sidecars, under a virtual display:
// from the moment the program is started to the login page being drawn, and the resident memory of
// every process at idle after a sign-in. Run it as
//   xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- build/ci/bin/bench_app_startup [runs]
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/driver.hpp"
#include "e2e/process_tree.hpp"
#include "fixtures/test_paths.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string read_file(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Proportional set size in KiB: shared pages split between the processes that map them.
long pss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Pss:", 0) == 0) return std::stol(line.substr(4));
    }
    return 0;
}

// Waits for the login page's card to be on screen and gives the wall-clock time, in ms since the
// epoch, of the first frame drawn with it. Watching starts as soon as the page can run a script.
const char* const kLoginDrawn = R"JS(
const seen = () => document.body && document.body.innerText.includes('登录账号');
const already = seen();
const stamp = () => requestAnimationFrame(() => requestAnimationFrame(() =>
  done({at: performance.timeOrigin + performance.now(), already})));
if (already) stamp();
else {
  const watch = new MutationObserver(() => { if (seen()) { watch.disconnect(); stamp(); } });
  watch.observe(document.documentElement, {childList: true, subtree: true, characterData: true});
  setTimeout(() => done({timeout: true}), 30000);
}
)JS";

struct Memory {
    qv::e2e::ProcInfo process;
    long rss = 0;
    long pss = 0;
};

struct Run {
    double login_ms = -1;
    bool already = false;
    std::vector<Memory> memory;
};

Run one_run(bool sign_in) {
    qv::test::TempDir home, work;
    const fs::path wrapper = work.path() / "quorvane-bench";
    // The start time is taken by the shell just before it becomes the application.
    std::ofstream(wrapper) << "#!/bin/sh\n"
                              "date +%s%N > \"$QV_BENCH_STARTED\"\n"
                              "exec \"$QV_BENCH_APP\" \"$@\"\n";
    fs::permissions(wrapper, fs::perms::owner_all);
    const fs::path started = work.path() / "started";
    qv::e2e::Driver driver({.binary = wrapper,
                            .home = home.path(),
                            .env = {{"QV_BENCH_APP", (qv::test::bin_dir() / "quorvane").string()},
                                    {"QV_BENCH_STARTED", started.string()},
                                    {"QUORVANE_STANDIN_HOME", (work.path() / "standin").string()}},
                            .output = work.path() / "output.log"});
    Run run;
    if (!driver.ready() || !driver.switch_to_page("quorvane://localhost/")) {
        std::fprintf(stderr, "the driver did not reach the application\n%s", read_file(work.path() / "output.log").c_str());
        return run;
    }
    const json drawn = driver.script(kLoginDrawn);
    const std::string t0 = read_file(started);
    if (drawn.contains("at") && !t0.empty()) {
        run.login_ms = drawn["at"].get<double>() - std::stod(t0) / 1e6;
        run.already = drawn.value("already", false);
    }
    if (!sign_in) return run;

    const std::string input = driver.find("input[aria-label='验证码']");
    driver.type(input, "246810");
    driver.click(driver.find("form button[type='submit']"));
    if (!driver.wait_for_text("演示用户")) std::fprintf(stderr, "the sign-in did not reach the main frame\n");
    // Idle: the frame has loaded its data and the notification stream is connected.
    std::this_thread::sleep_for(std::chrono::seconds(10));
    for (const auto& p : qv::e2e::descendants(driver.pid())) {
        run.memory.push_back({p, qv::e2e::rss_kib(p.pid).value_or(0), pss_kib(p.pid)});
    }
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    if (std::getenv("DISPLAY") == nullptr) {
        std::fprintf(stderr, "needs a display: run under xvfb-run (and dbus-run-session)\n");
        return 2;
    }
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    std::printf("machine: %u cores\n", std::thread::hardware_concurrency());

    std::vector<double> times;
    Run last;
    for (int i = 0; i < runs; ++i) {
        last = one_run(i == runs - 1);
        if (last.login_ms < 0) {
            std::printf("run %d: no login page\n", i + 1);
            continue;
        }
        times.push_back(last.login_ms);
        std::printf("run %d: start to login page drawn %.0f ms%s\n", i + 1, last.login_ms,
                    last.already ? " (already drawn when first seen: an upper bound)" : "");
    }
    if (!times.empty()) {
        std::sort(times.begin(), times.end());
        std::printf("start to login page drawn: median %.0f ms, min %.0f ms, max %.0f ms over %zu runs\n",
                    times[times.size() / 2], times.front(), times.back(), times.size());
    }

    long rss_total = 0, pss_total = 0;
    std::printf("memory at idle after sign-in (KiB):\n");
    for (const auto& [p, rss, pss] : last.memory) {
        std::printf("  %-16s pid %-7d rss %7ld  pss %7ld\n", p.name.c_str(), p.pid, rss, pss);
        rss_total += rss;
        pss_total += pss;
    }
    std::printf("  total            rss %ld KiB (%.1f MiB), pss %ld KiB (%.1f MiB)\n", rss_total, rss_total / 1024.0,
                pss_total, pss_total / 1024.0);
    return times.empty() ? 1 : 0;
}
