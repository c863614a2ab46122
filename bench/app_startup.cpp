// Start-up time and memory of the real application with its sidecars, under a virtual display:
// from the moment the program is started to the login page being drawn, and the resident memory of
// every process at idle after a sign-in. Each run also starts a bare WebKitGTK window with a static
// page (bench_webkit_baseline) and measures it the same way, so the figures come with their floor
// on the same machine at the same time. Run it as
//   xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- build/ci/bin/bench_app_startup [runs]
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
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

// Waits for the login page's card to be visible and gives the wall-clock time, in ms since the
// epoch, of the first frame drawn with it, and of the first frame after the splash has gone. The
// text counts once it is rendered visible (innerText skips hidden content). Watching starts as
// soon as the page can run a script.
const char* const kLoginDrawn = R"JS(
const seen = () => document.body && document.body.innerText.includes('登录账号');
const splash = () => document.querySelector("[role='status'][aria-label='Quorvane']");
const frame = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() =>
  resolve(performance.timeOrigin + performance.now()))));
const until = (ok) => new Promise((resolve) => {
  if (ok()) return resolve(true);
  const watch = new MutationObserver(() => { if (ok()) { watch.disconnect(); resolve(false); } });
  watch.observe(document.documentElement, {childList: true, subtree: true, characterData: true, attributes: true});
});
setTimeout(() => done({timeout: true}), 30000);
const now = () => performance.timeOrigin + performance.now();
run(async () => {
  const already = seen();
  const splashSeen = splash() ? now() : null;
  const inDocument = await until(() => document.body && document.body.textContent.includes('登录账号')) ? null : now();
  const leaving = await until(() => !splash() || getComputedStyle(splash()).pointerEvents === 'none') ? null : now();
  await until(seen);
  const at = await frame();
  await until(() => seen() && !splash());
  return {at, already, shown: await frame(), inDocument, splashSeen, leaving};
});
)JS";

