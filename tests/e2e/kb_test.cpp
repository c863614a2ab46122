// The knowledge-base commands in the real application: after a sign-in the service holds the
// master key, and the page's calls reach the service through the application.
#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "driver.hpp"
#include "fixtures/fake_provider.hpp"
#include "fixtures/scripted_server.hpp"
#include "fixtures/test_paths.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using qv::e2e::Driver;

namespace {

using qv::test::read_file;

// The page's helpers: a call whose reply is unwrapped into its value, or thrown as its error.
const std::string kCall = R"JS(
const kb = async (cmd, args) => {
  const r = await call(cmd, args);
  if (!r.ok) throw r.error;
  return 'json' in r ? JSON.parse(r.json) : r.value;
};
)JS";

// Fixture for every test below: a fresh HOME and work folder per test, one Driver started in SetUp
// against the built application, and the application's log kept with the test's artifacts. Dialog
// answers are read from answers() and notifications are written to notifications(), both inside
// the work folder.
class KbE2e : public ::testing::Test {
protected:
    void SetUp() override {
        // Makes this process the subreaper of its descendants, so processes orphaned when the
        // driver or application exits are reparented here; the Driver destructor's waitpid(-1)
        // loop then reaps them.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        // Made before the driver starts, so TearDown can copy the log there even when a test stops
        // early.
        shots_ = qv::e2e::fresh_artifacts_dir();
        // Each test starts signed out with empty folders; the driver's and application's output
        // both go to output.log in the work folder.
        driver_ = std::make_unique<Driver>(Driver::Options{
            .binary = qv::test::bin_dir() / "quorvane",
            .home = home_.path(),
            .env = {{"QUORVANE_STANDIN_HOME", (work_.path() / "standin").string()},
                    {"QUORVANE_TEST_CLOSE_DIALOGS", "1"},
                    {"QUORVANE_TEST_DIALOG_ANSWERS", answers().string()},
                    {"QUORVANE_TEST_NOTIFICATIONS", notifications().string()}},
            .output = work_.path() / "output.log"});
    }
    void TearDown() override {
        // The driver and its processes end first, so nothing is still writing when the log is
        // copied.
        driver_.reset();
        std::error_code ec;
        // The error_code overload keeps a missing log from throwing during teardown.
        fs::copy_file(work_.path() / "output.log", shots_ / "output.log", fs::copy_options::overwrite_existing, ec);
    }
    // Reads the whole log on each call; tests append it to failure messages and
    // rebuild_from_the_panel polls it.
    std::string output() const { return read_file(work_.path() / "output.log"); }
    // The label of the button the next dialog is answered with; no line closes it unanswered.
    fs::path answers() const { return work_.path() / "dialog-answers.txt"; }
    // Truncates, so the file holds only the latest label, for example '确定' written before the
    // rebuild button is pressed.
    void answer_next_dialog(const std::string& button) const { std::ofstream(answers(), std::ios::trunc) << button << '\n'; }
    // Desktop notifications the application would have shown, one JSON line each.
    fs::path notifications() const { return work_.path() / "notifications.jsonl"; }
    // "重建所有索引" on the settings page, its question answered in the application's own box, until the
    // panel shows the rebuild done and the index whole.
    testing::AssertionResult rebuild_from_the_panel();

    // Declared before driver_, so on destruction the driver goes before the folders it points at.
    qv::test::TempDir home_;
    qv::test::TempDir work_;
    fs::path shots_;
    std::unique_ptr<Driver> driver_;
};

