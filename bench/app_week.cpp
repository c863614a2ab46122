// Memory of the real application over a week's worth of three workloads, under a virtual display:
// logout notifications pushed by the daemon's event stream, visits of the main window's pages, and
// article editors opened from the create menu, typed in and closed. Each workload runs a warm-up
// round and then its rounds; after each round the processes settle and the proportional anonymous
// and shared memory (Pss_Anon + Pss_Shmem) of the web processes and of the application is read,
// and after each round of visits what the page holds (elements, style rules, animations, timing
// entries, images). Prints every round, and the growth per 1,000 operations and over the rounds
// against the first round after the warm-up, in the same run.
// Run it as
//   xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- build/ci/bin/bench_app_week
//   [rounds] [visits] [notifications] [editors]   (a round's counts; 0 leaves a workload out)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "e2e/driver.hpp"
#include "e2e/process_tree.hpp"
#include "fixtures/test_paths.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// What a workload's growth is judged by: memory the process made, not the libraries it maps.
long made_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    long kib = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Pss_Anon:", 0) == 0) kib += std::stol(line.substr(9));
        if (line.rfind("Pss_Shmem:", 0) == 0) kib += std::stol(line.substr(10));
    }
    return kib;
}

struct Sample {
    long web = 0;
    long app = 0;
};

struct Workload {
    std::string name;
    std::string unit;
    int per_round = 0;
    std::vector<Sample> rounds;  // after the warm-up
};

class Week {
  public:
    // Seconds of quiet after each round of notifications.
    static constexpr int kQuietBeats = 12;

    Week(int notifications_per_round, int rounds) : per_round_(notifications_per_round) {
        std::ofstream(work_.path() / "standin-script.json") << standin_script(rounds + 1).dump();
        driver_ = std::make_unique<qv::e2e::Driver>(qv::e2e::Driver::Options{
            .binary = qv::test::bin_dir() / "quorvane",
            .home = home_.path(),
            .env = {{"QUORVANE_STANDIN_HOME", (work_.path() / "standin").string()},
                    {"QUORVANE_STANDIN_SCRIPT", (work_.path() / "standin-script.json").string()},
                    {"QUORVANE_TEST_CLOSE_DIALOGS", "1"},
                    {"QUORVANE_TEST_NOTIFICATIONS", (work_.path() / "notifications.jsonl").string()}},
            .output = work_.path() / "output.log",
            .composited = false});
    }

    std::string open() {
        if (!driver_->ready()) return "WebKitWebDriver did not start a session";
        if (!driver_->switch_to_page("quorvane://localhost/") || !driver_->wait_ready())
            return "no main window";
        app_ = qv::e2e::descendant_named(driver_->pid(), "quorvane");
        if (app_ == 0) return "no application below the driver";
        if (auto failed = driver_->sign_in(); !failed.empty()) return failed;
        return {};
    }

    Sample sample() {
        std::this_thread::sleep_for(3s);
        Sample s{.app = made_kib(app_)};
        for (const auto& p : qv::e2e::descendants(app_)) {
            // The kernel keeps 15 characters of the name.
            if (p.name.rfind("WebKitWebProces", 0) == 0) s.web += made_kib(p.pid);
        }
        return s;
    }

