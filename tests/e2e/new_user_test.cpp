// The real application as a new user meets it, with the stand-in daemon: an avatar and an article
// cover that still load after a restart on another daemon port, the pages at the window's restored
// size (800x600) and at 1440x900, the accounts page and the bell after the daemon logs an account
// out, an article written from AI 工坊 whose chosen AI title outlives an edit, and a tray quit that
// never shows the login page.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "driver.hpp"
#include "fixtures/fake_provider.hpp"
#include "fixtures/test_paths.hpp"
#include "page_test.hpp"
#include "process_tree.hpp"
#include "text/base64.hpp"
#include "tray.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using qv::e2e::Driver;

namespace {

using namespace std::chrono_literals;

// A 2x2 PNG.
constexpr const char* kPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAD0lEQVR4nGNgmFECQhAKABuOBDFMbDdLAAAAAElFTkSuQmCC";

// The helpers below are added to the page helpers and are what every STEP script in this file
// calls. `go` clicks the rail's panel only when `item` is not already in that panel's open aside,
// then clicks the item. `cmd` throws unless the reply has `ok === true`, so a failed command fails
// the STEP. `brokenTexts` treats a text node as wrapped when its client rects have more than one
// distinct rounded top. `contentCount` returns NaN until the 内容总数 figure renders, so any equality
// test against it stays false until then.
const std::string kHelpers = qv::e2e::page_helpers() + R"JS(
const loaded = (img) => !!img && img.complete && img.naturalWidth > 0;
const railAvatar = () => document.querySelector("nav[aria-label='导航'] button[aria-label='个人中心'] img");
const go = async (panel, item) => {
  if (!named(item, document.querySelector("aside[aria-label='" + panel + "']") || undefined))
    await click(panel, () => named(panel, document.querySelector("nav[aria-label='导航']")));
  await click(item, () => named(item, document.querySelector("aside[aria-label='" + panel + "']")));
};
const cmd = async (c, a) => {
  const r = await call(c, a);
  if (!r || r.ok !== true) throw new Error(c + ': ' + JSON.stringify(r));
  return r.value;
};
const port = async () => (await cmd('get_server_status')).port;
// Texts in the elements of `selector` that the layout broke over more than one line.
const brokenTexts = (selector) => {
  const out = [];
  for (const el of all(selector)) {
    const walk = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    for (let node = walk.nextNode(); node; node = walk.nextNode()) {
      if (node.textContent.trim() === '') continue;
      const range = document.createRange();
      range.selectNodeContents(node);
      if (new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size > 1) out.push(node.textContent);
    }
  }
  return out;
};
const contentCount = () => {
  const figure = document.querySelector("[role=group][aria-label='内容总数'] strong");
  return figure ? Number(figure.textContent) : NaN;
};
)JS";

// A loopback port free at the moment of the call.
int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

// Each test starts the application itself through `start`, so a test can end it and start it again
// against the same home directory.
class NewUserE2e : public qv::e2e::PageTest {
  protected:
    NewUserE2e() : PageTest(kHelpers, 600) {}

    void SetUp() override {
        // Orphaned descendants get reparented to this test process instead of to init. This keeps
        // the application's processes in this process's tree when an intermediate parent exits.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        // The 2x2 PNG is written to disk so the profile page's file chooser can be answered with a
        // real file path.
        image_ = work_.path() / "avatar-e2e.png";
        std::ofstream(image_, std::ios::binary) << qv::text::base64_decode(kPng).value();
        // QUORVANE_TEST_DIALOG_ANSWERS in `start` points at this file, whose single line is the
        // image path the chooser returns.
        std::ofstream(work_.path() / "chooser.txt") << image_.string() << "\n";
    }

    // `daemon_port` 0: the stand-in picks a free one itself.
    void start(int daemon_port = 0) {
        std::map<std::string, std::string> env{
            {"QUORVANE_STANDIN_HOME", (work_.path() / "standin").string()},
            {"QUORVANE_TEST_DIALOG_ANSWERS", (work_.path() / "chooser.txt").string()},
            {"QUORVANE_TEST_CLOSE_DIALOGS", "1"}};
        if (daemon_port != 0) env["QUORVANE_STANDIN_PORT"] = std::to_string(daemon_port);
        // `home_` is the same across calls, which is why a restarted application is still signed
        // in without calling sign_in again.
        driver_ = std::make_unique<Driver>(Driver::Options{.binary = qv::test::bin_dir() / "quorvane",
                                                           .home = home_.path(),
                                                           .env = env,
                                                           .output = output_file()});
        // `output()` is attached to the failure so the application's log shows why it never became
        // ready.
        ASSERT_TRUE(driver_->ready()) << output();
        ASSERT_TRUE(driver_->switch_to_page("quorvane://localhost/"));
        ASSERT_TRUE(driver_->wait_ready());
    }