TEST_F(KbE2e, AfterSignInTheKeyIsSetAndCallsReachTheService) {
    // Prints the application log when no session came up.
    ASSERT_TRUE(driver_->ready()) << output();
    // Waits for a window whose address has the application's own scheme, then for the bridge in
    // it.
    ASSERT_TRUE(driver_->switch_to_page("quorvane://localhost/"));
    ASSERT_TRUE(driver_->wait_ready());
    ASSERT_TRUE(driver_->wait_for_text("登录账号")) << output();

    // Before the sign-in the service may be up, but it holds no key.
    json before = driver_->script(kCall + R"JS(
run(async () => {
  for (let i = 0; i < 200; i++) {
    const c = await kb('kb_get_connection');
    if (c.ready) return c;
    await sleep(50);
  }
  return await kb('kb_get_connection');
});
)JS");
    // The script waited up to 200 × 50 ms (10 s) for ready and then read once more, so a service
    // that never became ready comes back with ready false. The value() fallbacks make a missing
    // field fail both checks.
    EXPECT_EQ(before.value("ready", false), true) << before.dump() << output();
    EXPECT_EQ(before.value("master_key_set", true), false) << before.dump();

    // Signed in by hand rather than through sign_in(), which would also wait for the main frame;
    // the script below does its own waiting on master_key_set.
    const std::string input = driver_->find("input[aria-label='验证码']");
    ASSERT_FALSE(input.empty());
    ASSERT_TRUE(driver_->type(input, "246810"));
    ASSERT_TRUE(driver_->click(driver_->find("form button[type='submit']")));

    // The bridge hands the key over after the sign-in; the connection read after it shows it.
    json after = driver_->script(kCall + R"JS(
run(async () => {
  for (let i = 0; i < 300; i++) {
    const c = await kb('kb_get_connection');
    if (c.master_key_set) break;
    await sleep(50);
  }
  const conn = await kb('kb_get_connection');
  const made = await kb('kb_create_knowledge_base', {body: {name: '端到端知识库'}});
  const all = await kb('kb_list_knowledge_bases');
  let refused = null;
  try { await kb('kb_create_knowledge_base', {body: {description: 'x'}}); } catch (e) { refused = e; }
  const imported = await kb('kb_list_articles', {kbId: made.id, page: 1, pageSize: 20});
  return {conn, made, names: all.list.map((b) => b.name), total: all.total, refused, articles: imported.total};
});
)JS");
    // A rejected step comes back as {thrown} from the prelude's run().
    ASSERT_FALSE(after.contains("thrown")) << after.dump() << output();
    // The script waited up to 300 × 50 ms (15 s) for the key and then read the connection again,
    // so a key that never arrived shows as false here.
    EXPECT_EQ(after["conn"]["master_key_set"], true) << after.dump();
    EXPECT_EQ(after["made"]["name"], "端到端知识库");
    EXPECT_EQ(after["total"], 1);
    EXPECT_EQ(after["names"], json::array({"端到端知识库"}));
    // A create without a name is refused by the command's argument check, and kb() throws the
    // error text unchanged.
    EXPECT_EQ(after["refused"],
              "invalid args `body` for command `kb_create_knowledge_base`: missing field `name`");
    // A new base starts with no articles, so the listing's total is 0.
    EXPECT_EQ(after["articles"], 0);
    EXPECT_TRUE(driver_->screenshot(shots_ / "01-signed-in.png"));
}

// A rebuild started from the page: its events reach the page, and a second start is refused while
// the embeddings it waits for are held back.
TEST_F(KbE2e, ARebuildsEventsReachThePageAndASecondStartIsRefused) {
    // Serves the embedding requests of the rebuild below.
    qv::test::ScriptedServer embeddings;
    // Four queued replies that hold back their headers, so the rebuild is still running when the
    // second start is tried.
    for (int i = 0; i < 4; ++i) embeddings.add(qv::test::Reply::stall_before_head());
    ASSERT_TRUE(driver_->ready()) << output();
    ASSERT_TRUE(driver_->switch_to_page("quorvane://localhost/"));
    ASSERT_TRUE(driver_->wait_ready());
    // sign_in() returns an empty string on success, otherwise the step that failed.
    ASSERT_EQ(driver_->sign_in(), "") << output();

    // The page's own event object is wrapped: deliveries for handler ids of 90000 and above are
    // recorded in window.__kbEvents, and the rest go on to the page. The listener ids 90001 and
    // 90002 lie above that line. Both starts use the raw call(), so a refusal comes back as {ok:
    // false, error} instead of being thrown.
    json started = driver_->script(kCall + R"JS(
run(async () => {
  for (let i = 0; i < 300; i++) {
    if ((await kb('kb_get_connection')).master_key_set) break;
    await sleep(50);
  }
  await kb('kb_create_llm_config', {body: {provider: 'openai', api_key: 'sk-e2e', model: 'gpt-e2e',
    base_url: ')JS" + embeddings.url("/v1") + R"JS(', embed_model: 'embed-e2e', embed_dim: 1536}});
  // Events this script listens to are recorded beside the page's own delivery.
  window.__kbEvents = [];
  const page = window.__QUORVANE__;
  window.__QUORVANE__ = {deliver(event, payload, id) {
    if (id >= 90000) window.__kbEvents.push({event, payload}); else page.deliver(event, payload, id);
  }};
  await call('plugin:event|listen', {event: 'kb:rebuild:progress', handler: 90001});
  await call('plugin:event|listen', {event: 'kb:rebuild:error', handler: 90002});
  const first = await call('kb_rebuild_indexes_stream');
  const second = await call('kb_rebuild_indexes_stream');
  return {first, second};
});
)JS");
    ASSERT_FALSE(started.contains("thrown")) << started.dump() << output();
    EXPECT_EQ(started["first"]["ok"], true) << started.dump();
    // The second start arrives while the first waits on the stalled embeddings, so the service
    // refuses it with its own message.
    EXPECT_EQ(started["second"]["ok"], false) << started.dump();
    EXPECT_EQ(started["second"]["error"], "索引重建已在进行中，请勿重复触发");
    // Waits until the rebuild's first embedding request has reached the server before letting the
    // held replies go.
    ASSERT_TRUE(embeddings.wait_request(0, std::chrono::seconds(10)).has_value()) << output();
    embeddings.release();

    // Polls up to 300 × 50 ms (15 s) for an end: an error event, or a progress payload whose type
    // is something other than 'progress'. Every recorded event is returned either way.
    json seen = driver_->script(R"JS(
run(async () => {
  for (let i = 0; i < 300; i++) {
    const end = window.__kbEvents.find((e) => e.event === 'kb:rebuild:error' ||
                                             (e.payload && e.payload.type && e.payload.type !== 'progress'));
    if (end) break;
    await sleep(50);
  }
  return window.__kbEvents;
});
)JS");
    ASSERT_TRUE(seen.is_array()) << seen.dump() << output();
    ASSERT_FALSE(seen.empty()) << output();
    // The rebuild reports progress before it ends.
    EXPECT_EQ(seen.front()["event"], "kb:rebuild:progress") << seen.dump();
    // The held-back model fails the rebuild: the service's own end arrives as a progress record.
    const json& last = seen.back();
    // Either form of the end is accepted as the last event.
    EXPECT_TRUE(last["event"] == "kb:rebuild:error" || last["payload"]["type"] == "error") << seen.dump();
    EXPECT_TRUE(driver_->screenshot(shots_ / "02-rebuild.png"));
}