// Where the time before the login page went, from the page's own clock: when the page was asked
// for, when its document had loaded, and when each file it fetched arrived.
const char* const kPageTimeline = R"JS(
const nav = performance.getEntriesByType('navigation')[0];
done({origin: performance.timeOrigin,
      requested: nav ? nav.fetchStart : null,
      loaded: nav ? nav.domContentLoadedEventEnd : null,
      files: performance.getEntries().filter(r => r.entryType !== 'navigation')
                 .map(r => [r.entryType + ' ' + r.name.replace(/^.*\//, ''), r.startTime, r.startTime + r.duration])});
)JS";

struct Memory {
    qv::e2e::ProcInfo process;
    long rss = 0;
    long pss = 0;
    std::vector<std::pair<std::string, long>> largest;  // mappings by PSS, for the web process
};

// PSS per mapping name (anonymous memory under one name, files by their base name), largest first.
std::vector<std::pair<std::string, long>> largest_mappings(pid_t pid, std::size_t count) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    std::map<std::string, long> by_name;
    std::string current;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 16) {
            std::istringstream fields(line);
            std::string range, perms, offset, dev, inode, name;
            fields >> range >> perms >> offset >> dev >> inode;
            std::getline(fields, name);
            name.erase(0, name.find_first_not_of(' '));
            if (name.empty()) name = "[anonymous]";
            else if (name.front() == '/') name = name.substr(name.rfind('/') + 1);
            current = name;
        } else if (line.rfind("Pss:", 0) == 0) {
            by_name[current] += std::stol(line.substr(4));
        }
    }
    std::vector<std::pair<std::string, long>> out(by_name.begin(), by_name.end());
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    if (out.size() > count) out.resize(count);
    return out;
}

struct Run {
    double login_ms = -1;
    double shown_ms = -1;
    bool already = false;
    std::vector<Memory> memory;
    std::vector<std::string> timeline;
};

// Idle: the page has loaded its data and any stream is connected.
constexpr auto kIdle = std::chrono::seconds(10);

std::vector<Memory> memory_below(pid_t root, bool with_root) {
    std::vector<Memory> out;
    auto procs = qv::e2e::descendants(root);
    if (with_root) {
        if (auto self = qv::e2e::proc_info(root)) procs.insert(procs.begin(), *self);
    }
    for (const auto& p : procs) {
        out.push_back({p, qv::e2e::rss_kib(p.pid).value_or(0), pss_kib(p.pid), {}});
        if (p.name.rfind("WebKitWebProces", 0) == 0) out.back().largest = largest_mappings(p.pid, 8);
    }
    return out;
}

// The start time is taken by the shell just before it becomes the program, for both programs alike.
// QV_BENCH_ENV ("NAME=value ...") reaches the application only (the baseline gets an environment
// of its own), to try a setting against the unchanged baseline under the same load.
fs::path write_wrapper(const fs::path& dir) {
    const fs::path wrapper = dir / "bench-start";
    std::ofstream(wrapper) << "#!/bin/sh\n"
                              "date +%s%N > \"$QV_BENCH_STARTED\"\n"
                              "[ -n \"$QV_BENCH_ENV\" ] && export $QV_BENCH_ENV\n"
                              "exec \"$QV_BENCH_APP\" \"$@\"\n";
    fs::permissions(wrapper, fs::perms::owner_all);
    return wrapper;
}

double started_ms(const fs::path& file) {
    const std::string t0 = read_file(file);
    return t0.empty() ? -1 : std::stod(t0) / 1e6;
}

Run baseline_run(bool measure_memory) {
    qv::test::TempDir home, work;
    const fs::path wrapper = write_wrapper(work.path());
    const fs::path started = work.path() / "started", frame = work.path() / "frame";
    const std::string program = (qv::test::bin_dir() / "bench_webkit_baseline").string();
    const std::string h = home.path().string();
    std::vector<std::string> env = {"QV_BENCH_APP=" + program, "QV_BENCH_STARTED=" + started.string(),
                                    "HOME=" + h, "XDG_CONFIG_HOME=" + h + "/.config",
                                    "XDG_DATA_HOME=" + h + "/.local/share", "XDG_CACHE_HOME=" + h + "/.cache"};
    for (const char* keep : {"DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "PATH", "XDG_RUNTIME_DIR"}) {
        if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
    }
    std::vector<char*> envp, argv;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string wrapper_s = wrapper.string(), frame_s = frame.string();
    argv = {wrapper_s.data(), frame_s.data(), nullptr};

    Run run;
    pid_t pid = 0;
    if (posix_spawn(&pid, wrapper_s.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) {
        std::fprintf(stderr, "could not start the baseline\n");
        return run;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (read_file(frame).empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const std::string at = read_file(frame);
    const double t0 = started_ms(started);
    if (!at.empty() && t0 > 0) run.login_ms = std::stod(at) - t0;
    if (measure_memory && run.login_ms >= 0) {
        std::this_thread::sleep_for(kIdle);
        run.memory = memory_below(pid, true);
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    // The web processes end with their parent; as the subreaper, collect them here.
    for (int i = 0; i < 200 && !qv::e2e::descendants(getpid()).empty(); ++i) {
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    return run;
}

// QV_BENCH_APPLICATION names another build of the application, to compare two builds under the
// same load; it must sit beside the sidecars, as the build's own does.
std::string application() {
    const char* other = std::getenv("QV_BENCH_APPLICATION");
    return other != nullptr && *other != 0 ? std::string(other) : (qv::test::bin_dir() / "quorvane").string();
}

Run one_run(bool sign_in) {
    qv::test::TempDir home, work;
    const fs::path wrapper = write_wrapper(work.path());
    const fs::path started = work.path() / "started";
    qv::e2e::Driver driver({.binary = wrapper,
                            .home = home.path(),
                            .env = {{"QV_BENCH_APP", application()},
                                    {"QV_BENCH_STARTED", started.string()},
                                    {"QUORVANE_STANDIN_HOME", (work.path() / "standin").string()}},
                            .output = work.path() / "output.log"});
    Run run;
    if (!driver.ready() || !driver.switch_to_page("quorvane://localhost/")) {
        std::fprintf(stderr, "the driver did not reach the application\n%s", read_file(work.path() / "output.log").c_str());
        return run;
    }
    const json drawn = driver.script(kLoginDrawn);
    const double t0 = started_ms(started);
    if (drawn.contains("at") && t0 > 0) {
        run.login_ms = drawn["at"].get<double>() - t0;
        run.already = drawn.value("already", false);
        if (drawn.contains("shown")) run.shown_ms = drawn["shown"].get<double>() - t0;
        char line[160];
        if (drawn["splashSeen"].is_number()) {
            std::snprintf(line, sizeof line, "splash on screen by %.0f ms (when first looked at)", drawn["splashSeen"].get<double>() - t0);
            run.timeline.emplace_back(line);
        }
        if (drawn["leaving"].is_number()) {
            std::snprintf(line, sizeof line, "splash began to leave at %.0f ms", drawn["leaving"].get<double>() - t0);
            run.timeline.emplace_back(line);
        }
        if (drawn["inDocument"].is_number()) {
            std::snprintf(line, sizeof line, "login page in the document at %.0f ms, drawn visible at %.0f ms",
                          drawn["inDocument"].get<double>() - t0, run.login_ms);
            run.timeline.emplace_back(line);
        }
        const json t = driver.script(kPageTimeline);
        if (t.contains("origin")) {
            const double origin = t["origin"].get<double>() - t0;
            char line[256];
            std::snprintf(line, sizeof line, "page created at %.0f ms", origin);
            run.timeline.emplace_back(line);
            if (t["requested"].is_number()) {
                std::snprintf(line, sizeof line, "page requested at %.0f ms, document loaded at %.0f ms",
                              origin + t["requested"].get<double>(), origin + t["loaded"].get<double>());
                run.timeline.emplace_back(line);
            }
            for (const auto& f : t["files"]) {
                std::snprintf(line, sizeof line, "  %-40s %6.0f - %6.0f ms", f[0].get<std::string>().c_str(),
                              origin + f[1].get<double>(), origin + f[2].get<double>());
                run.timeline.emplace_back(line);
            }
        }
    }
    if (!sign_in) return run;

    const std::string input = driver.find("input[aria-label='验证码']");
    driver.type(input, "246810");
    driver.click(driver.find("form button[type='submit']"));
    if (!driver.wait_for_text("演示用户")) std::fprintf(stderr, "the sign-in did not reach the main frame\n");
    std::this_thread::sleep_for(kIdle);
    run.memory = memory_below(driver.pid(), false);
    return run;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void print_times(const char* what, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::printf("%s: median %.0f ms, min %.0f ms, max %.0f ms over %zu runs\n", what, median(v), v.front(), v.back(),
                v.size());
}

long print_memory(const char* what, const std::vector<Memory>& memory) {
    long rss_total = 0, pss_total = 0;
    std::printf("%s, memory at idle (KiB):\n", what);
    for (const auto& [p, rss, pss, largest] : memory) {
        std::printf("  %-16s pid %-7d rss %7ld  pss %7ld\n", p.name.c_str(), p.pid, rss, pss);
        for (const auto& [name, kib] : largest) std::printf("      %-40s pss %7ld\n", name.c_str(), kib);
        rss_total += rss;
        pss_total += pss;
    }
    std::printf("  total            rss %ld KiB (%.1f MiB), pss %ld KiB (%.1f MiB)\n", rss_total, rss_total / 1024.0,
                pss_total, pss_total / 1024.0);
    return pss_total;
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

    // The session's first toolkit program also starts the accessibility bus; that run is not counted.
    (void)baseline_run(false);
    // Alternated, so a busy spell of the machine falls on both programs alike.
    std::vector<double> times, shown, floors;
    Run last, last_floor;
    for (int i = 0; i < runs; ++i) {
        const bool final_run = i == runs - 1;
        last_floor = baseline_run(final_run);
        if (last_floor.login_ms >= 0) {
            floors.push_back(last_floor.login_ms);
            std::printf("run %d: baseline start to first frame %.0f ms\n", i + 1, last_floor.login_ms);
        } else {
            std::printf("run %d: the baseline drew no frame\n", i + 1);
        }
        last = one_run(final_run);
        if (last.login_ms < 0) {
            std::printf("run %d: no login page\n", i + 1);
            continue;
        }
        times.push_back(last.login_ms);
        std::printf("run %d: start to login page drawn %.0f ms%s\n", i + 1, last.login_ms,
                    last.already ? " (already drawn when first seen: an upper bound)" : "");
        if (last.shown_ms >= 0) {
            shown.push_back(last.shown_ms);
            std::printf("run %d: start to splash gone %.0f ms\n", i + 1, last.shown_ms);
        }
    }
    if (!last.timeline.empty()) std::printf("last run, from the program's start:\n");
    for (const auto& line : last.timeline) std::printf("  %s\n", line.c_str());
    if (!floors.empty()) print_times("baseline start to first frame", floors);
    if (!times.empty()) print_times("start to login page drawn", times);
    if (!shown.empty()) print_times("start to splash gone, login page alone on screen", shown);

    const long app_pss = print_memory("application after sign-in, sidecars included", last.memory);
    const long floor_pss = print_memory("baseline", last_floor.memory);
    if (!times.empty() && !floors.empty()) {
        const double app = median(times), floor = median(floors);
        // The splash stays at least 400 ms and fades for 200 ms; 200 ms more is the allowance.
        std::printf("start-up ratio %.2f (application %.0f ms, baseline %.0f ms); over baseline + 600 ms: %+.0f ms "
                    "(allowance 200 ms)\n",
                    app / floor, app, floor, app - floor - 600);
        if (!shown.empty()) {
            const double alone = median(shown);
            std::printf("splash-gone ratio %.2f (application %.0f ms); over baseline + 600 ms: %+.0f ms\n", alone / floor,
                        alone, alone - floor - 600);
        }
    }
    if (app_pss > 0 && floor_pss > 0) {
        std::printf("idle memory ratio (pss) %.2f (target 1.20 or less)\n",
                    static_cast<double>(app_pss) / static_cast<double>(floor_pss));
    }
    return times.empty() || floors.empty() ? 1 : 0;
}
