// Memory of the real application over a week's worth of six workloads, under a virtual display:
// logout notifications pushed by the daemon's event stream, visits of the main window's pages,
// article editors opened from the create menu, typed in and closed, quick reads of the stored
// notifications from the main page, publishes to two accounts from the publish window followed to
// their end, and pastes into a knowledge base with searches and streamed titles (embeddings and
// titles from the fake OpenAI-compatible provider). Each workload runs a warm-up round and then its
// rounds; after each round the processes settle and the proportional anonymous and shared memory
// (Pss_Anon + Pss_Shmem) of the web processes, of the application and, for the pastes, of the
// knowledge-base service is read, and after each round of visits what the page holds (elements,
// style rules, animations, timing entries, images). Prints every round, and the growth per 1,000
// operations and over the rounds against the first round after the warm-up and along the line fitted
// through every round, in the same run.
// Run it as
//   xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- build/ci/bin/bench_app_week
//   [rounds] [visits] [notifications] [editors] [calls] [publishes] [pastes]
//   (a round's counts; 0 leaves a workload out)
#include <unistd.h>

#include <algorithm>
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
#include "e2e/page_test.hpp"
#include "fixtures/fake_provider.hpp"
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
    long kb = 0;  // 0 when the knowledge-base service is not running
    int web_processes = 0;
};

struct Workload {
    std::string name;
    std::string unit;
    int per_round = 0;
    std::vector<Sample> rounds;  // after the warm-up
    bool with_kb = false;        // the knowledge-base service is reported too
};

class Week {
  public:
    // Seconds of quiet after each round of notifications.
    static constexpr int kQuietBeats = 12;

