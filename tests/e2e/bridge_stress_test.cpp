// The bridge under load in the real application: rounds of replies of a few megabytes beside small
// ones, bursts of concurrent calls with odd arguments, replies held by the stand-in and released
// after their page reloaded or their window closed, and a walk through the windows a user opens.
// Each ends with the process alive and a plain call answering its whole value.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "page_test.hpp"
#include "process_tree.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Every read of article 3 is held this long by the stand-in before it answers.
constexpr int kHeldReadMs = 1500;

const std::string kStressHelpers = qv::e2e::page_helpers() + R"JS(
const cmd = async (c, a) => {
  const r = await call(c, a);
  if (!r || r.ok !== true) throw new Error(c + ': ' + JSON.stringify(r));
  return r.value;
};
// Arguments that travel badly: NUL, controls, astral and combining characters, a long string,
// deep nesting, numbers at the edges of what JSON reads exactly.
const oddArgs = (i) => ({
  nul: 'a\u0000b\u0000' + i,
  controls: '\u0001\u001f\u007f\u2028\u2029',
  astral: '\u{1F600}\u{10FFFF}\u0301e\u0301',
  long: '长'.repeat(200000 + i),
  deep: JSON.parse('['.repeat(64) + i + ']'.repeat(64)),
  numbers: [0, -0.5, 2 ** 53 - 1, -(2 ** 53) + 1, 1e300],
});
// The application writes free values with their keys sorted: compare them as sets of members.
const canonical = (v) => JSON.stringify(v, (k, x) =>
  x && typeof x === 'object' && !Array.isArray(x) ? Object.fromEntries(Object.entries(x).sort()) : x);
const sameJson = (a, b) => canonical(a) === canonical(b);
// The rail's panel `panel`, then its item `item`, as a user clicks them.
const go = async (panel, item) => {
  if (!named(item, document.querySelector("aside[aria-label='" + panel + "']") || undefined))
    await click(panel, () => named(panel, document.querySelector("nav[aria-label='导航']")));
  await click(item, () => named(item, document.querySelector("aside[aria-label='" + panel + "']")));
};
)JS";

class BridgeStressE2e : public qv::e2e::PageTest {
  protected:
    BridgeStressE2e() : PageTest(kStressHelpers) {}

    void start() {
        start_app(json{
            {"routes",
             json::array({{{"route", "GET /article/get/3"}, {"hold", true}, {"hold_ms", kHeldReadMs}}})}});
        ASSERT_EQ(open_main_window(), "") << output();
        main_ = driver_->current();
        ASSERT_EQ(wait_for_daemon(), "") << output();
    }

    // A text file of `bytes` bytes in the home folder, mixing one-, two-, three- and four-byte
    // characters so a reply that loses or splits one is seen; returns its path.
    std::string big_text_file(std::size_t bytes) {
        const std::filesystem::path path = home_.path() / "Documents" / "big.txt";
        std::filesystem::create_directories(path.parent_path());
        const std::string piece = "line ¢ 中文 \xf0\x9f\x98\x80 \"quoted\" \\ \t tab\n";
        std::string text;
        text.reserve(bytes + piece.size());
        while (text.size() + piece.size() <= bytes) text += piece;
        std::ofstream(path, std::ios::binary) << text;
        big_chars_ = 0;
        // The page counts UTF-16 code units: the four-byte character is two.
        for (std::size_t i = 0; i < text.size(); ++i) {
            const auto c = static_cast<unsigned char>(text[i]);
            if ((c & 0xC0) != 0x80) big_chars_ += c >= 0xF0 ? 2 : 1;
        }
        return path.string();
    }

    // The application is still running and answers a plain call with its whole value.
    void expect_alive_and_whole() {
        ASSERT_TRUE(qv::e2e::alive(app_pid_)) << "the application ended\n" << output();
        driver_->switch_to(main_);
        STEP(R"JS(
const args = {plain: 'value', n: [1, 2, 3]};
const r = await cmd('qv_test_echo', args);
if (!sameJson(r.args, args) || r.window !== 'main') throw new Error('echo came back as ' + JSON.stringify(r));
const s = await cmd('get_server_status', {});
if (typeof s.port !== 'number') throw new Error('status came back as ' + JSON.stringify(s));
)JS");
    }

    std::string main_;
    std::size_t big_chars_ = 0;
};

TEST_F(BridgeStressE2e, LargeRepliesBesideSmallOnesAndOddArgumentsComeBackWhole) {
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string path = big_text_file(5 << 20);
    // Each round: two 5 MB replies, the system information, and a burst of small calls with odd
    // arguments, all at once. Every reply must be the whole value it stands for. Two rounds a step
    // keep each step within the driver's script time.
    for (int step_round = 0; step_round < 20; step_round += 2) {
        STEP("const path = " + json(path).dump() + "; const chars = " + std::to_string(big_chars_) +
             "; const first = " + std::to_string(step_round) + R"JS(;
for (let round = first; round < first + 2; round++) {
  const odd = Array.from({length: 12}, (_, i) => oddArgs(round * 12 + i));
  const [a, b, info, ...echoes] = await Promise.all([
    cmd('read_text_file_utf8', {path}),
    cmd('read_text_file_utf8', {path}),
    cmd('get_system_info', {}),
    ...odd.map((args) => cmd('qv_test_echo', args)),
  ]);
  if (typeof a !== 'string' || a.length !== chars || a !== b)
    throw new Error('round ' + round + ': the file came back as ' + typeof a + ' of ' + (a && a.length));
  if (!info || typeof info !== 'object' || Object.keys(info).length === 0)
    throw new Error('round ' + round + ': system information came back as ' + JSON.stringify(info));
  echoes.forEach((e, i) => {
    for (const key of Object.keys(odd[i]))
      if (!sameJson(e.args[key], odd[i][key]))
        throw new Error('round ' + round + ': echo ' + i + ' changed ' + key + ' to ' + JSON.stringify(e.args[key]).slice(0, 80));
  });
  // Lone surrogates cannot be read as JSON text: the call is refused, never answered empty.
  const lone = await call('qv_test_echo', {s: '\uD800x\uDC00'});
  if (!lone || typeof lone !== 'object' || (lone.ok !== true && typeof lone.error !== 'string'))
    throw new Error('round ' + round + ': a lone surrogate came back as ' + JSON.stringify(lone));
}
)JS");
    }
    ASSERT_NO_FATAL_FAILURE(expect_alive_and_whole());
}