// A title stream started from the page: its deltas arrive tagged with the task id and join to the
// one-shot title, and the stream ends with done.
TEST_F(KbE2e, ATitleStreamsDeltasReachThePageAndJoinToTheOneShotTitle) {
    ASSERT_TRUE(driver_->ready()) << output();
    ASSERT_TRUE(driver_->switch_to_page("quorvane://localhost/"));
    ASSERT_TRUE(driver_->wait_ready());
    ASSERT_EQ(driver_->sign_in(), "") << output();

    // Configures the mock provider and records the three generate events (handler ids 90011 to
    // 90013) as in the rebuild test. It takes a one-shot title, starts a stream with the same
    // content, and waits up to 15 s for a non-delta event carrying the stream's taskId. Only
    // events with that taskId are returned, with their delta texts joined.
    json got = driver_->script(kCall + R"JS(
run(async () => {
  for (let i = 0; i < 300; i++) {
    if ((await kb('kb_get_connection')).master_key_set) break;
    await sleep(50);
  }
  await kb('kb_create_llm_config', {body: {provider: 'mock', model: 'm', embed_provider: 'mock',
    embed_model: 'e', embed_dim: 1536}});
  window.__kbEvents = [];
  const page = window.__QUORVANE__;
  window.__QUORVANE__ = {deliver(event, payload, id) {
    if (id >= 90000) window.__kbEvents.push({event, payload}); else page.deliver(event, payload, id);
  }};
  await call('plugin:event|listen', {event: 'kb:generate:delta', handler: 90011});
  await call('plugin:event|listen', {event: 'kb:generate:done', handler: 90012});
  await call('plugin:event|listen', {event: 'kb:generate:error', handler: 90013});
  const payload = {content: '一篇关于向量检索的文章'};
  const whole = await kb('kb_generate_title', {payload});
  const taskId = await kb('kb_stream_title', {payload});
  for (let i = 0; i < 300; i++) {
    if (window.__kbEvents.some((e) => e.event !== 'kb:generate:delta' && e.payload.taskId === taskId)) break;
    await sleep(50);
  }
  const mine = window.__kbEvents.filter((e) => e.payload.taskId === taskId);
  return {whole: whole.content, events: mine.map((e) => e.event),
          text: mine.filter((e) => e.event === 'kb:generate:delta').map((e) => e.payload.text).join('')};
});
)JS");
    ASSERT_FALSE(got.contains("thrown")) << got.dump() << output();
    ASSERT_TRUE(got["events"].is_array()) << got.dump();
    // At least one delta plus the event that ended the stream.
    ASSERT_GE(got["events"].size(), 2u) << got.dump();
    EXPECT_EQ(got["events"].back(), "kb:generate:done") << got.dump();
    // The joined deltas must equal the one-shot title for the same content.
    EXPECT_EQ(got["text"], got["whole"]) << got.dump();
    // Checked only by its prefix, so the rest of the mock reply may change freely.
    EXPECT_TRUE(got["whole"].get<std::string>().starts_with("[mock:m] ")) << got.dump();
}

}  // namespace