    // `count` visits of the rail's pages, in the same order every round.
    std::string visit(int count) {
        constexpr int kPerScript = 24;  // well within the driver's script time
        for (int done = 0; done < count; done += kPerScript) {
            const int n = std::min(kPerScript, count - done);
            const std::string script =
                std::string("const n = ") + std::to_string(n) + ", start = " + std::to_string(done) + R"JS(;
const pages = [['总览', '仪表盘'], ['内容库', '全部内容'], ['创作助手', '我的知识库'], ['创作助手', 'AI 工坊'],
  ['发布', '发布记录'], ['账号库', '平台概览'], ['账号库', '账号管理'], ['账号库', '发布配置'],
  ['配置库', '代理池'], ['配置库', '指纹模板'], ['设置', null], ['个人中心', null]];
run(async () => {
  for (let i = 0; i < n; i++) {
    const [rail, item] = pages[(start + i) % pages.length];
    const button = document.querySelector(`nav[aria-label="导航"] button[aria-label="${rail}"]`);
    if (!button) throw new Error('no rail button ' + rail);
    if (item === null) { button.click(); await sleep(60); continue; }
    if (button.getAttribute('aria-pressed') !== 'true') { button.click(); await sleep(20); }
    const entry = [...document.querySelectorAll(`aside[aria-label="${rail}"] button`)]
      .find((b) => b.textContent.includes(item));
    if (!entry) throw new Error('no panel entry ' + item);
    entry.click();
    // Let the page fetch and draw what it shows before leaving it.
    await sleep(60);
  }
  return true;
});
)JS";
            // The driver now and then cannot read a script's answer; the visits are made again.
            json r = driver_->script(script);
            if (r != json(true)) r = driver_->script(script);
            if (r != json(true)) return "visits: " + r.dump();
        }
        return {};
    }

    // `count` article editors opened from the create menu, typed in and closed.
    std::string edit(int count) {
        const std::string main = driver_->current();
        for (int i = 0; i < count; ++i) {
            if (!driver_->click_button("创作") || !driver_->click_button("文章Markdown创作", "[role='menu']"))
                return "no create menu";
            if (!driver_->switch_to_page("/article-editor") || !driver_->wait_ready() ||
                !driver_->wait_for_text("新建文章"))
                return "no article editor";
            const json typed = driver_->script(R"JS(
run(async () => {
  const view = document.querySelector('[data-testid=source-editor] .cm-content').cmTile.root.view;
  for (let k = 0; k < 20; k++) {
    view.dispatch({ changes: { from: view.state.doc.length, insert: `第 ${k} 行，**加粗**与[链接](https://example.com/${k})。\n\n` } });
    await sleep(15);
  }
  return view.state.doc.length > 0;
});
)JS");
            if (typed != json(true)) return "typing: " + typed.dump();
            driver_->switch_to(main);
            const json closed = driver_->script(R"JS(
run(async () => {
  for (const label of (await call('plugin:window|get_all_windows', {})).value)
    if (label !== 'main') await call('plugin:window|close', {label});
  return true;
});
)JS");
            if (closed != json(true)) return "closing: " + closed.dump();
            for (int k = 0; k < 100 && driver_->handles().size() != 1; ++k) std::this_thread::sleep_for(50ms);
            if (driver_->handles().size() != 1) return "the editor did not close";
        }
        return {};
    }

    // Waits for the daemon's round `round` of logout events to be in the stored list.
    std::string wait_round(int round) {
        const std::string last = name_of(round, per_round_ - 1);
        for (int i = 0; i < 120; ++i) {
            const json seen = driver_->script(
                "run(async () => { const r = await call('get_notifications', {}); "
                "done(JSON.stringify(r)); });");
            if (seen.is_string() && seen.get<std::string>().find(last) != std::string::npos) return {};
            std::this_thread::sleep_for(500ms);
        }
        return "round " + std::to_string(round) + " of notifications did not arrive";
    }

    // The page's own list of notifications: it must stay at what the stored list holds.
    int page_unread() {
        const json r = driver_->sync_script(
            "const b = document.querySelector(\"footer button[aria-label$='条未读通知']\");"
            "return b ? parseInt(b.getAttribute('aria-label'), 10) : 0;");
        return r.is_number() ? r.get<int>() : -1;
    }

    // What the page holds that it could pile up, read after every round.
    std::string page_counts() {
        const json r = driver_->sync_script(R"JS(
let rules = 0;
for (const s of document.styleSheets) { try { rules += s.cssRules.length; } catch (e) {} }
// The main window's router history, found among the page's hooks: a history has go() and an index.
let history = -1;
const root = document.getElementById('root');
const container = root && Object.keys(root).find((k) => k.startsWith('__reactContainer$'));
for (const stack = container ? [root[container]] : []; stack.length;) {
  const fiber = stack.pop();
  for (let hook = fiber.memoizedState; hook && typeof hook === 'object' && 'next' in hook; hook = hook.next) {
    const h = hook.memoizedState && hook.memoizedState.current;
    if (h && typeof h.go === 'function' && typeof h.index === 'number') history = h.index + 1;
  }
  if (fiber.child) stack.push(fiber.child);
  if (fiber.sibling) stack.push(fiber.sibling);
}
return JSON.stringify({nodes: document.getElementsByTagName('*').length, sheets: document.styleSheets.length, rules,
  animations: document.getAnimations().length, entries: performance.getEntries().length,
  fonts: document.fonts ? document.fonts.size : -1, images: document.images.length, history});
)JS");
        return r.is_string() ? r.get<std::string>() : r.dump();
    }

    std::string output() const {
        std::ifstream in(work_.path() / "output.log");
        return {std::istreambuf_iterator<char>(in), {}};
    }

  private:
    static std::string name_of(int round, int i) {
        return "周账号-" + std::to_string(round) + "-" + std::to_string(i);
    }

    // The listener's stream sends each round's logout events 20 ms apart and then a quiet stretch
    // of heartbeats, long enough for the round to be measured before the next begins.
    json standin_script(int rounds) const {
        json events = json::array();
        events.push_back({{"event", "heartbeat"}, {"data", "ping"}, {"delay_ms", 1000}});
        for (int r = 0; r < rounds; ++r) {
            for (int i = 0; i < per_round_; ++i)
                events.push_back(
                    {{"event", "logout"}, {"data", {{"name", name_of(r, i)}}}, {"delay_ms", 20}});
            for (int beat = 0; beat < kQuietBeats; ++beat)
                events.push_back({{"event", "heartbeat"}, {"data", "ping"}, {"delay_ms", 1000}});
        }
        return {{"routes", json::array({{{"route", "GET /sse/listen"}, {"events", events}}})}};
    }

    int per_round_;
    qv::test::TempDir home_;
    qv::test::TempDir work_;
    std::unique_ptr<qv::e2e::Driver> driver_;
    pid_t app_ = 0;
};