    // The main window's inner size, as a restored window on the desktop would have it.
    void resize(int width, int height) {
        // WebDriver's window rect sets the outer window size. The inner width can differ from it
        // by the frame, hence the 40 px tolerance in the wait.
        driver_->call("POST", "/session/" + driver_->session() + "/window/rect",
                      json{{"width", width}, {"height", height}});
        STEP("await until('the window at " + std::to_string(width) +
             "', () => Math.abs(window.innerWidth - " + std::to_string(width) + ") <= 40);");
    }

    // Path of the decoded PNG, set in SetUp and listed in chooser.txt.
    fs::path image_;
};

TEST_F(NewUserE2e, AvatarAndCoverLoadAfterARestartAndTheLibraryIsUsableAt800x600) {
    ASSERT_NO_FATAL_FAILURE(start(free_port()));
    ASSERT_EQ(driver_->sign_in(), "") << output();
    ASSERT_TRUE(driver_->wait_signed_in()) << output();

    // The avatar through the profile page's file chooser; the cover as the save window uploads it.
    driver_->go("/profile");
    // The avatar comes through the chooser answer, and the wait needs a `/files/` URL so a
    // placeholder image does not count. The cover is set as article 1's thumb, with the title
    // falling back to 封面文章 when the article has none. The grid view is stored so the library opens
    // in grid view after the restart.
    STEP(R"JS(
await click('the avatar button', () => document.querySelector("button[title='点击更换头像']"));
await until('the new avatar in the rail', () => loaded(railAvatar()) && railAvatar().src.includes('/files/'));
const url = await cmd('upload_image_bytes_to_daemon', {data: ')JS" +
         std::string(kPng) + R"JS(', ext: 'png'});
const item = await cmd('get_article', {id: 1});
await cmd('update_article', {id: 1, title: item.title || '封面文章', desc: item.desc || '', files: [], thumb: [url]});
localStorage.setItem('article-view', 'grid');
)JS");
    // `step` returns JSON whose `ok` says whether the script succeeded and whose `v` holds its
    // return value, here the daemon port.
    const json first = step("return await port();");
    ASSERT_TRUE(first.value("ok", false)) << first.dump();

    // Destroying the driver ends the running application before the second start.
    driver_.reset();
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(driver_->wait_signed_in()) << output();
    const json second = step("return await port();");
    ASSERT_TRUE(second.value("ok", false)) << second.dump();
    // On the same port, old URLs would still load, and the checks below would prove nothing about
    // rewriting them.
    ASSERT_NE(second["v"], first["v"]) << "the daemon came back on the same port; the restart shows nothing";

    // Both images must be loaded from URLs that start with the new port's origin. A stored
    // absolute URL from the first daemon would fail these waits.
    STEP(R"JS(
const p = await port();
await until('the rail avatar on port ' + p, () => loaded(railAvatar()) && railAvatar().src.startsWith('http://127.0.0.1:' + p + '/'));
await go('内容库', '全部内容');
const cover = () => all("[data-testid=article-card] img").find((i) => i.src.includes('/files/'));
await until('the cover loaded from port ' + p, () => loaded(cover()) && cover().src.startsWith('http://127.0.0.1:' + p + '/'));
)JS");
    // The screenshot name says 1440 because the window is at that size until the resize below.
    shot("01-library-grid-after-restart-1440");
    driver_->go("/profile");
    STEP(R"JS(
const img = () => document.querySelector("button[title='点击更换头像'] img");
await until('the profile avatar loaded', () => loaded(img()));
)JS");
    shot("02-profile-after-restart");

    // The restored window: the list view's edit button is on screen and nothing covers it.
    ASSERT_NO_FATAL_FAILURE(resize(800, 600));
    // `reachable` requires the row's first 编辑 button to lie fully inside the viewport. It also
    // hit-tests the button's centre and requires the topmost element there to be the button or
    // inside it, so an overlay or a reloading list fails. The cell check takes the second to sixth
    // cells of the first row, and any cell taller than 60 px is reported as text wrapped one
    // character per line.
    STEP(R"JS(
await go('内容库', '全部内容');
await click('列表视图', () => named('列表视图'));
const edit = () => document.querySelector("[data-testid=article-row] button[aria-label='编辑']");
// On screen and the one thing a click there reaches (a reloading list takes no clicks for a moment).
const reachable = () => {
  const e = edit();
  if (!e) return false;
  const r = e.getBoundingClientRect();
  const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
  return r.left >= 0 && r.right <= window.innerWidth && r.top >= 0 && r.bottom <= window.innerHeight && e.contains(hit);
};
await until('the first row\'s 编辑 on screen and reachable', reachable, 5000);
const cells = [...document.querySelectorAll('[data-testid=article-row] td')].slice(1, 6);
const tall = cells.filter((td) => td.getBoundingClientRect().height > 60);
if (tall.length) throw new Error('cells wrapping by the character: ' + tall.map((td) => td.innerText).join(' | '));
)JS");
    shot("03-library-list-800");
    // Each route gets a 300 ms pause before its screenshot, so the shot shows the page rather than
    // the navigation.
    for (const auto& [route, name] :
         {std::pair{"/settings", "04-settings-800"}, std::pair{"/accounts/manage", "05-accounts-800"}}) {
        driver_->go(route);
        STEP("await sleep(300);");
        shot(name);
    }
    // The same pages are shot again at the larger size for comparison with the 800x600 shots.
    ASSERT_NO_FATAL_FAILURE(resize(1440, 900));
    for (const auto& [route, name] :
         {std::pair{"/content/articles", "06-library-1440"}, std::pair{"/settings", "07-settings-1440"},
          std::pair{"/accounts/manage", "08-accounts-1440"}}) {
        driver_->go(route);
        STEP("await sleep(300);");
        shot(name);
    }
}

// The account's remark makes the stand-in log it out while publishing: a logout block on the publish
// stream and a logout event on the notification stream, as the daemon reports it.
TEST_F(NewUserE2e, TheAccountsPageShowsTheDaemonsLogoutWithOneBellEntry) {
    // No port is given here, because this test never restarts the application.
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(driver_->sign_in(), "") << output();
    ASSERT_TRUE(driver_->wait_signed_in()) << output();
    STEP(R"JS(
const card = (name) => all('article').find((a) => a.getAttribute('aria-label') === name);
await go('账号库', '账号管理');
await until('the logged-in account', () => card('技术小站') && card('技术小站').innerText.includes('已登录'));
await cmd('set_account_remark', {aid: 1, remark: 'logout 端到端'});
await cmd('start_publish', {contentType: 'article', contentId: 1,
  request: {headless: true, syncDraft: false, closeBrowser: true, postAccounts: [{id: 1, platName: '', settings: null}]}});
await until('the account shown logged out', () => card('技术小站') && !card('技术小站').innerText.includes('已登录') &&
  all("[aria-label='状态筛选'] button").some((b) => b.textContent === '0在线'), 20000);
// The stand-in announces the stored record after the publish stream, so both reports are in by then.
let list = [];
for (let i = 0; i < 100 && !list.some((n) => n.body === '发布记录已同步'); i++) {
  await sleep(100);
  list = await cmd('get_notifications');
}
if (!list.some((n) => n.body === '发布记录已同步')) throw new Error('no sync entry: ' + JSON.stringify(list));
const entries = list.filter((n) => n.event_type === 'logout');
if (entries.length !== 1) throw new Error('logout entries: ' + JSON.stringify(entries));
await click('the bell', () => all('footer button').find((b) => /条未读通知$/.test(b.getAttribute('aria-label') || '')));
const panel = await until('the bell panel', () => document.querySelector("footer [role=dialog][aria-label='通知']"));
const views = all('button', panel).filter((b) => b.textContent.trim() === '查看');
if (views.length !== 1) throw new Error('bell rows with 查看: ' + views.length + '\n' + panel.innerText);
)JS");
    shot("01-accounts-after-logout-with-bell");
}

// Waits until `main` is the only window left, then switches to it.
testing::AssertionResult only_window_left(Driver& d, const std::string& main) {
    // Polls the window handles up to 100 times, 100 ms apart, about 10 s in all. It passes only if
    // the one handle left is `main`; a single handle that is not `main` fails too, reporting "1
    // windows left".
    std::vector<std::string> left;
    for (int i = 0; i < 100; ++i) {
        left = d.handles();
        if (left.size() == 1) break;
        std::this_thread::sleep_for(100ms);
    }
    if (left != std::vector<std::string>{main}) return testing::AssertionFailure() << left.size() << " windows left";
    // The driver is switched back to `main` so later STEPs run in the main window rather than in a
    // closed one.
    d.switch_to(main);
    return testing::AssertionSuccess();
}

// From AI 工坊 to the article editor window that saves: the text typed there becomes an article in
// the library, which the dashboard open meanwhile counts at once; the title picked from "AI 生成标题"
// is where the save window starts after an edit, and the article keeps it. At 800x600 with the
// rail's panel open, the dashboard breaks none of its labels.
TEST_F(NewUserE2e, AnArticleWrittenFromTheStudioIsSavedAndKeepsItsAiTitle) {
    // The fake provider answers every chat with this numbered list. The test later expects a
    // candidate whose text is exactly AI 起的标题, without its number.
    qv::test::FakeProvider provider;
    provider.set_chat_reply("1. AI 起的标题\n2. 另一个标题");
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(driver_->sign_in(), "") << output();
    ASSERT_TRUE(driver_->wait_signed_in()) << output();
    // The main window's handle is kept so the test can come back to it after the editor and save
    // windows close.
    const std::string main = driver_->current();
    ASSERT_NO_FATAL_FAILURE(resize(800, 600));
    // The LLM config is created only after the knowledge base reports a master key, polled up to
    // 300 × 50 ms. The config's base URL points at the fake provider. `__before` records the
    // dashboard count so the save can be checked against it as an exact +1.
    STEP(R"JS(
for (let i = 0; i < 300 && !(await cmd('kb_get_connection')).master_key_set; i++) await sleep(50);
await cmd('kb_create_llm_config', {body: {provider: 'openai', api_key: 'sk-e2e-12345678', model: 'gpt-e2e',
  base_url: ')JS" + provider.base_url() + R"JS(', embed_model: 'embed-e2e', embed_dim: 1536}});
await go('总览', '仪表盘');
await until('the dashboard with its trend', () => !Number.isNaN(contentCount()) && document.querySelector("section[aria-label='近7日趋势']"));
const broken = brokenTexts("section[aria-label] h2, [role=group], section[aria-label='账号状态'], section[aria-label='发布状态'] > div");
if (broken.length) throw new Error('labels broken over lines: ' + JSON.stringify(broken));
window.__before = contentCount();
)JS");
    shot("10-dashboard-800");

    // The guide leads to the new-article window, as 创作 → 文章 does.
    STEP("await go('创作助手', 'AI 工坊'); await click('打开编辑器', () => named('打开编辑器'));");
    // The editor opens as a separate window, found by its route.
    ASSERT_TRUE(driver_->switch_to_page("/article-editor")) << output();
    ASSERT_TRUE(driver_->wait_ready());
    ASSERT_TRUE(driver_->wait_for_text("新建文章")) << output();
    const std::string editor = driver_->find(".cm-content");
    ASSERT_FALSE(editor.empty());
    ASSERT_TRUE(driver_->click(editor));
    ASSERT_TRUE(driver_->type(editor, "\xee\x80\x89" "a" "\xee\x80\x80" "\xee\x80\x83"));  // Ctrl+A, release, Backspace
    // \xee\x80\x87 is the WebDriver Enter key, so the heading and the paragraph end up separated
    // by a blank line.
    ASSERT_TRUE(driver_->type(editor, "# 工坊里写的\xee\x80\x87\xee\x80\x87工坊正文第一段。"));
    // Waiting for the rendered h1 means the typed Markdown has reached the editor's state, not
    // just the DOM.
    STEP("await until('the heading in the preview', () => (document.querySelector('[data-editor-preview=\"true\"] h1') || {}).textContent === '工坊里写的');");
    const std::string editor_window = driver_->current();

    // The dashboard stays open in the main window through the save.
    driver_->switch_to(main);
    // At this point the count must still equal `__before`. The later +1 then comes from the save
    // alone, with the dashboard left open.
    STEP("await go('总览', '仪表盘'); await until('the dashboard', () => contentCount() === window.__before);");
    driver_->switch_to(editor_window);
    // The editor window's 保存, and the title the save window then starts from.
    const auto save_window_title = [&]() -> std::string {
        if (!driver_->click_button("保存", "header") || !driver_->switch_to_page("/save-article") || !driver_->wait_ready())
            return "no save window";
        const json title = step("return (await until('the title field', () => document.querySelector(\"textarea[aria-label='标题']\"))).value;");
        return title.value("v", title.dump());
    };
    // With no title chosen yet, the save window takes the Markdown heading as its title.
    ASSERT_EQ(save_window_title(), "工坊里写的") << output();
    // The button is clicked only once it is enabled, and the field must then hold the picked
    // candidate exactly.
    STEP(R"JS(
const title = document.querySelector("textarea[aria-label='标题']");
await click('AI 生成标题', () => { const b = named('AI 生成标题'); return b && !b.disabled && b; });
const list = await until('the title candidates', () => document.querySelector("[role=listbox][aria-label='标题候选']"));
await click('the first candidate', () => all('[role=option]', list).find((o) => o.textContent === 'AI 起的标题'));
await until('the picked title in the field', () => title.value === 'AI 起的标题');
)JS");
    shot("11-save-with-ai-title");
    // The footer's 保存 should close both the save window and the editor, which `only_window_left`
    // then checks.
    ASSERT_TRUE(driver_->click_button("保存", "form footer"));
    ASSERT_TRUE(only_window_left(*driver_, main)) << output();
    STEP("await until('the saved article counted', () => contentCount() === window.__before + 1);");

    // The daemon's articles of `title`, each with the id and its stored Markdown.
    const auto stored = [&](const std::string& title) {
        const json r = step("const list = (await cmd('get_article_list', {params: {page: {current: 1, size: 50}}})).list;"
                            "const mine = list.filter((a) => a.title === " + json(title).dump() + ");"
                            "return await Promise.all(mine.map(async (a) => ({id: a.id, markdown: (await cmd('get_article', {id: a.id})).publish_data.markdown})));");
        EXPECT_TRUE(r.value("ok", false)) << r.dump();
        return r.value("v", json::array());
    };
    const json saved = stored("AI 起的标题");
    // Exactly one article under the AI title means the first save did not also create one under
    // the heading.
    ASSERT_EQ(saved.size(), 1u) << saved.dump() << output();
    EXPECT_NE(saved[0].at("markdown").get<std::string>().find("工坊正文第一段。"), std::string::npos) << saved.dump();

    // In the library, opened again, edited and saved: the save window starts from the chosen title.
    STEP(R"JS(
await go('内容库', '全部内容');
await click('列表视图', () => named('列表视图'));
const row = await until('the article first in the library', () => {
  const first = document.querySelector('[data-testid=article-row]');
  return first && first.innerText.includes('AI 起的标题') && first;
});
await click('编辑', () => row.querySelector("button[aria-label='编辑']"));
)JS");
    // The editor window for an existing article is addressed by the stored id.
    const std::string route = "/article-editor/" + std::to_string(saved[0].at("id").get<long long>());
    ASSERT_TRUE(driver_->switch_to_page(route)) << output();
    ASSERT_TRUE(driver_->wait_ready());
    STEP("await until('the article loaded', () => document.querySelector('.cm-content') && document.querySelector('.cm-content').innerText.includes('工坊正文第一段。'));");
    const std::string again = driver_->find(".cm-content");
    ASSERT_TRUE(driver_->click(again));
    ASSERT_TRUE(driver_->type(driver_->find(".cm-content"), "再改一句。"));
    STEP("await until('the edit in the source pane', () => document.querySelector('.cm-content').innerText.includes('再改一句。'));");
    shot("12-edited");
    // After the edit, the save window must start from the chosen AI title, not fall back to the
    // heading 工坊里写的.
    ASSERT_EQ(save_window_title(), "AI 起的标题") << output();
    ASSERT_TRUE(driver_->click_button("保存", "form footer"));
    ASSERT_TRUE(only_window_left(*driver_, main)) << output();
    STEP(R"JS(
await until('the edited article listed under its title', () => {
  const first = document.querySelector('[data-testid=article-row]');
  return first && first.innerText.includes('AI 起的标题');
});
)JS");
    // The same id, the new sentence and no article under the heading together show the edit saved
    // in place under the AI title.
    const json edited = stored("AI 起的标题");
    ASSERT_EQ(edited.size(), 1u) << edited.dump() << output();
    EXPECT_EQ(edited[0].at("id"), saved[0].at("id"));
    EXPECT_NE(edited[0].at("markdown").get<std::string>().find("再改一句。"), std::string::npos) << edited.dump();
    EXPECT_EQ(stored("工坊里写的"), json::array());
}

// Watches the page through the quit: whether the login page ever shows while the window is visible.
const char* kQuitWatch = R"JS(
const report = (what) => console.log('[quit-watch] ' + what + ' ' + document.visibilityState);
document.addEventListener('visibilitychange', () => report('visibility'));
new MutationObserver(() => {
  if (!window.__loginSeen && document.querySelector("input[aria-label='验证码']")) {
    window.__loginSeen = true;
    report('login page');
  }
}).observe(document.body, {childList: true, subtree: true});
report('watching');
)JS";

TEST_F(NewUserE2e, ATrayQuitHidesTheWindowsBeforeTheSignOutShows) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(driver_->sign_in(), "") << output();
    ASSERT_TRUE(driver_->wait_signed_in()) << output();
    STEP(kQuitWatch);
    // Polls the output up to 100 times, 50 ms apart. Without the console in the output, the
    // assertions at the end could not see anything.
    ASSERT_TRUE([&] {
        for (int i = 0; i < 100; ++i) {
            if (output().find("[quit-watch] watching visible") != std::string::npos) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }()) << "the page's console does not reach the output\n"
         << output();

    pid_t app = 0;
    std::map<pid_t, std::string> sidecars;
    // The application process is found among the driver's descendants. Its sidecars are its direct
    // children whose names start with quorvane_, and there must be exactly two.
    for (const auto& p : qv::e2e::descendants(driver_->pid())) {
        if (p.name == "quorvane") app = p.pid;
    }
    ASSERT_NE(app, 0) << output();
    for (const auto& p : qv::e2e::descendants(app)) {
        if (p.ppid == app && p.name.starts_with("quorvane_")) sidecars[p.pid] = p.name;
    }
    ASSERT_EQ(sidecars.size(), 2u) << output();

    // Steady clock, so the measured times are not affected by wall-clock changes.
    const auto clicked_at = std::chrono::steady_clock::now();
    ASSERT_EQ(qv::e2e::click_tray_item(app, "退出"), "") << output();
    // Where the time of a quit goes: when each process ended, counted from the click.
    std::map<std::string, long> ended_ms;
    const auto since = [&] {
        return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - clicked_at)
                                     .count());
    };
    // Waits up to 3000 × 20 ms, about 60 s, for the application to exit. Each sidecar's end is
    // recorded the first time it is seen gone.
    for (int i = 0; i < 3000 && qv::e2e::alive(app); ++i) {
        for (const auto& [pid, name] : sidecars) {
            if (!ended_ms.contains(name) && !qv::e2e::alive(pid)) ended_ms[name] = since();
        }
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_FALSE(qv::e2e::alive(app)) << "the tray's quit did not end the application\n" << output();
    // The application's own end time is recorded only after the loop confirms it is gone.
    ended_ms["quorvane"] = since();
    // The times are printed in name order, as the map keeps them, for reading in the test log.
    for (const auto& [name, ms] : ended_ms)
        std::printf("[quit] %s ended %ld ms after the click\n", name.c_str(), ms);

    // Positions are the first occurrences in the log. The login page must never be logged while
    // visible, a hidden state must have been logged, and any login page line must come after the
    // first hidden one.
    const std::string log = output();
    const auto hidden = log.find("[quit-watch] visibility hidden");
    const auto login = log.find("[quit-watch] login page");
    EXPECT_EQ(log.find("[quit-watch] login page visible"), std::string::npos) << log;
    EXPECT_NE(hidden, std::string::npos) << "the window was not hidden before the process ended\n" << log;
    if (login != std::string::npos) {
        EXPECT_LT(hidden, login) << log;
    }
}

}  // namespace