namespace {

// The first base, "端到端素材", made from the empty list, and one article pasted into it, embedded.
testing::AssertionResult paste_into_new_base(Driver& d) {
    // Each step returns a failure that names it. The helper needs the signed-in main frame and no
    // base yet, since it waits for the empty-list text.
    d.go("/kb");
    if (!d.wait_for_text("还没有知识库")) return testing::AssertionFailure() << "no empty list";
    if (!d.click_button("新建知识库")) return testing::AssertionFailure() << "no new-base button";
    const std::string name = d.find("input[placeholder='例如：个人随笔']");
    if (name.empty() || !d.type(name, "端到端素材")) return testing::AssertionFailure() << "no name field";
    // Scoped to the open dialog, so only the dialog's button with that label is clicked.
    if (!d.click_button("创建", "[role='dialog']")) return testing::AssertionFailure() << "no create button";
    if (!d.wait_for_text("还没有文章")) return testing::AssertionFailure() << "the base did not open";
    // The same label is on the page and in the import dialog: this click opens the dialog, and the
    // later scoped click submits it.
    if (!d.click_button("导入文章")) return testing::AssertionFailure() << "no import button";
    const std::string title = d.find("[role='dialog'] input[placeholder='例如：我的第一篇文章']");
    const std::string body = d.find("[role='dialog'] textarea");
    // An empty textarea id makes type() fail, which is reported with the title typing.
    if (title.empty() || !d.type(title, "提纲练习") || !d.type(body, "写作先列提纲，再补细节。提纲让结构清楚。"))
        return testing::AssertionFailure() << "typing the article";
    if (!d.click_button("导入文章", "[role='dialog']")) return testing::AssertionFailure() << "no import in the dialog";
    // An article reaches done only after it is embedded, so this waits up to 30 s.
    if (d.until("!!document.querySelector('[data-status=\"done\"]')", 30000) != json(true))
        return testing::AssertionFailure() << "the article never became done";
    return testing::AssertionSuccess();
}

}  // namespace

// The knowledge-base pages on the real service: the trial provider, a base, a pasted article that
// gets embedded, a search whose hit shows its mark, and the statistics page.
TEST_F(KbE2e, ThePagesWalkFromTheTrialProviderToASearchHit) {
    ASSERT_TRUE(driver_->ready()) << output();
    ASSERT_TRUE(driver_->switch_to_page("quorvane://localhost/"));
    ASSERT_TRUE(driver_->wait_ready());
    ASSERT_EQ(driver_->sign_in(), "") << output();

    driver_->go("/settings/llm");
    ASSERT_TRUE(driver_->wait_for_text("第 1 步 · 选择 AI 服务")) << output();
    ASSERT_TRUE(driver_->click_button("先体验（无需 Key）"));
    ASSERT_TRUE(driver_->wait_for_text("已保存的服务")) << output();
    ASSERT_TRUE(driver_->wait_for_text("向量索引状态")) << output();
    EXPECT_TRUE(driver_->screenshot(shots_ / "01-llm-settings.png"));

    ASSERT_TRUE(paste_into_new_base(*driver_)) << output();
    EXPECT_TRUE(driver_->screenshot(shots_ / "02-kb-detail.png"));

    ASSERT_TRUE(driver_->click_button("语义检索"));
    const std::string query = driver_->find("input[aria-label='检索内容']");
    ASSERT_FALSE(query.empty());
    ASSERT_TRUE(driver_->type(query, "提纲"));
    ASSERT_TRUE(driver_->click_button("语义检索", "[aria-label='语义检索']"));
    EXPECT_EQ(driver_->until("[...document.querySelectorAll('mark')].some((m) => m.textContent === '提纲')", 15000), json(true))
        << output();
    EXPECT_TRUE(driver_->screenshot(shots_ / "03-kb-search.png"));

    driver_->go("/kb/stats");
    ASSERT_TRUE(driver_->wait_for_text("使用统计")) << output();
    EXPECT_TRUE(driver_->wait_for_text("调用次数"));
    EXPECT_TRUE(driver_->screenshot(shots_ / "04-kb-stats.png"));
}