TEST_F(BridgeStressE2e, HeldRepliesOfReloadedPagesAndClosedWindowsAreDropped) {
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string path = big_text_file(2 << 20);
    // Calls whose replies come after their page has gone: held daemon reads, large files and
    // small calls, left waiting in a window that closes or a page that reloads.
    const std::string leave_calls = "const path = " + json(path).dump() + R"JS(;
let settled = 0;
for (let i = 0; i < 16; i++) call('get_article', {id: 3}).finally(() => settled++);
for (let i = 0; i < 4; i++) call('read_text_file_utf8', {path});
for (let i = 0; i < 8; i++) call('qv_test_sleep', {ms: 200 + i * 100});
await sleep(300);
if (settled) throw new Error(settled + ' held calls were not held');
)JS";
    for (int round = 0; round < 4; ++round) {
        const std::string label = "stress-" + std::to_string(round);
        STEP("await cmd('qv_test_open_window', {label: '" + label + "', url: '/', title: '" + label + "'});");
        std::string other;
        for (int i = 0; i < 100 && other.empty(); ++i) {
            for (const auto& h : driver_->handles())
                if (h != main_) other = h;
            if (other.empty()) std::this_thread::sleep_for(50ms);
        }
        ASSERT_FALSE(other.empty()) << output();
        driver_->switch_to(other);
        ASSERT_TRUE(driver_->wait_ready()) << output();
        STEP(leave_calls);
        driver_->switch_to(main_);
        STEP("await cmd('plugin:window|close', {label: '" + label + "'});");
        for (int i = 0; i < 100 && driver_->handles().size() != 1; ++i) std::this_thread::sleep_for(50ms);
        ASSERT_EQ(driver_->handles().size(), 1u) << output();

        STEP(leave_calls + " setTimeout(() => location.reload(), 0);");
        std::this_thread::sleep_for(500ms);
        ASSERT_TRUE(driver_->wait_ready()) << output();
        ASSERT_EQ(wait_for_daemon(), "") << output();
    }
    // The last held replies come and go.
    std::this_thread::sleep_for(std::chrono::milliseconds(kHeldReadMs) + 1500ms);
    ASSERT_NO_FATAL_FAILURE(expect_alive_and_whole());
}

TEST_F(BridgeStressE2e, AWalkThroughTheWindowsLeavesEveryReplyWhole) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(driver_->sign_in(), "") << output();
    // Each round visits the pages of the rail, opens and closes an article editor and a publish
    // window, while the main page keeps a few calls of its own in flight as its stores do.
    for (int round = 0; round < 3; ++round) {
        driver_->switch_to(main_);
        STEP(R"JS(
const pages = [['总览', '仪表盘'], ['内容库', '全部内容'], ['创作助手', '我的知识库'], ['创作助手', 'AI 工坊'],
  ['发布', '发布记录'], ['账号库', '平台概览'], ['账号库', '账号管理'], ['账号库', '发布配置'],
  ['配置库', '代理池'], ['配置库', '指纹模板']];
for (const [panel, item] of pages) {
  const background = Promise.all([cmd('get_settings', {}), cmd('get_server_status', {}), cmd('get_system_info', {})]);
  await go(panel, item);
  await sleep(150);
  await background;
}
)JS");
        ASSERT_TRUE(driver_->click_button("创作")) << output();
        ASSERT_TRUE(driver_->click_button("文章Markdown创作", "[role='menu']")) << output();
        ASSERT_TRUE(driver_->switch_to_page("/article-editor")) << output();
        ASSERT_TRUE(driver_->wait_ready()) << output();
        ASSERT_TRUE(driver_->wait_for_text("新建文章")) << output();
        STEP("await Promise.all([cmd('get_settings', {}), cmd('get_system_info', {})]);");
        driver_->switch_to(main_);
        ASSERT_EQ(open_publish_window_for_the_welcome_article(), "");
        STEP("await Promise.all([cmd('get_settings', {}), cmd('get_server_status', {})]);");
        driver_->switch_to(main_);
        STEP(R"JS(
for (const label of await cmd('plugin:window|get_all_windows', {}))
  if (label !== 'main') await cmd('plugin:window|close', {label});
)JS");
        for (int i = 0; i < 100 && driver_->handles().size() != 1; ++i) std::this_thread::sleep_for(50ms);
        ASSERT_EQ(driver_->handles().size(), 1u) << output();
    }
    ASSERT_NO_FATAL_FAILURE(expect_alive_and_whole());
}

}  // namespace
