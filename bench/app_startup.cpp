// Start-up time and memory of the real application with its sidecars, under a virtual display:
// from the moment the program is started to the login page being drawn, and the resident memory of
// every process at idle after a sign-in. Each run also starts a bare WebKitGTK window with a static
// page (bench_webkit_baseline) and measures it the same way, so the figures come with their floor
// on the same machine at the same time. Run it as
//   xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- build/ci/bin/bench_app_startup [runs]
//   [--loaded]
// --loaded keeps one busy-loop process per two cores running through the whole run, for both
// programs alike, to see the start on a busy machine.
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

// What the signed-in page holds that WebKit lets a page see: the scripts and style sheets it
// loaded (the scheme reports no resource timing, so they are read from the document's script and
// link elements, which the loader adds for every chunk a chunk needs; sizes are fetched again), its decoded
// images, its element count, and the JavaScript heap where the engine offers it (WebKitGTK does not).
const char* const kPageHoldings = R"JS(
run(async () => {
  const named = [...performance.getEntriesByType('resource').map(r => r.name),
                 ...[...document.querySelectorAll('script[src], link[href]')].map(e => e.src || e.href)];
  const files = [...new Set(named)].filter(n => /\.(js|css)$/.test(n));
  const sizes = await Promise.all(files.map(n => fetch(n).then(r => r.arrayBuffer()).then(b => [n.replace(/^.*\//, ''), b.byteLength]).catch(() => [n, -1])));
  const images = [...document.images].filter(i => i.complete && i.naturalWidth > 0);
  const memory = performance.memory ? {used: performance.memory.usedJSHeapSize, total: performance.memory.totalJSHeapSize} : null;
  return {files: sizes, images: images.length,
          imageBytes: images.reduce((n, i) => n + i.naturalWidth * i.naturalHeight * 4, 0),
          elements: document.getElementsByTagName('*').length, memory};
});
)JS";

struct Memory {
    qv::e2e::ProcInfo process;
    long rss = 0;
    long pss = 0;
    std::vector<std::pair<std::string, long>> largest;  // mappings by PSS, for the web process
    std::vector<std::pair<std::string, long>> kinds;  // PSS by kind of mapping; none for the network process
};

struct Mapping {
    std::string name;  // as /proc gives it; empty for anonymous memory
    unsigned long long size = 0;
    long pss = 0;  // KiB
};

std::vector<Mapping> mappings(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    std::vector<Mapping> out;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 16) {
            std::istringstream fields(line);
            std::string range, perms, offset, dev, inode, name;
            fields >> range >> perms >> offset >> dev >> inode;
            std::getline(fields, name);
            name.erase(0, name.find_first_not_of(' '));
            const auto dash = range.find('-');
            out.push_back({name, std::stoull(range.substr(dash + 1), nullptr, 16) -
                                     std::stoull(range.substr(0, dash), nullptr, 16)});
        } else if (line.rfind("Pss:", 0) == 0 && !out.empty()) {
            out.back().pss += std::stol(line.substr(4));
        }
    }
    return out;
}

std::vector<std::pair<std::string, long>> largest_first(const std::map<std::string, long>& totals) {
    std::vector<std::pair<std::string, long>> out(totals.begin(), totals.end());
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    return out;
}

// A process's PSS by kind: the C heap, anonymous regions by their size (the allocators and
// the JavaScript heap reserve big regions and fill them; GL and pixel buffers are mid-sized), and
// file-backed mappings. WebKit names none of its regions, so sizes are what tells them apart.
std::vector<std::pair<std::string, long>> mapping_kinds(pid_t pid) {
    std::map<std::string, long> by_kind;
    std::map<std::string, int> regions;
    for (const auto& [name, size, pss] : mappings(pid)) {
        std::string kind;
        if (name == "[heap]")
            kind = "C heap ([heap])";
        else if (name.rfind("/memfd:", 0) == 0 || name.rfind("/dev/", 0) == 0)
            kind = "shared buffers (memfd, devices)";
        else if (!name.empty() && name.front() == '/')
            kind = "files (libraries, fonts, caches)";
        else if (!name.empty())
            kind = "other named (" + name + ")";
        else if (size >= (64ULL << 20))
            kind = "anonymous regions of 64 MiB or more";
        else if (size >= (4ULL << 20))
            kind = "anonymous regions of 4-64 MiB";
        else if (size >= (1ULL << 20))
            kind = "anonymous regions of 1-4 MiB";
        else
            kind = "anonymous regions under 1 MiB";
        ++regions[kind];
        by_kind[kind] += pss;
    }
    std::map<std::string, long> named;
    for (const auto& [kind, kib] : by_kind)
        named[kind + ", " + std::to_string(regions[kind]) + " mappings"] = kib;
    return largest_first(named);
}

// PSS per mapping name (anonymous memory under one name, files by their base name), largest first.
std::vector<std::pair<std::string, long>> largest_mappings(pid_t pid, std::size_t count) {
    std::map<std::string, long> by_name;
    for (const auto& m : mappings(pid)) {
        by_name[m.name.empty()          ? "[anonymous]"
                : m.name.front() == '/' ? m.name.substr(m.name.rfind('/') + 1)
                                        : m.name] += m.pss;
    }
    auto out = largest_first(by_name);
    if (out.size() > count) out.resize(count);
    return out;
}

struct Run {
    double login_ms = -1;
    double page_created_ms = -1;
    double shown_ms = -1;
    bool already = false;
    std::vector<Memory> memory;
    std::vector<std::string> timeline;
    std::vector<std::string> page;  // what the signed-in page holds, asked after memory was read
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
        out.push_back({p, qv::e2e::rss_kib(p.pid).value_or(0), pss_kib(p.pid), {}, {}});
        if (p.name.rfind("WebKitWebProces", 0) == 0) out.back().largest = largest_mappings(p.pid, 8);
        if (p.name.rfind("WebKit", 0) != 0 || p.name.rfind("WebKitWebProces", 0) == 0) {
            out.back().kinds = mapping_kinds(p.pid);
        }
    }
    return out;
}

// The busy loops of --loaded, which stay below this process through the run.
std::vector<pid_t> g_loaders;

std::vector<qv::e2e::ProcInfo> others_below_us() {
    auto procs = qv::e2e::descendants(getpid());
    std::erase_if(procs,
                  [](const auto& p) { return std::ranges::find(g_loaders, p.pid) != g_loaders.end(); });
    return procs;
}

void start_loaders(unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            volatile unsigned long spins = 0;
            for (;;) spins = spins + 1;
        }
        if (pid > 0) g_loaders.push_back(pid);
    }
}