namespace {

// A pointer click on an element brought to the middle of its scrolling area first: the window is
// small, and an element at its lower edge lies under the status bar.
bool press(Driver& d, const std::string& element) {
    // An empty id is refused before any request is sent.
    if (element.empty()) return false;
    // The element is passed as a script argument in WebDriver's element-reference form, so the
    // page receives the element itself; the scroll's answer is ignored.
    d.call("POST", "/session/" + d.session() + "/execute/sync",
           json{{"script", "arguments[0].scrollIntoView({block: 'center'});"},
                {"args", json::array({json{{"element-6066-11e4-a52e-4f735466cecf", element}}})}});
    // The driver's click, made where the element now sits, in the middle of its area.
    return d.click(element);
}

// Clicks, through the driver, the first enabled element matching `css` whose text contains `text`.
bool click_matching(Driver& d, const std::string& css, const std::string& text) {
    // Uses textContent.includes rather than the exact match of click_button, so a card or row
    // holding the text among other text also matches.
    const std::string pick = "[...document.querySelectorAll(" + json(css).dump() + ")].find((e) => e.textContent.includes(" +
                             json(text).dump() + ") && !e.disabled)";
    // Up to 15 s for such an element to exist.
    if (d.until("!!" + pick) != json(true)) return false;
    // An element returned from a sync script comes back as WebDriver's element reference, an
    // object with a single member.
    const json el = d.sync_script("return " + pick + ";");
    if (!el.is_object() || el.empty()) return false;
    // That member's value is the element id handed to press().
    return press(d, el.begin().value().get<std::string>());
}

// The wizard's custom provider: the address and a key, the discovery that leaving the key field
// starts, then the finish. The discovery is over once the provider saw it and the page no longer
// says it runs.
testing::AssertionResult set_up_custom(Driver& d, const qv::test::FakeProvider& provider, const std::string& key) {
    // The wizard's first step must already be on screen.
    if (!d.wait_for_text("第 1 步 · 选择 AI 服务")) return testing::AssertionFailure() << "no wizard";
    if (!press(d, d.find("[role='radio'][aria-label='自定义']"))) return testing::AssertionFailure() << "no custom card";
    if (!d.click_button("下一步")) return testing::AssertionFailure() << "step 1 stuck";
    if (!d.wait_for_text("第 2 步 · 粘贴 API Key")) return testing::AssertionFailure() << "no step 2";
    const std::string address = d.find("label input");
    const std::string field = d.find("input[placeholder^='粘贴你的 API Key']");
    if (address.empty() || field.empty()) return testing::AssertionFailure() << "no fields";
    // Requests are counted before typing, so only a discovery started after this point counts
    // below.
    const std::size_t before = provider.request_count();
    if (!d.type(address, provider.base_url()) || !d.type(field, key)) return testing::AssertionFailure() << "typing";
    // Pressing the address field moves focus off the key field, which starts discovery.
    if (!press(d, address)) return testing::AssertionFailure() << "leaving the key field";
    bool asked = false;
    // Up to 200 × 50 ms (10 s) for any new request whose path ends in /models.
    for (int i = 0; i < 200 && !asked; ++i) {
        const auto sent = provider.requests();
        for (std::size_t j = before; j < sent.size(); ++j) asked = asked || sent[j].path.ends_with("/models");
        if (!asked) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!asked) return testing::AssertionFailure() << "no discovery reached the provider";
    // Discovery is over once the running message is gone from the page text (up to 15 s).
    if (d.until("!document.body.innerText.includes('正在识别可用模型…')") != json(true))
        return testing::AssertionFailure() << "discovery never ended";
    if (!d.click_button("下一步")) return testing::AssertionFailure() << "step 2 stuck";
    if (!d.click_button("完成并开始使用")) return testing::AssertionFailure() << "no finish";
    return testing::AssertionSuccess();
}

}  // namespace