void report(const Workload& w) {
    std::printf("%s (%d %s a round after a warm-up round):\n", w.name.c_str(), w.per_round, w.unit.c_str());
    const auto& first = w.rounds.front();
    const auto& last = w.rounds.back();
    const double thousands = double(w.per_round) * double(w.rounds.size() - 1) / 1000.0;
    auto line = [&](const char* who, long a, long b) {
        std::printf("  %s: %+ld KiB over %zu rounds, %+.1f KiB per 1,000 %s (%+.1f %% against round 1)\n",
                    who, b - a, w.rounds.size() - 1, double(b - a) / thousands, w.unit.c_str(),
                    100.0 * double(b - a) / double(a));
    };
    line("web process", first.web, last.web);
    line("application", first.app, last.app);
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    auto count = [&](int i, int fallback) { return i < argc ? std::atoi(argv[i]) : fallback; };
    const int rounds = count(1, 8);
    const int visits = count(2, 143);
    const int per_round = count(3, 250);
    const int editors_per_round = count(4, 19);
    if (rounds < 2 || visits < 0 || per_round < 0 || editors_per_round < 0) {
        std::fprintf(stderr,
                     "usage: bench_app_week [rounds >= 2] [visits] [notifications] [editors] (0 leaves a "
                     "workload out)\n");
        return 2;
    }
    Week week(std::max(per_round, 1), rounds);
    if (auto failed = week.open(); !failed.empty()) {
        std::fprintf(stderr, "%s\n%s", failed.c_str(), week.output().c_str());
        return 1;
    }

    // A warm-up round and then `rounds` measured ones; false when a round failed.
    auto run = [&](Workload w, const std::function<std::string(int)>& round,
                   const std::function<void(int)>& after) {
        if (w.per_round == 0) return true;
        for (int r = 0; r <= rounds; ++r) {
            if (auto failed = round(r); !failed.empty()) {
                std::fprintf(stderr, "%s\n%s", failed.c_str(), week.output().c_str());
                return false;
            }
            if (r > 0) {
                const Sample s = w.rounds.emplace_back(week.sample());
                std::printf("  %s, round %d: web process %ld KiB, application %ld KiB\n", w.name.c_str(), r, s.web,
                            s.app);
            }
            after(r);
        }
        report(w);
        return true;
    };
    const auto nothing = [](int) {};
    if (!run(
            {"notifications", "notifications", per_round, {}}, [&](int r) { return week.wait_round(r); },
            [&](int r) {
                if (r == rounds)
                    std::printf("page's unread notifications at the end: %d\n", week.page_unread());
            }) ||
        !run(
            {"page visits", "visits", visits, {}}, [&](int) { return week.visit(visits); },
            [&](int r) { std::printf("  after round %d: %s\n", r, week.page_counts().c_str()); }) ||
        !run(
            {"article editors", "editor windows", editors_per_round, {}},
            [&](int) { return week.edit(editors_per_round); }, nothing))
        return 1;
    return 0;
}