void stop_loaders() {
    for (pid_t pid : g_loaders) kill(pid, SIGKILL);
    for (pid_t pid : g_loaders) waitpid(pid, nullptr, 0);
    g_loaders.clear();
}

std::string load_average() {
    std::string line = read_file("/proc/loadavg");
    std::istringstream fields(line);
    std::string one, five, fifteen;
    fields >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// The start time is taken by the shell just before it becomes the program, for both programs alike.
// QV_BENCH_ENV ("NAME=value ...") reaches the application only (the baseline gets an environment
// of its own), to try a setting against the unchanged baseline under the same load. The test
// driver asks for composited pages, which users never get on software GL; the bench measures
// what users get.
fs::path write_wrapper(const fs::path& dir) {
    const fs::path wrapper = dir / "bench-start";
    std::ofstream(wrapper) << "#!/bin/sh\n"
                              "date +%s%N > \"$QV_BENCH_STARTED\"\n"
                              "unset QUORVANE_TEST_COMPOSITED\n"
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
    if (!at.empty() && t0 > 0) {
        // "<first frame> <page created>", both ms since the epoch.
        std::istringstream fields(at);
        double frame_at = 0, origin = 0;
        fields >> frame_at >> origin;
        run.login_ms = frame_at - t0;
        if (origin > 0) run.page_created_ms = origin - t0;
    }
    if (measure_memory && run.login_ms >= 0) {
        std::this_thread::sleep_for(kIdle);
        run.memory = memory_below(pid, true);
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    // The web processes end with their parent; as the subreaper, collect them here.
    for (int i = 0; i < 200 && !others_below_us().empty(); ++i) {
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    return run;
}

// One way of starting the application: QV_BENCH_APPLICATION names another build (it must sit
// beside the sidecars, as the build's own does) and QV_BENCH_ENV settings for it. With
// QV_BENCH_APPLICATION_B or QV_BENCH_ENV_B, a second way takes turns with the first in the same
// run, so a change is measured before and after under the same load.
struct Variant {
    std::string name, program, env;
};

std::string env_or(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != 0 ? std::string(v) : fallback;
}

std::vector<Variant> variants() {
    const std::string own = (qv::test::bin_dir() / "quorvane").string();
    std::vector<Variant> out{
        {"application", env_or("QV_BENCH_APPLICATION", own), env_or("QV_BENCH_ENV", "")}};
    if (std::getenv("QV_BENCH_APPLICATION_B") != nullptr || std::getenv("QV_BENCH_ENV_B") != nullptr) {
        out.push_back(
            {"variant B", env_or("QV_BENCH_APPLICATION_B", out[0].program), env_or("QV_BENCH_ENV_B", "")});
    }
    return out;
}

Run one_run(const Variant& variant, bool sign_in) {
    qv::test::TempDir home, work;
    const fs::path wrapper = write_wrapper(work.path());
    const fs::path started = work.path() / "started";
    qv::e2e::Driver driver({.binary = wrapper,
                            .home = home.path(),
                            .env = {{"QV_BENCH_APP", variant.program},
                                    {"QV_BENCH_ENV", variant.env},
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
            run.page_created_ms = origin;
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
    const json held = driver.script(kPageHoldings);
    if (held.contains("files")) {
        long total = 0;
        char line[200];
        for (const auto& f : held["files"]) {
            std::snprintf(line, sizeof line, "  %-44s %8ld bytes", f[0].get<std::string>().c_str(),
                          f[1].get<long>());
            run.page.emplace_back(line);
            total += f[1].get<long>();
        }
        std::snprintf(line, sizeof line,
                      "%zu scripts and style sheets, %ld bytes; %d decoded images, %ld bytes; %d elements",
                      held["files"].size(), total, held["images"].get<int>(), held["imageBytes"].get<long>(),
                      held["elements"].get<int>());
        run.page.insert(run.page.begin(), line);
        run.page.insert(run.page.begin() + 1, held["memory"].is_null()
                                                  ? "JavaScript heap: not offered to the page by this WebKit"
                                                  : "JavaScript heap: " + held["memory"].dump());
    }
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

long print_memory(const std::string& what, const std::vector<Memory>& memory) {
    long rss_total = 0, pss_total = 0;
    std::printf("%s, memory at idle (KiB):\n", what.c_str());
    for (const auto& [p, rss, pss, largest, kinds] : memory) {
        std::printf("  %-16s pid %-7d rss %7ld  pss %7ld\n", p.name.c_str(), p.pid, rss, pss);
        for (const auto& [name, kib] : largest) std::printf("      %-40s pss %7ld\n", name.c_str(), kib);
        if (!kinds.empty()) std::printf("    by kind:\n");
        for (const auto& [name, kib] : kinds) std::printf("      %-56s pss %7ld\n", name.c_str(), kib);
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
    int runs = 5;
    bool loaded = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--loaded")
            loaded = true;
        else
            runs = std::max(1, std::atoi(argv[i]));
    }
    const unsigned cores = std::thread::hardware_concurrency();
    std::printf("machine: %u cores; load average at the start %s\n", cores, load_average().c_str());
    if (loaded) {
        start_loaders(std::max(1U, cores / 2));
        std::printf("loaded: %zu busy-loop processes through the whole run\n", g_loaders.size());
    }
    const std::vector<Variant> ways = variants();
    for (const auto& v : ways) {
        std::printf("%s: %s%s%s\n", v.name.c_str(), v.program.c_str(), v.env.empty() ? "" : " with ",
                    v.env.c_str());
    }

    // The session's first toolkit program also starts the accessibility bus; that run is not counted.
    (void)baseline_run(false);
    // Alternated, so a busy spell of the machine falls on every program alike.
    struct Series {
        std::vector<double> times, shown;
        std::vector<double> over;  // each run's login page over its own baseline + 600 ms
        Run last;
    };
    std::vector<Series> series(ways.size());
    std::vector<double> floors;
    Run last_floor;
    for (int i = 0; i < runs; ++i) {
        const bool final_run = i == runs - 1;
        last_floor = baseline_run(final_run);
        if (last_floor.login_ms >= 0) {
            floors.push_back(last_floor.login_ms);
            std::printf("run %d: baseline start to first frame %.0f ms (page created at %.0f ms)\n", i + 1,
                        last_floor.login_ms, last_floor.page_created_ms);
        } else {
            std::printf("run %d: the baseline drew no frame\n", i + 1);
        }
        for (std::size_t w = 0; w < ways.size(); ++w) {
            // Which way goes first changes from run to run as well.
            const std::size_t k = (w + static_cast<std::size_t>(i)) % ways.size();
            Series& s = series[k];
            const char* name = ways[k].name.c_str();
            s.last = one_run(ways[k], final_run);
            if (s.last.login_ms < 0) {
                std::printf("run %d: %s: no login page\n", i + 1, name);
                continue;
            }
            s.times.push_back(s.last.login_ms);
            std::printf("run %d: %s: start to login page drawn %.0f ms%s (page created at %.0f ms)\n", i + 1,
                        name, s.last.login_ms,
                        s.last.already ? " (already drawn when first seen: an upper bound)" : "",
                        s.last.page_created_ms);
            if (last_floor.login_ms >= 0) {
                s.over.push_back(s.last.login_ms - last_floor.login_ms - 600);
                std::printf("run %d: %s: over this run's baseline + 600 ms: %+.0f ms\n", i + 1, name,
                            s.over.back());
            }
            if (s.last.shown_ms >= 0) {
                s.shown.push_back(s.last.shown_ms);
                std::printf("run %d: %s: start to splash gone %.0f ms\n", i + 1, name, s.last.shown_ms);
            }
        }
    }
    const std::string load_end = load_average();
    stop_loaders();
    if (!floors.empty()) print_times("baseline start to first frame", floors);
    const long floor_pss = print_memory("baseline", last_floor.memory);
    bool all = !floors.empty();
    for (std::size_t k = 0; k < ways.size(); ++k) {
        Series& s = series[k];
        const std::string name = ways[k].name;
        all = all && !s.times.empty();
        std::printf("\n== %s ==\n", name.c_str());
        if (!s.last.timeline.empty()) std::printf("last run, from the program's start:\n");
        for (const auto& line : s.last.timeline) std::printf("  %s\n", line.c_str());
        if (!s.times.empty()) print_times("start to login page drawn", s.times);
        if (!s.shown.empty()) print_times("start to splash gone, login page alone on screen", s.shown);
        const long app_pss = print_memory(name + " after sign-in, sidecars included", s.last.memory);
        if (!s.last.page.empty()) std::printf("the signed-in page holds:\n");
        for (const auto& line : s.last.page) std::printf("  %s\n", line.c_str());
        if (!s.times.empty() && !floors.empty()) {
            const double app = median(s.times), floor = median(floors);
            // The splash stays at least 400 ms and fades for 200 ms; 200 ms more is the allowance.
            std::printf(
                "%s: start-up ratio %.2f (%.0f ms, baseline %.0f ms); over baseline + 600 ms: %+.0f ms "
                "(allowance 200 ms)\n",
                name.c_str(), app / floor, app, floor, app - floor - 600);
            if (!s.over.empty()) {
                std::sort(s.over.begin(), s.over.end());
                std::printf(
                    "%s: over baseline + 600 ms, run by run against the same run's baseline: median %+.0f "
                    "ms, "
                    "%+.0f to %+.0f ms\n",
                    name.c_str(), median(s.over), s.over.front(), s.over.back());
            }
            if (!s.shown.empty()) {
                const double alone = median(s.shown);
                std::printf("%s: splash-gone ratio %.2f (%.0f ms); over baseline + 600 ms: %+.0f ms\n",
                            name.c_str(), alone / floor, alone, alone - floor - 600);
            }
        }
        if (app_pss > 0 && floor_pss > 0) {
            std::printf("%s: idle memory ratio (pss) %.2f (target 1.20 or less)\n", name.c_str(),
                        static_cast<double>(app_pss) / static_cast<double>(floor_pss));
        }
    }
    std::printf("\nload average at the end %s%s\n", load_end.c_str(), loaded ? " (busy loops included)" : "");
    return all ? 0 : 1;
}