testing::AssertionResult KbE2e::rebuild_from_the_panel() {
    // Written before the click, so the application's question is answered with '确定' as soon as it
    // appears.
    answer_next_dialog("确定");
    // Found by contained text among all buttons, then scrolled into view and pressed.
    if (!click_matching(*driver_, "button", "重建所有索引")) return testing::AssertionFailure() << "no rebuild button";
    // The application logs each dialog it shows; this waits up to 100 × 50 ms (5 s) for the line
    // with the 'Quorvane' title.
    for (int i = 0; i < 100 && output().find("[dialog] shown: Quorvane\n") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (output().find("[dialog] shown: Quorvane\n") == std::string::npos) return testing::AssertionFailure() << "no question";
    // Waits while a page script dialog is still open: alert_text(0) makes a single check, and a
    // string means one is open; up to 200 checks.
    for (int i = 0; i < 200 && driver_->alert_text(0).has_value(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // A paragraph starting with '✓ ' marks the finished rebuild; waits up to 60 s.
    if (driver_->until("[...document.querySelectorAll('p')].some((p) => p.textContent.startsWith('✓ '))", 60000) != json(true))
        return testing::AssertionFailure() << "no completion";
    // The index status text shows the panel read its figures again after the rebuild.
    if (!driver_->wait_for_text("向量索引正常")) return testing::AssertionFailure() << "the figures were not read again";
    return testing::AssertionSuccess();
}

namespace {

// One JSON value per non-empty line. A line that fails to parse is kept as a discarded value
// instead of throwing, so it still counts in the size.
json lines_of(const std::string& text) {
    json out = json::array();
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(json::parse(line, nullptr, false));
    return out;
}

}  // namespace

// The real-provider road through the pages: a custom provider found by discovery whose size the
// empty index takes at the first import, a second one of another size that asks for a rebuild,
// the rebuild and its notification, a pasted and a fetched article, a search hit, a title and a
// failed summary, and their statistics.
TEST_F(KbE2e, ACustomProviderARebuildTwoImportsAndTheirStatistics) {
    // The first provider offers a chat model and an embedding model and reports 1024 as the
    // embedding size.
    qv::test::FakeProvider first;
    first.set_models({"gpt-e2e", "text-embedding-3-small"});
    first.set_dim(1024);
    // The second sets no size; the test expects its model size to read 1536 on the panel.
    qv::test::FakeProvider second;
    second.set_models({"chat-two", "bge-m3"});
    // Serves one HTML article for the URL import.
    qv::test::ScriptedServer site;
    site.route("/notes/outline.html",
               qv::test::Reply(200)
                   .header("Content-Type", "text/html; charset=utf-8")
                   .body("<!doctype html><html><head><meta charset='utf-8'><title>网页提纲</title></head><body>"
                         "<article><h1>网页提纲</h1><p>长文先写提纲，每段一句主旨。提纲写好后再展开论证与例子，"
                         "这样读者能跟上结构。</p><p>写完再回到提纲检查每段是否切题。</p></article></body></html>"));
    ASSERT_TRUE(driver_->ready()) << output();
    ASSERT_TRUE(driver_->switch_to_page("quorvane://localhost/"));
    ASSERT_TRUE(driver_->wait_ready());
    ASSERT_EQ(driver_->sign_in(), "") << output();

    // A model of 1,024 values on the fresh index of 1,536, nothing imported: nothing to rebuild.
    driver_->go("/settings/llm");
    // Discovery against the first provider, with its own key.
    ASSERT_TRUE(set_up_custom(*driver_, first, "sk-e2e-first-0001")) << output();
    ASSERT_TRUE(driver_->wait_for_text("已保存的服务", 30000)) << output();
    EXPECT_TRUE(driver_->wait_for_text("自定义 · gpt-e2e"));
    EXPECT_TRUE(driver_->wait_for_text("向量：自定义 · text-embedding-3-small"));
    EXPECT_TRUE(driver_->wait_for_text("向量索引正常")) << output();
    // Nothing is stored yet, so the index has no size, while the model reports 1024.
    EXPECT_TRUE(driver_->wait_for_text("当前索引维度：尚无向量（首次导入时采用模型的维度） · 当前模型维度：1024")) << output();
    // With nothing to rebuild, the rebuild button must be absent from the page.
    EXPECT_EQ(driver_->until("!document.body.innerText.includes('重建所有索引')"), json(true));
    EXPECT_TRUE(driver_->screenshot(shots_ / "01-first-provider.png"));

    // The first import fixes the index size at the model's 1024.
    ASSERT_TRUE(paste_into_new_base(*driver_)) << output();

    driver_->go("/settings/llm");
    ASSERT_TRUE(driver_->wait_for_text("当前索引维度：1024 · 当前模型维度：1024")) << output();
    // Adds a second provider, which opens the wizard again.
    ASSERT_TRUE(driver_->click_button("新增"));
    ASSERT_TRUE(set_up_custom(*driver_, second, "sk-e2e-second-0002")) << output();
    ASSERT_TRUE(driver_->wait_for_text("自定义 · chat-two", 30000)) << output();
    // The index keeps 1024 while the new model reports 1536, so the panel asks for a rebuild.
    ASSERT_TRUE(driver_->wait_for_text("检测到向量维度不一致，需要重建索引")) << output();
    EXPECT_TRUE(driver_->wait_for_text("当前索引维度：1024 · 当前模型维度：1536"));
    EXPECT_TRUE(driver_->screenshot(shots_ / "02-dimension-mismatch.png"));

    // The rebuild asks first, in the application's own box.
    ASSERT_TRUE(rebuild_from_the_panel()) << output();
    // After the rebuild the stored vectors have the new model's size.
    EXPECT_TRUE(driver_->wait_for_text("当前索引维度：1536 · 当前模型维度：1536")) << output();
    EXPECT_TRUE(driver_->screenshot(shots_ / "03-rebuilt.png"));
    json sent;
    // Up to 100 × 50 ms (5 s) for the notifications file to hold any line.
    for (int i = 0; i < 100 && sent.empty(); ++i) {
        sent = lines_of(read_file(notifications()));
        if (sent.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Exactly one notification is expected, the rebuild's.
    ASSERT_EQ(sent.size(), 1u) << sent.dump() << output();
    EXPECT_EQ(sent[0]["title"], "向量索引重建完成") << sent.dump();

    driver_->go("/kb");
    // Opens the base through its card in the list.
    ASSERT_TRUE(click_matching(*driver_, "article", "端到端素材")) << output();
    ASSERT_TRUE(driver_->wait_for_text("提纲练习")) << output();
    ASSERT_TRUE(driver_->click_button("导入文章"));
    // Switches the import dialog to URL import.
    ASSERT_TRUE(driver_->click_button("URL 导入", "[role='dialog']"));
    const std::string url = driver_->find("[role='dialog'] input[placeholder^='https://']");
    ASSERT_FALSE(url.empty());
    ASSERT_TRUE(driver_->type(url, site.url("/notes/outline.html")));
    ASSERT_TRUE(driver_->click_button("导入 URL", "[role='dialog']"));
    // The pasted article and the fetched one, both embedded, within 30 s.
    EXPECT_EQ(driver_->until("document.querySelectorAll('[data-status=\"done\"]').length === 2", 30000), json(true))
        << output();
    EXPECT_TRUE(driver_->wait_for_text("网页提纲"));
    // The ready counter's text is its label followed by the count of ready articles.
    EXPECT_EQ(driver_->until("document.querySelector('[aria-label=\"已就绪\"]')?.textContent"), json("已就绪 2"));
    // Confirms the site was really fetched: its first request arrived.
    EXPECT_TRUE(site.wait_request(0, std::chrono::seconds(1)).has_value());
    EXPECT_TRUE(driver_->screenshot(shots_ / "04-two-articles.png"));

    ASSERT_TRUE(driver_->click_button("语义检索"));
    const std::string query = driver_->find("input[aria-label='检索内容']");
    ASSERT_FALSE(query.empty());
    ASSERT_TRUE(driver_->type(query, "提纲"));
    ASSERT_TRUE(driver_->click_button("语义检索", "[aria-label='语义检索']"));
    EXPECT_EQ(driver_->until("[...document.querySelectorAll('mark')].some((m) => m.textContent === '提纲')"), json(true))
        << output();
    EXPECT_TRUE(driver_->screenshot(shots_ / "05-search.png"));
    driver_->go("/kb");
    EXPECT_TRUE(driver_->wait_for_text("端到端素材")) << output();
    EXPECT_TRUE(driver_->screenshot(shots_ / "06-kb-list.png"));

    // A title, then a summary the provider refuses for lack of balance.
    second.set_chat_reply("提纲先行：写作的结构之道");
    // Runs the generate command named by kind and returns {text} or {refused} with the error text,
    // so neither outcome throws.
    auto generate = [&](const std::string& kind) {
        return driver_->script(kCall + "run(async () => { try { return {text: (await kb('kb_generate_" + kind +
                               "', {payload: {content: '写作先列提纲，再补细节。'}})).content}; }"
                               " catch (e) { return {refused: e}; } });");
    };
    const json titled = generate("title");
    // The title is the provider's scripted chat reply, unchanged.
    EXPECT_EQ(titled["text"], "提纲先行：写作的结构之道") << titled.dump() << output();
    // The next chat request fails with HTTP 402, so the summary is refused.
    second.fail_next(qv::test::FakeProvider::Endpoint::chat,
                     qv::test::FakeProvider::Fault::http_error(402, "insufficient balance"));
    const json summarised = generate("summary");
    EXPECT_TRUE(summarised["refused"].is_string()) << summarised.dump() << output();

    driver_->go("/kb/stats");
    ASSERT_TRUE(driver_->wait_for_text("使用统计")) << output();
    // Two generate calls were recorded: the title and the summary.
    EXPECT_EQ(driver_->until("document.querySelector('[aria-label=\"调用次数\"] strong')?.textContent"), json("2"));
    // One of those two failed: 1 of 2 shows as 50.0%.
    EXPECT_EQ(driver_->until("document.querySelector('[aria-label=\"失败率\"] strong')?.textContent"), json("50.0%"));
    EXPECT_EQ(driver_->until("document.querySelectorAll('.recharts-pie-sector').length === 2"), json(true));
    // Each record maps to 'x' when its text mentions failure and 'o' otherwise; sorted, one of
    // each gives 'ox'.
    EXPECT_EQ(driver_->until("[...document.querySelectorAll('[aria-label=\"记录列表\"] li')]"
                             ".map((li) => li.textContent.includes('失败') ? 'x' : 'o').sort().join('')"),
              json("ox"));
    EXPECT_TRUE(driver_->screenshot(shots_ / "07-stats.png"));

    // Opens the failed record's details.
    ASSERT_TRUE(click_matching(*driver_, "[aria-label='记录列表'] li", "失败"));
    const json box = driver_->until("document.querySelector('[aria-label=\"错误信息\"]')?.textContent");
    ASSERT_TRUE(box.is_string()) << box.dump() << output();
    // The drawer's text starts with the service's message and code and holds the provider's reason
    // 'insufficient balance' further on.
    EXPECT_TRUE(box.get<std::string>().starts_with("账户余额不足，请充值后重试code 4012 · ")) << box.dump();
    EXPECT_NE(box.get<std::string>().find("insufficient balance"), std::string::npos) << box.dump();
    EXPECT_TRUE(driver_->screenshot(shots_ / "08-stats-drawer.png"));
}

// A provider that refuses embeddings for a while: the pasted article and the feed's first item are
// kept and listed at once with the error table's reason, the feed is listed with its failed fetch,
// subscribing to it again is refused in Chinese, and one rebuild once the provider answers brings
// both articles to 已就绪.
TEST_F(KbE2e, AProviderThatFailsForAWhileCostsNothing) {
    // Answers both chat and embeddings for the base's configuration; embedding failures are set on
    // it below.
    qv::test::FakeProvider provider;
    qv::test::ScriptedServer site;
    // A feed with a single item for the RSS subscription.
    site.route("/feed.xml", qv::test::Reply(200)
                                .header("Content-Type", "application/rss+xml")
                                .body("<rss version=\"2.0\"><channel><title>写作周刊</title><item><title>周刊一</title>"
                                      "<link>http://example.com/1</link><description>每周一篇写作心得。</description>"
                                      "</item></channel></rss>"));
    ASSERT_TRUE(driver_->ready()) << output();
    ASSERT_TRUE(driver_->switch_to_page("quorvane://localhost/"));
    ASSERT_TRUE(driver_->wait_ready());
    ASSERT_EQ(driver_->sign_in(), "") << output();
    // Waits for the key, points a provider at the fake's address, and creates the base through
    // commands rather than through the pages.
    const json made = driver_->script(kCall + R"JS(
run(async () => {
  for (let i = 0; i < 300; i++) {
    if ((await kb('kb_get_connection')).master_key_set) break;
    await sleep(50);
  }
  await kb('kb_create_llm_config', {body: {provider: 'openai', api_key: 'sk-e2e-busy', model: 'gpt-e2e',
    base_url: ')JS" + provider.base_url() + R"JS(', embed_model: 'embed-e2e', embed_dim: 1536}});
  return await kb('kb_create_knowledge_base', {body: {name: '忙碌的服务'}});
});
)JS");
    // The new base's id is needed for its page address.
    ASSERT_TRUE(made.contains("id")) << made.dump() << output();
    // The paste and the feed's one item: each is refused once.
    provider.fail_next(qv::test::FakeProvider::Endpoint::embeddings,
                       qv::test::FakeProvider::Fault::http_error(503, "embedding service temporarily unavailable"), 2);

    driver_->go("/kb/" + made["id"].get<std::string>());
    ASSERT_TRUE(driver_->wait_for_text("还没有文章")) << output();
    ASSERT_TRUE(driver_->click_button("导入文章"));
    const std::string title = driver_->find("[role='dialog'] input[placeholder='例如：我的第一篇文章']");
    ASSERT_FALSE(title.empty());
    ASSERT_TRUE(driver_->type(title, "忙时的笔记"));
    ASSERT_TRUE(driver_->type(driver_->find("[role='dialog'] textarea"), "服务忙的时候，文章也不该丢。"));
    ASSERT_TRUE(driver_->click_button("导入文章", "[role='dialog']"));
    // The toast reports the failed import and says the article is kept for a later rebuild.
    EXPECT_TRUE(driver_->wait_for_text("导入失败：服务繁忙，请稍后再试。文章已保留，可在「AI 服务」页用「重建所有索引」完成向量化。"))
        << output();
    // The import dialog closes even though embedding failed.
    EXPECT_EQ(driver_->until("!document.querySelector('[role=\"dialog\"]')"), json(true));
    // The kept article's row, labelled by its title, shows the reason.
    EXPECT_EQ(driver_->until("document.querySelector('[aria-label=\"忙时的笔记\"]')?.innerText.includes('向量化失败：服务繁忙，请稍后再试')"),
              json(true))
        << output();
    EXPECT_TRUE(driver_->screenshot(shots_ / "01-kept-article.png"));

    // Switches to the feed tab.
    ASSERT_TRUE(driver_->click_button("RSS 订阅"));
    const std::string address = driver_->find("input[placeholder='https://example.com/feed.xml']");
    ASSERT_FALSE(address.empty());
    ASSERT_TRUE(driver_->type(address, site.url("/feed.xml")));
    ASSERT_TRUE(driver_->click_button("添加订阅"));
    EXPECT_TRUE(driver_->wait_for_text("拉取失败：服务繁忙，请稍后再试")) << output();
    // Either label is accepted for the feed's row: the channel's title or the feed's address.
    const std::string row = "document.querySelector('li[aria-label=\"写作周刊\"], li[aria-label=" + json(site.url("/feed.xml")).dump() + "]')";
    EXPECT_EQ(driver_->until("!!" + row + "?.innerText.includes('服务繁忙，请稍后再试')"), json(true)) << output();
    EXPECT_TRUE(driver_->screenshot(shots_ / "02-kept-feed.png"));
    // The message line of the first add is gone with the toast; the second add is refused.
    ASSERT_TRUE(driver_->type(address, site.url("/feed.xml")));
    ASSERT_TRUE(driver_->click_button("添加订阅"));
    EXPECT_TRUE(driver_->wait_for_text("创建订阅源失败：该 RSS 地址已在当前知识库中订阅，无需重复添加")) << output();
    // Still one feed row after the refused second add.
    EXPECT_EQ(driver_->until("document.querySelectorAll('li[aria-label]').length"), json(1));

    ASSERT_TRUE(driver_->click_button("文章"));
    // Back on the articles tab, both the paste and the feed item are listed as failed.
    EXPECT_EQ(driver_->until("document.querySelectorAll('[data-status=\"failed\"]').length === 2"), json(true)) << output();

    driver_->go("/settings/llm");
    // Failed articles leave the index incomplete, which the panel reports.
    ASSERT_TRUE(driver_->wait_for_text("索引不完整")) << output();
    // Both refusals are used up by now, so the rebuild's embeddings succeed.
    ASSERT_TRUE(rebuild_from_the_panel()) << output();
    EXPECT_TRUE(driver_->screenshot(shots_ / "03-rebuilt.png"));

    driver_->go("/kb/" + made["id"].get<std::string>());
    // Both articles are done after the rebuild.
    EXPECT_EQ(driver_->until("document.querySelectorAll('[data-status=\"done\"]').length === 2"), json(true)) << output();
    // A count of 0 is falsy, so until() returns it only when its 15 s wait runs out.
    EXPECT_EQ(driver_->until("document.querySelectorAll('[data-status=\"failed\"]').length"), json(0));
    EXPECT_TRUE(driver_->screenshot(shots_ / "04-ready.png"));
}