    Week(int notifications_per_round, int rounds) : per_round_(notifications_per_round) {
        provider_.set_chat_reply("周记：一篇写作心得的标题");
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

    // The engine collects its garbage when it decides to, so one reading can catch a process just
    // before a collection: the median of five readings a second apart, after three seconds of quiet.
    Sample sample() {
        std::this_thread::sleep_for(3s);
        std::vector<Sample> readings;
        for (int i = 0; i < 5; ++i) {
            if (i > 0) std::this_thread::sleep_for(1s);
            readings.push_back(read_once());
        }
        auto median = [&](long Sample::*field) {
            std::vector<long> v;
            for (const auto& r : readings) v.push_back(r.*field);
            std::nth_element(v.begin(), v.begin() + 2, v.end());
            return v[2];
        };
        return {.web = median(&Sample::web), .app = median(&Sample::app), .kb = median(&Sample::kb),
                .web_processes = readings.back().web_processes};
    }

    Sample read_once() {
        Sample s{.app = made_kib(app_)};
        for (const auto& p : qv::e2e::descendants(app_)) {
            // The kernel keeps 15 characters of the name.
            if (p.name.rfind("WebKitWebProces", 0) == 0) {
                s.web += made_kib(p.pid);
                ++s.web_processes;
            }
            if (p.name == "quorvane_kb") s.kb += made_kib(p.pid);
        }
        return s;
    }

    // `count` reads of the stored notifications from the main page, ten in flight at a time, as
    // the page's stores overlap their calls.
    std::string quick_calls(int count) {
        constexpr int kPerScript = 500;  // well within the driver's script time
        for (int done = 0; done < count; done += kPerScript) {
            const int n = std::min(kPerScript, count - done);
            const json r = driver_->script("const n = " + std::to_string(n) + R"JS(;
run(async () => {
  for (let i = 0; i < n; i += 10) {
    const group = [];
    for (let k = i; k < Math.min(n, i + 10); k++) group.push(call('get_notifications', {}));
    for (const r of await Promise.all(group))
      if (!r || r.ok !== true || !Array.isArray(r.value)) throw new Error('get_notifications: ' + JSON.stringify(r));
  }
  return true;
});
)JS");
            if (r != json(true)) return "quick calls: " + r.dump();
        }
        return {};
    }

    // Before the first publish: both demo accounts logged in, and the records the daemon holds.
    std::string prepare_publishes() {
        const json r = driver_->script(R"JS(
run(async () => {
  const r = await call('login_account', {platformId: 2, aid: 2});
  if (!r.ok) throw new Error('login_account: ' + r.error);
  for (let i = 0; i < 100; i++) {
    const accounts = await call('get_accounts', {});
    if (accounts.ok && accounts.value.filter((a) => a.login).length >= 2) break;
    await sleep(100);
  }
  const records = await call('get_publish_records', {status: null, recordType: null, size: 1, current: 1});
  if (!records.ok) throw new Error('get_publish_records: ' + records.error);
  return records.value.pager.total;
});
)JS");
        if (!r.is_number()) return "preparing the publishes: " + r.dump();
        records_ = r.get<int>();
        return {};
    }

    // `count` publishes of the welcome article to both accounts, each started in its own publish
    // window and followed in the main window until the daemon's record and the task tray show it
    // ended.
    std::string publish(int count) {
        const std::string main = driver_->current();
        for (int i = 0; i < count; ++i) {
            if (auto failed = qv::e2e::open_publish_window_for_the_welcome_article(*driver_); !failed.empty())
                return "publish window: " + failed;
            const json started = qv::e2e::run_page_step(*driver_, qv::e2e::page_helpers(), R"JS(
const text = () => document.body.innerText;
const next = () => all('button').find((b) => b.textContent.trim() === '下一步' && !b.disabled);
const account = (name) => all('button[aria-pressed]').find((b) => b.textContent.startsWith(name));
await until('the accounts', () => account('技术小站') && account('知乎写作者'));
account('技术小站').click();
account('知乎写作者').click();
await until('both chosen', () => text().includes('已选择 2'));
await click('next to the settings', next);
await until('both settings complete', () =>
  document.querySelector("[aria-label='发布账号']")?.querySelectorAll("[aria-label='配置完整']").length === 2);
await click('next to the options', next);
await until('the options step', () => text().includes('确认发布选项'));
await click('start', () => all('button').find((b) => b.textContent.trim() === '开始发布' && !b.disabled));
await until('the task accepted', () => text().includes('发布任务已提交'));
)JS");
            if (!started.value("ok", false)) return "publishing: " + started.dump();
            driver_->switch_to(main);
            ++records_;
            const json ended = driver_->script("const want = " + std::to_string(records_) + R"JS(;
run(async () => {
  for (let i = 0; i < 600; i++) {
    const r = await call('get_publish_records', {status: null, recordType: null, size: 1, current: 1});
    const last = r.ok && r.value.pager.total === want ? r.value.list[0] : null;
    if (last && last.status !== 1 && document.querySelector("button[aria-label='任务进度']"))
      return last.status === 4 ? true : 'ended with status ' + last.status;
    await sleep(100);
  }
  return 'the publish did not end';
});
)JS");
            if (ended != json(true)) return "publish " + std::to_string(records_) + ": " + ended.dump();
            for (int k = 0; k < 100 && driver_->handles().size() != 1; ++k) std::this_thread::sleep_for(50ms);
            if (driver_->handles().size() != 1) return "the publish window did not close";
        }
        return {};
    }

    // Before the first paste: the provider (this process's fake one) and an empty base, and the
    // title stream's events recorded by task id beside the page's own delivery.
    std::string prepare_pastes() {
        const json r = driver_->script(R"JS(
run(async () => {
  const kb = async (cmd, args) => {
    const r = await call(cmd, args);
    if (!r.ok) throw new Error(cmd + ': ' + JSON.stringify(r.error));
    return 'json' in r ? JSON.parse(r.json) : r.value;
  };
  for (let i = 0; i < 300; i++) {
    if ((await kb('kb_get_connection')).master_key_set) break;
    await sleep(50);
  }
  await kb('kb_create_llm_config', {body: {provider: 'openai', api_key: 'sk-week-0123456789', model: 'gpt-week',
    base_url: ')JS" + provider_.base_url() + R"JS(', embed_model: 'embed-week', embed_dim: 1536}});
  const made = await kb('kb_create_knowledge_base', {body: {name: '一周的素材'}});
  window.__weekTitles = new Map();
  const page = window.__QUORVANE__;
  window.__QUORVANE__ = {deliver(event, payload, id) {
    if (id < 90000) return page.deliver(event, payload, id);
    const seen = window.__weekTitles.get(payload.taskId) || {text: '', end: null, error: null};
    if (event === 'kb:generate:delta') seen.text += payload.text;
    else if (event === 'kb:generate:error') seen.error = payload;
    else seen.end = event;
    window.__weekTitles.set(payload.taskId, seen);
  }};
  await call('plugin:event|listen', {event: 'kb:generate:delta', handler: 90021});
  await call('plugin:event|listen', {event: 'kb:generate:done', handler: 90022});
  await call('plugin:event|listen', {event: 'kb:generate:error', handler: 90023});
  return made.id;
});
)JS");
        if (!r.is_string()) return "preparing the pastes: " + r.dump();
        base_ = r.get<std::string>();
        return {};
    }

    // `count` pastes of 5-50 KB of their own words, each followed by two searches; streamed titles
    // for 25 of every 64 pastes, spread among them, each awaited to its end.
    static constexpr int kTitles = 25;
    static constexpr int kTitlesAmong = 64;
    std::string paste(int count) {
        constexpr int kPerScript = 8;  // well within the driver's script time
        for (int done = 0; done < count; done += kPerScript) {
            const int n = std::min(kPerScript, count - done);
            const json r = driver_->script("const n = " + std::to_string(n) + ", seed = " + std::to_string(pasted_) +
                                           ", titles = " + std::to_string(kTitles) + ", among = " +
                                           std::to_string(kTitlesAmong) + ", kbId = " +
                                           json(base_).dump() + R"JS(;
const words = ['河流', '石头', '光线', '集市', '信号', '花园', '信件', '引擎', '港口', '灯笼', '草地', '铜器'];
const kb = async (cmd, args) => {
  const r = await call(cmd, args);
  if (!r.ok) throw new Error(cmd + ': ' + JSON.stringify(r.error));
  return 'json' in r ? JSON.parse(r.json) : r.value;
};
run(async () => {
  let titled = 0;
  for (let i = 0; i < n; i++) {
    // A text of its own: words, sentence ends and now and then a number, from this paste's seed.
    let x = (seed + i + 1) * 2654435761 >>> 0;
    const next = () => (x = (x * 1664525 + 1013904223) >>> 0);
    const bytes = 5000 + next() % 45001;
    const parts = [];
    for (let size = 0; size < bytes;) {
      const part = words[next() % 12] + (next() % 10 === 0 ? '。' : '，') + (next() % 40 === 0 ? next() + ' ' : '');
      parts.push(part);
      size += new TextEncoder().encode(part).length;
    }
    const content = parts.join('');
    const article = await kb('kb_import_article', {kbId, body: {title: '素材 ' + (seed + i), content, content_type: 'text'}});
    if (article.status !== 'done') throw new Error('paste ' + (seed + i) + ' ended ' + article.status);
    for (const at of [0, Math.floor(content.length / 2)])
      await kb('kb_search', {kbId, payload: {query: content.slice(at, at + 40), top_k: 5, threshold: 0}});
    // 25 and 64 share no factor, so any 64 pastes in a row have 25 titles.
    if ((seed + i) * titles % among >= titles) continue;
    const taskId = await kb('kb_stream_title', {payload: {content: content.slice(0, 2000)}});
    for (let k = 0; k < 300 && !window.__weekTitles.get(taskId)?.end; k++) await sleep(20);
    const title = window.__weekTitles.get(taskId);
    window.__weekTitles.delete(taskId);
    if (title?.end !== 'kb:generate:done' || title.error || !title.text) throw new Error('title ' + taskId + ' ended ' + JSON.stringify(title));
    titled++;
  }
  return titled;
});
)JS");
            if (!r.is_number_integer()) return "pastes: " + r.dump();
            pasted_ += n;
            titled_ += r.get<int>();
        }
        return {};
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

    // Web views the application made and has not let go, closed windows' included.
    int live_web_views() {
        const json r = driver_->script("run(async () => (await call('qv_test_live_web_views', {})).value);");
        return r.is_number() ? r.get<int>() : -1;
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

    // Pastes and streamed titles so far.
    std::string pasted() const { return std::to_string(pasted_) + " pastes, " + std::to_string(titled_) + " titles"; }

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
        // Publish blocks and account logins come quickly: the publishes are measured, not waited for.
        json script = {{"step_ms", 100}, {"login_ms", 100}};
        if (per_round_ == 0) return script;
        json events = json::array();
        events.push_back({{"event", "heartbeat"}, {"data", "ping"}, {"delay_ms", 1000}});
        for (int r = 0; r < rounds; ++r) {
            for (int i = 0; i < per_round_; ++i)
                events.push_back(
                    {{"event", "logout"}, {"data", {{"name", name_of(r, i)}}}, {"delay_ms", 20}});
            for (int beat = 0; beat < kQuietBeats; ++beat)
                events.push_back({{"event", "heartbeat"}, {"data", "ping"}, {"delay_ms", 1000}});
        }
        script["routes"] = json::array({{{"route", "GET /sse/listen"}, {"events", events}}});
        return script;
    }

    int per_round_;
    int records_ = 0;  // publish records the daemon holds
    std::string base_;  // the knowledge base the pastes go to
    int pasted_ = 0;
    int titled_ = 0;
    // Kept connections, as a production endpoint keeps them.
    qv::test::FakeProvider provider_{qv::test::FakeProvider::Connections::kept};
    qv::test::TempDir home_;
    qv::test::TempDir work_;
    std::unique_ptr<qv::e2e::Driver> driver_;
    pid_t app_ = 0;
};

void report(const Workload& w) {
    std::printf("%s (%d %s a round after a warm-up round):\n", w.name.c_str(), w.per_round, w.unit.c_str());
    const bool kb = w.with_kb && w.rounds.front().kb > 0 && w.rounds.back().kb > 0;
    const auto& first = w.rounds.front();
    const auto& last = w.rounds.back();
    const double thousands = double(w.per_round) * double(w.rounds.size() - 1) / 1000.0;
    // The least-squares line through every round, less swayed by one reading than the last against the
    // first: its growth over the rounds against its value at round 1.
    auto fitted = [&](long Sample::*field) {
        const double n = double(w.rounds.size());
        double sx = 0, sy = 0, sxx = 0, sxy = 0;
        for (std::size_t i = 0; i < w.rounds.size(); ++i) {
            const double x = double(i), y = double(w.rounds[i].*field);
            sx += x, sy += y, sxx += x * x, sxy += x * y;
        }
        const double slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
        const double at_first = (sy - slope * sx) / n;
        return 100.0 * slope * (n - 1) / at_first;
    };
    auto line = [&](const char* who, long Sample::*field) {
        const long a = first.*field, b = last.*field;
        std::printf("  %s: %+ld KiB over %zu rounds, %+.1f KiB per 1,000 %s (%+.1f %% against round 1, %+.1f %% "
                    "fitted)\n",
                    who, b - a, w.rounds.size() - 1, double(b - a) / thousands, w.unit.c_str(),
                    100.0 * double(b - a) / double(a), fitted(field));
    };
    line("web process", &Sample::web);
    line("application", &Sample::app);
    if (kb) line("knowledge base", &Sample::kb);
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    auto count = [&](int i, int fallback) { return i < argc ? std::atoi(argv[i]) : fallback; };
    const int rounds = count(1, 8);
    const int visits = count(2, 143);
    const int per_round = count(3, 250);
    const int editors_per_round = count(4, 19);
    const int calls = count(5, 2500);
    const int publishes = count(6, 6);
    const int pastes = count(7, 64);
    if (rounds < 2 || std::min({visits, per_round, editors_per_round, calls, publishes, pastes}) < 0) {
        std::fprintf(stderr,
                     "usage: bench_app_week [rounds >= 2] [visits] [notifications] [editors] [calls] [publishes] "
                     "[pastes] (0 leaves a workload out)\n");
        return 2;
    }
    Week week(per_round, rounds);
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
                std::printf("  %s, round %d: web process %ld KiB (%d processes), application %ld KiB", w.name.c_str(),
                            r, s.web, s.web_processes, s.app);
                if (w.with_kb && s.kb > 0) std::printf(", knowledge base %ld KiB", s.kb);
                std::printf("\n");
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
            [&](int) { return week.edit(editors_per_round); },
            [&](int r) { std::printf("  after round %d: %d web views alive\n", r, week.live_web_views()); }) ||
        !run(
            {"quick calls", "calls", calls, {}}, [&](int) { return week.quick_calls(calls); }, nothing) ||
        !run(
            {"publishes", "publishes", publishes, {}},
            [&](int r) {
                if (r == 0)
                    if (auto failed = week.prepare_publishes(); !failed.empty()) return failed;
                return week.publish(publishes);
            },
            [&](int r) { std::printf("  after round %d: %s\n", r, week.page_counts().c_str()); }) ||
        !run(
            {"pastes", "pastes", pastes, {}, true},
            [&](int r) {
                if (r == 0)
                    if (auto failed = week.prepare_pastes(); !failed.empty()) return failed;
                return week.paste(pastes);
            },
            [&](int r) { std::printf("  after round %d: %s\n", r, week.pasted().c_str()); }))
        return 1;
    return 0;
}
