// The real application under the virtual display, driven by WebKitWebDriver: pages of its web views
// call the IPC bridge and the event bus exactly as the interface does.
#include <gtest/gtest.h>
#include <httplib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "driver.hpp"
#include "process_tree.hpp"
#include "shell/app_icon.hpp"
#include "x11_windows.hpp"
#include "fixtures/test_paths.hpp"
#include "text/base64.hpp"

using nlohmann::json;

namespace {

using namespace std::chrono_literals;

using qv::e2e::Driver;

// Shares one application session across the whole suite. SetUpTestSuite creates a temporary home
// and the Driver once, with the application binary, that home and an output log. SetUp then brings
// each test back to the main page. Tests therefore see whatever earlier tests left behind, which
// is why several of them close the windows they open.
class AppShellTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        home_ = new qv::test::TempDir();
        // The output log lies inside the temporary home, so home_ has to exist before the Driver
        // is made.
        driver_ = new Driver(Driver::Options{.binary = qv::test::bin_dir() / "quorvane",
                                             .home = home_->path(),
                                             .env = {},
                                             .output = output_file()});
    }
    static void TearDownTestSuite() {
        // The driver goes first, because the home folder it is deleted before holds the driver's
        // output log.
        delete driver_;
        delete home_;
    }
    void SetUp() override {
        // Each test checks the shared session first, so a session that never started fails every
        // test with this message.
        ASSERT_TRUE(driver_->ready()) << "WebKitWebDriver did not start a session with the application";
        ASSERT_TRUE(driver_->switch_to_page("quorvane://localhost/"));
        ASSERT_TRUE(driver_->wait_ready());
    }

    // The application's standard output and error, where its dialogs are announced.
    static std::filesystem::path output_file() { return home_->path() / "output.log"; }
    // The log is read anew on each call, so counts taken before and after an action can be
    // compared.
    static std::string output() { return qv::test::read_file(output_file()); }

    static qv::test::TempDir* home_;
    static Driver* driver_;
};

// Both pointers stay null until SetUpTestSuite sets them.
qv::test::TempDir* AppShellTest::home_ = nullptr;
Driver* AppShellTest::driver_ = nullptr;

TEST_F(AppShellTest, MainWindowShowsTheEmbeddedInterface) {
    // The page script polls every 50 ms for the root element to get children, for up to 10 s, then
    // reports title, address and language; the empty flag means it timed out.
    json page = driver_->script(R"JS(
const t0 = Date.now();
(function poll() {
  const root = document.getElementById('root');
  if (root && root.childElementCount > 0) done({title: document.title, href: location.href, lang: document.documentElement.lang});
  else if (Date.now() - t0 > 10000) done({title: document.title, href: location.href, empty: true});
  else setTimeout(poll, 50);
})();
)JS");
    EXPECT_EQ(page.value("title", ""), "Quorvane");
    EXPECT_EQ(page.value("href", ""), "quorvane://localhost/index.html");
    EXPECT_EQ(page.value("lang", ""), "zh-CN");
    EXPECT_FALSE(page.contains("empty")) << "the interface's module script did not render";

    // Any route of the interface answers with its page.
    json route = driver_->script(R"JS(
fetch('/publish-window?contentId=3').then((r) => r.text()).then((t) => done(t.includes('<div id="root">')), (e) => done(String(e)));
)JS");
    // A fetch of an interface route with a query string returns the HTML page holding the root
    // element, not an error page.
    EXPECT_EQ(route, json(true));
}

TEST_F(AppShellTest, CommandsAnswerValuesAndTheFrameworkTexts) {
    json r = driver_->script(R"JS(
run(async () => ({
  echo: await call('qv_test_echo', {a: [1, 'два'], n: null}),
  lone: await call('qv_test_echo', {s: 'x\ud800y'}),
  sync: await call('qv_test_sync'),
  failed: await call('qv_test_fail', {text: '请先登录'}),
  unknown: await call('Get_Settings'),
  trailing: await call('qv_test_echo '),
  missing: await call('qv_test_sleep', {}),
  shape: await call('qv_test_sleep', {ms: '5'}),
  refused: await call('plugin:window|destroy', {label: 'main'}),
  createFromMain: await call('plugin:window|create', {}),
  notImplemented: await call('plugin:notification|batch', {}),
  version: await call('plugin:app|version'),
  name: await call('plugin:app|name'),
  identifier: await call('plugin:app|identifier'),
  windows: await call('plugin:window|get_all_windows'),
}));
)JS");
    // A thrown entry in the result means the script failed as a whole, so it is checked before any
    // member is read.
    ASSERT_FALSE(r.contains("thrown")) << r.dump();
    const json echo = r["echo"];
    EXPECT_EQ(echo["ok"], true);
    // Arguments come back as sent, null and non-ASCII text included, together with the calling
    // window's label.
    EXPECT_EQ(echo["value"]["args"], json({{"a", {1, "два"}}, {"n", nullptr}}));
    EXPECT_EQ(echo["value"]["window"], "main");
    EXPECT_EQ(echo["value"]["local"], true);
    EXPECT_EQ(echo["value"]["mainThread"], false) << "commands run on the worker pool";
    // An unpaired surrogate from the page arrives as U+FFFD, and the call runs.
    EXPECT_EQ(r["lone"]["value"]["args"], json({{"s", "x\xEF\xBF\xBDy"}})) << r["lone"];
    // qv_test_sync reports mainThread true, unlike echo, so the two kinds of command run on
    // different threads.
    EXPECT_EQ(r["sync"]["value"]["mainThread"], true);
    EXPECT_EQ(r["failed"], json({{"ok", false}, {"error", "请先登录"}}));
    // Names are matched exactly: different letter case and a trailing space each give not found,
    // and the space stays inside the message.
    EXPECT_EQ(r["unknown"]["error"], "Command Get_Settings not found");
    EXPECT_EQ(r["trailing"]["error"], "Command qv_test_echo  not found");
    // A missing key and a value of the wrong type, a string for ms, are both reported with the
    // same prefix naming the argument and the command.
    EXPECT_EQ(r["missing"]["error"],
              "invalid args `ms` for command `qv_test_sleep`: command qv_test_sleep missing required key ms");
    EXPECT_TRUE(r["shape"]["error"].get<std::string>().starts_with("invalid args `ms` for command `qv_test_sleep`: "))
        << r["shape"];
    // A command the ACL refuses is told apart from one it allows but that has no implementation,
    // as for notification batch.
    EXPECT_EQ(r["refused"]["error"], "Command plugin:window|destroy not allowed by ACL");
    EXPECT_EQ(r["notImplemented"]["error"], "Command plugin:notification|batch not implemented");
    EXPECT_EQ(r["version"], json({{"ok", true}, {"value", "2.3.2"}}));
    EXPECT_EQ(r["name"]["value"], "Quorvane");
    EXPECT_EQ(r["identifier"]["value"], "com.quorvane.app");
    // Only the presence of main is checked, since windows opened by other tests may still be
    // listed.
    EXPECT_NE(std::find(r["windows"]["value"].begin(), r["windows"]["value"].end(), "main"), r["windows"]["value"].end());
    // From the main window, create reads as not implemented; from another window the ACL refuses
    // it, as the event test below checks.
    EXPECT_EQ(r["createFromMain"]["error"], "Command plugin:window|create not implemented");
}

// A record's members reach the page in the order the application wrote them, call after call.
TEST_F(AppShellTest, ReplyTextKeepsTheRecordsKeyOrder) {
    // rawCall gives the reply before it is parsed; its json member is a string, which is how the
    // record's key order survives to JSON.parse.
    json r = driver_->script(R"JS(
run(async () => {
  const seen = [];
  for (let i = 0; i < 3; i++) {
    const reply = await rawCall('get_settings');
    seen.push({type: typeof reply.json, reply: Object.keys(reply).sort(), keys: Object.keys(JSON.parse(reply.json))});
  }
  return seen;
});
)JS");
    ASSERT_TRUE(r.is_array() && r.size() == 3) << r.dump();
    // All three calls must keep the same order, not only the first.
    for (const auto& call : r) {
        EXPECT_EQ(call["type"], "string");
        EXPECT_EQ(call["reply"], json({"json", "ok"}));
        EXPECT_EQ(call["keys"], json({"theme", "autostart", "close_to_tray"}));
    }
}

// The page's own confirm and alert boxes are the application's: titled with its name, with the
// buttons "确定" and "取消", whose press the page gets as true and false. A test answers them by the
// label of the button to press, as the message boxes of the plug-in.
TEST_F(AppShellTest, PageScriptDialogsAreTheApplicationsOwnBoxes) {
    struct Case {
        const char* open;    // page script that opens the dialog
        const char* button;  // the label pressed
        json answer;
    };
    const std::vector<Case> cases = {
        {"window.confirm('确认删除「草稿」？此操作不可恢复。')", "确定", true},
        {"window.confirm('确认删除「草稿」？此操作不可恢复。')", "取消", false},
        {"(window.alert('确认删除「草稿」？此操作不可恢复。'), 'closed')", "确定", "closed"},
        // A box with English buttons would be closed unanswered: the page then reads false.
        {"window.confirm('确认删除「草稿」？此操作不可恢复。')", "OK", false},
    };
    // Counts the occurrences of line in the log, searching again one byte after each hit.
    auto count = [](const std::string& text, const std::string& line) {
        std::size_t n = 0;
        for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
        return n;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.open) + " answered " + c.button);
        // The number of boxes already announced, so the waits below can look for exactly one more.
        const std::size_t shown = count(output(), "[dialog] shown: Quorvane\n");
        {
            // The answer file is truncated and rewritten before each box; its path comes from the
            // variable that ChooserAnswers sets for the whole run.
            std::ofstream out(std::filesystem::path(std::getenv("QUORVANE_TEST_DIALOG_ANSWERS")), std::ios::trunc);
            out << c.button << '\n';
        }
        // Opened from a click, as a page's own button does.
        json placed = driver_->sync_script(std::string(R"JS(
window.__dialogAnswer = undefined;
document.getElementById('qv-dialog-probe')?.remove();
const b = document.createElement('button');
b.id = 'qv-dialog-probe';
b.textContent = 'probe';
b.style.cssText = 'position:fixed;top:0;left:0;z-index:2147483647';
b.onclick = () => { window.__dialogAnswer = )JS") + c.open + R"JS(; };
document.body.appendChild(b);
return true;
)JS");
        // The script returns true only after the probe button, fixed at the top left above
        // everything else, is in the page, so the click below reaches it.
        ASSERT_EQ(placed, json(true)) << placed.dump();
        (void)driver_->click(driver_->find("#qv-dialog-probe"));
        // The page waits while the box is open; the session sees it open until the box is answered.
        for (int i = 0; i < 200 && count(output(), "[dialog] shown: Quorvane\n") == shown; ++i)
            std::this_thread::sleep_for(50ms);
        // The first wait runs until the log shows one more box and the second until the session
        // reports no open alert; each gives up after 200 x 50 ms, that is 10 s.
        for (int i = 0; i < 200 && driver_->alert_text(0).has_value(); ++i) std::this_thread::sleep_for(50ms);
        // The && yields an object as soon as any answer is set, false included, so the poll stops
        // even when the page read false.
        EXPECT_EQ(driver_->until("window.__dialogAnswer !== undefined && {value: window.__dialogAnswer}"),
                  json({{"value", c.answer}}));
        // Each case must add exactly one announced box, so a box is neither skipped nor shown
        // twice.
        EXPECT_EQ(count(output(), "[dialog] shown: Quorvane\n"), shown + 1) << output();
    }
    // The English label matches no button, and the application logs this before closing the box
    // unanswered.
    EXPECT_NE(output().find("[dialog] no button OK: Quorvane\n"), std::string::npos) << output();
    // No box may still be open after the last case.
    EXPECT_EQ(driver_->alert_text(200), std::nullopt) << "a dialog stayed open";
    // The probe button is removed so later tests see an unchanged page.
    driver_->sync_script("document.getElementById('qv-dialog-probe')?.remove(); return null;");
}

TEST_F(AppShellTest, RepliesComeInTheOrderCommandsFinish) {
    json order = driver_->script(R"JS(
const seen = [];
Promise.all([
  call('qv_test_sleep', {ms: 700}).then((r) => seen.push(r.value)),
  call('qv_test_sleep', {ms: 10}).then((r) => seen.push(r.value)),
]).then(() => done(seen));
)JS");
    // The 10 ms call was made second but answers first, so a reply is not held back behind a
    // slower earlier call.
    EXPECT_EQ(order, json({10, 700}));
}

TEST_F(AppShellTest, FramesInsideAPageCannotCall) {
    // The frame takes the key from its own window if one is there and posts to the message handler
    // directly.
    json r = driver_->script(R"JS(
const f = document.createElement('iframe');
f.src = '/index.html';
f.onload = () => {
  const w = f.contentWindow;
  w.webkit.messageHandlers.quorvane.postMessage({cmd: 'qv_test_echo', args: {}, key: w.__QUORVANE_IPC__ && w.__QUORVANE_IPC__.key})
    .then((reply) => { f.remove(); done(reply); }, (e) => done({thrown: String(e)}));
};
document.body.appendChild(f);
)JS");
    // The refusal does not depend on the key: any frame but the top one of a window is turned
    // away.
    EXPECT_EQ(r, json({{"ok", false}, {"error", "IPC calls are accepted from the top frame of a window only"}}));
}

TEST_F(AppShellTest, NativeEventsReachListeningPages) {
    // The script installs its own deliver hook, forwards every other event to the previous hook
    // and restores that hook afterwards. After unlisten, neither the second emit nor the event
    // nobody listened to may arrive; the 300 ms wait gives them time to show up if they would.
    json r = driver_->script(R"JS(
const got = [];
const previous = window.__QUORVANE__;
window.__QUORVANE__ = {deliver(event, payload, id) { if (event === 'test:native') got.push({payload, id}); else if (previous) previous.deliver(event, payload, id); }};
run(async () => {
  const listened = await call('plugin:event|listen', {event: 'test:native', handler: 77});
  await call('qv_test_emit', {event: 'test:native', payload: {n: 1, text: '发布'}});
  for (let i = 0; i < 100 && got.length < 1; i++) await sleep(20);
  await call('plugin:event|unlisten', {event: 'test:native', eventId: 77});
  await call('qv_test_emit', {event: 'test:native', payload: {n: 2}});
  await call('qv_test_emit', {event: 'test:other', payload: {n: 3}});
  await sleep(300);
  window.__QUORVANE__ = previous;
  const bad = await call('plugin:event|listen', {event: 'bad name!', handler: 78});
  return {listened, got, bad};
});
)JS");
    ASSERT_FALSE(r.contains("thrown")) << r.dump();
    EXPECT_EQ(r["listened"], json({{"ok", true}, {"value", 77}}));
    // Only the first payload arrives, carrying the handler id given at listen.
    EXPECT_EQ(r["got"], json::array({{{"payload", {{"n", 1}, {"text", "发布"}}}, {"id", 77}}}));
    // An event name with a space and an exclamation mark is refused at listen.
    EXPECT_EQ(r["bad"]["ok"], false);
}

TEST_F(AppShellTest, PageEventsReachAnotherWindow) {
    // A test command opens a second window from the main window; its label is what emit_to targets
    // below.
    json opened = driver_->script(R"JS(run(() => call('qv_test_open_window', {label: 'publish-window', url: 'publish-window?contentId=5'}));)JS");
    ASSERT_EQ(opened["ok"], true) << opened.dump();
    // The main window's handle is kept so the test can return to it after working in the other
    // window.
    const std::string main_handle = driver_->current();

    ASSERT_TRUE(driver_->switch_to_page("publish-window?contentId=5"));
    ASSERT_TRUE(driver_->wait_ready());
    json listening = driver_->script(R"JS(
window.__got = [];
window.__QUORVANE__ = {deliver(event, payload, id) { window.__got.push({event, payload, id}); }};
run(async () => [await call('plugin:event|listen', {event: 'content:created', handler: 5}),
                 await call('plugin:event|listen', {event: 'app:navigate', handler: 6}),
                 (await call('qv_test_echo')).value.window]);
)JS");
    // The echo from this page reports publish-window, proving the switch reached the new window.
    ASSERT_EQ(listening[2], "publish-window") << listening.dump();

    driver_->switch_to(main_handle);
    json sent = driver_->script(R"JS(
run(async () => [await call('plugin:event|emit_to', {target: 'save-article', event: 'content:created', payload: {id: 0}}),
                 await call('plugin:event|emit_to', {target: 'publish-window', event: 'content:created', payload: {id: 1}}),
                 await call('plugin:event|emit', {event: 'app:navigate', payload: '/records'})]);
)JS");
    // emit_to a label with no window still answers ok with null, and emit with no target also
    // reaches the second window.
    ASSERT_EQ(sent, json::array({{{"ok", true}, {"value", nullptr}}, {{"ok", true}, {"value", nullptr}},
                                 {{"ok", true}, {"value", nullptr}}}));

    ASSERT_TRUE(driver_->switch_to_page("publish-window?contentId=5"));
    // The script waits for two events, then 100 ms more, so a stray third one, such as the event
    // sent to the missing window, would also be recorded.
    json got = driver_->script(R"JS(
run(async () => { for (let i = 0; i < 100 && window.__got.length < 2; i++) await sleep(20); await sleep(100); return window.__got; });
)JS");
    EXPECT_EQ(got, json::array({{{"event", "content:created"}, {"payload", {{"id", 1}}}, {"id", 5}},
                                {{"event", "app:navigate"}, {"payload", "/records"}, {"id", 6}}}));
    json own = driver_->script(R"JS(run(() => call('plugin:window|create', {}));)JS");
    // The same create that read as not implemented from the main window is refused by the ACL
    // here.
    EXPECT_EQ(own["error"], "Command plugin:window|create not allowed by ACL") << own.dump();

    driver_->switch_to(main_handle);
    // The script polls get_all_windows for up to 50 x 20 ms until the closed label is gone, and
    // returns the close reply together with the last list.
    json closed = driver_->script(R"JS(
run(async () => { const c = await call('plugin:window|close', {label: 'publish-window'});
  for (let i = 0; i < 50; i++) { const w = await call('plugin:window|get_all_windows'); if (!w.value.includes('publish-window')) return [c, w]; await sleep(20); }
  return [c, await call('plugin:window|get_all_windows')]; });
)JS");
    EXPECT_EQ(closed[0]["ok"], true) << closed.dump();
    // Only main remains, so later tests start with a single window.
    EXPECT_EQ(closed[1]["value"], json::array({"main"}));
}

// The application's icon as a window shows it: the tray's picture, 32 x 32, as 0xAARRGGBB.
std::vector<std::uint32_t> app_icon_argb() {
    const auto& rgba = qv::shell::app_icon_pixels();
    std::vector<std::uint32_t> out;
    // Each group of four RGBA bytes becomes one 32-bit value, with alpha in the top byte followed
    // by red, green and blue; an incomplete last group is dropped.
    for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
        out.push_back(std::uint32_t(rgba[i + 3]) << 24 | std::uint32_t(rgba[i]) << 16 | std::uint32_t(rgba[i + 1]) << 8 |
                      std::uint32_t(rgba[i + 2]));
    }
    return out;
}

struct ShownWindow {
    std::string title;
    std::vector<std::vector<std::uint32_t>> icons;  // the 32 x 32 pictures among its icons
};

// Every shown top-level window of `pid`.
std::map<Window, ShownWindow> shown_window_icons(pid_t pid) {
    std::map<Window, ShownWindow> out;
    // The function opens its own display connection and closes it before returning; with no
    // display it returns an empty map.
    Display* display = XOpenDisplay(nullptr);
    if (!display) return out;
    qv::e2e::for_each_window_of(display, pid, [&](Window window) {
        XWindowAttributes attrs{};
        // Only viewable windows count, so mapped-but-hidden or unmapped windows of the process are
        // skipped.
        if (!XGetWindowAttributes(display, window, &attrs) || attrs.map_state != IsViewable) return;
        char* name = nullptr;
        // The entry is created before the name is read, so a viewable window without a name still
        // appears with an empty title and gets checked.
        ShownWindow& shown = out[window];
        if (XFetchName(display, window, &name) && name) shown.title = name;
        // The string returned by XFetchName belongs to Xlib and is released here with XFree.
        if (name) XFree(name);
        for (auto& icon : qv::e2e::window_icons(display, window)) {
            // Icons of other sizes that the window offers are ignored.
            if (icon.width == 32 && icon.height == 32) shown.icons.push_back(std::move(icon.argb));
        }
    });
    XCloseDisplay(display);
    return out;
}

TEST_F(AppShellTest, EveryWindowCarriesTheApplicationsIcon) {
    pid_t app = 0;
    // The application is the descendant of the driver's process named after the binary; if several
    // match, the last one found is used.
    for (const auto& p : qv::e2e::descendants(driver_->pid())) {
        if (p.name == "quorvane") app = p.pid;
    }
    ASSERT_NE(app, 0) << "no application process below the driver";
    json opened = driver_->script(R"JS(run(() => call('qv_test_open_window', {label: 'publish-window', url: 'publish-window?contentId=8'}));)JS");
    ASSERT_EQ(opened["ok"], true) << opened.dump();

    std::map<Window, ShownWindow> windows;
    // Polls up to 100 times, 100 ms apart, until both the main window and the new one are shown.
    for (int i = 0; i < 100 && windows.size() < 2; ++i) {
        windows = shown_window_icons(app);
        if (windows.size() < 2) std::this_thread::sleep_for(100ms);
    }
    // The window is closed before the asserts, so a failure below does not leave it open for later
    // tests.
    driver_->script("run(() => call('plugin:window|close', {label: 'publish-window'}));");
    ASSERT_GE(windows.size(), 2u) << "the second window never showed";
    const auto expected = app_icon_argb();
    // 1024 values confirm that the icon data is 32 x 32 pixels.
    ASSERT_EQ(expected.size(), 32u * 32u);
    for (const auto& [id, shown] : windows) {
        // Each shown window must offer exactly one 32 x 32 icon, and its pixels must equal the
        // application's picture.
        ASSERT_EQ(shown.icons.size(), 1u) << "window \"" << shown.title << "\" has no single 32 x 32 icon";
        EXPECT_EQ(shown.icons[0], expected) << "window \"" << shown.title << "\" shows another picture";
    }
}

// The page loads local pictures through the asset scheme, inside its scope only.
TEST_F(AppShellTest, AssetSchemeServesPicturesInsideItsScope) {
    // A 1 x 1 PNG.
    const unsigned char pixel[] = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
                                   0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
                                   0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78,
                                   0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0, 0x1f, 0x00, 0x05, 0x00, 0x01, 0xff, 0x89, 0x99,
                                   0x3d, 0x1d, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
    // The same picture is written to three places: the application's hidden data folder and
    // Pictures, which are in scope, and .cache, which is not.
    const auto home = home_->path();
    for (const auto& p : {home / ".Quorvane/thumb-video/t.png", home / "Pictures/p.png", home / ".cache/c.png"}) {
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(pixel), sizeof pixel);
    }
    // The absolute path is appended after the host, so the URL names the file directly.
    auto src = [](const std::filesystem::path& p) { return "asset://localhost/" + p.string(); };
    json r = driver_->script(
        "const load = (src) => new Promise((res) => { const i = new Image(); i.onload = () => res(i.naturalWidth);"
        " i.onerror = () => res('refused'); i.src = src; });"
        "run(async () => [await load('" + src(home / ".Quorvane/thumb-video/t.png") + "'), await load('" +
        src(home / "Pictures/p.png") + "'), await load('" + src(home / ".cache/c.png") + "'), await load('" +
        src(home / "Pictures/none.png") + "')]);");
    // A loaded picture reports its natural width of 1; a file out of scope and a missing file in
    // scope both report refused.
    EXPECT_EQ(r, json::array({1, 1, "refused", "refused"}));
}

TEST_F(AppShellTest, LoopbackPagesCannotCallApplicationCommands) {
    httplib::Server server;
    server.Get("/editor", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("<!doctype html><html><body><p>loopback page</p></body></html>", "text/html");
    });
    // bind_to_any_port picks a free port on the loopback address and returns it for the window's
    // URL.
    const int port = server.bind_to_any_port("127.0.0.1");
    // listen_after_bind blocks, so it runs on its own thread until stop is called.
    std::thread serving([&] { server.listen_after_bind(); });
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/editor";

    json opened = driver_->script("run(() => call('qv_test_open_window', {label: 'article-editor-9', url: '" + url + "'}));");
    ASSERT_EQ(opened["ok"], true) << opened.dump();
    const std::string main_handle = driver_->current();
    // The new window is found by the host and port in its address.
    ASSERT_TRUE(driver_->switch_to_page("127.0.0.1:" + std::to_string(port)));
    ASSERT_TRUE(driver_->wait_ready());
    // The three replies are turned into one JSON string inside the page and parsed here.
    json text = driver_->script(R"JS(
run(async () => JSON.stringify({app: await call('qv_test_echo'), version: await call('plugin:app|version'),
                  store: await call('plugin:store|get', {})}));
)JS");
    ASSERT_TRUE(text.is_string()) << text.dump();
    json r = json::parse(text.get<std::string>());
    // An application command is refused by origin, while the app plug-in command is answered, so
    // the page reached the window and could call.
    EXPECT_EQ(r["app"]["error"], "Command qv_test_echo not allowed from origin http://127.0.0.1:" + std::to_string(port)) << r.dump();
    EXPECT_EQ(r["version"]["value"], "2.3.2") << "the editor set grants its commands to loopback pages";
    // The store plug-in is refused by the ACL, so loopback pages get only the commands granted to
    // them.
    EXPECT_EQ(r["store"]["error"], "Command plugin:store|get not allowed by ACL");
    driver_->switch_to(main_handle);
    json closed = driver_->script("run(() => call('plugin:window|close', {label: 'article-editor-9'}));");
    EXPECT_EQ(closed["ok"], true) << closed.dump();
    // The server is stopped before the join, because the listening thread returns only after stop.
    server.stop();
    serving.join();
}

}  // namespace

// Without a signed-in user the interface lands on the login page inside WebKitGTK; the picture is
// kept as a test artifact.
TEST_F(AppShellTest, InterfaceShowsTheLoginPage) {
    // The script polls the body text every 100 ms for the login title, for up to 15 s; a false
    // result carries the text that was seen.
    json page = driver_->script(R"JS(
const t0 = Date.now();
(function poll() {
  const text = document.body ? document.body.innerText : '';
  if (text.includes('登录账号')) done({login: true});
  else if (Date.now() - t0 > 15000) done({login: false, text});
  else setTimeout(poll, 100);
})();
)JS");
    ASSERT_EQ(page.value("login", false), true) << page.dump();

    // The WebDriver screenshot endpoint returns the picture of the current page as base64 text.
    json shot = driver_->call("GET", "/session/" + driver_->session() + "/screenshot", std::nullopt);
    ASSERT_TRUE(shot.is_string()) << shot.dump();
    const auto decoded = qv::text::base64_decode(shot.get<std::string>());
    ASSERT_TRUE(decoded.has_value());
    const std::string& png = *decoded;
    ASSERT_GT(png.size(), 8u);
    // A PNG file starts with one byte followed by the letters PNG.
    EXPECT_EQ(png.substr(1, 3), "PNG");
    const auto dir = qv::test::source_dir() / "test-artifacts" / "app";
    std::filesystem::create_directories(dir);
    // The picture is written under the source tree rather than the temporary home, so it outlives
    // the run.
    std::ofstream(dir / "login.png", std::ios::binary) << png;
}

// The automation build answers file choosers from a file named before the application starts; a
// test writes there the paths its next chooser is to take (none: the chooser is cancelled).
namespace {

// Registered as a global environment, its SetUp runs before any suite, so the application started
// by AppShellTest inherits the answers-file variable. TearDown removes the variable and the file's
// folder after all tests. answer rewrites the file with one path per line.
class ChooserAnswers : public ::testing::Environment {
public:
    void SetUp() override {
        dir_ = std::make_unique<qv::test::TempDir>();
        file_ = dir_->path() / "chooser-answers";
        // The final 1 overwrites any value already set in the environment.
        setenv("QUORVANE_TEST_DIALOG_ANSWERS", file_.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("QUORVANE_TEST_DIALOG_ANSWERS");
        dir_.reset();
    }
    static void answer(const std::vector<std::filesystem::path>& paths) {
        std::ofstream out(file_, std::ios::trunc);
        // An empty list leaves an empty file, which the application reads as a cancelled chooser.
        for (const auto& p : paths) out << p.string() << '\n';
    }

private:
    // static inline, so the static answer function can reach the file without an instance.
    static inline std::unique_ptr<qv::test::TempDir> dir_;
    static inline std::filesystem::path file_;
};

// Google Test takes ownership of the environment; the pointer is kept only so that the call runs
// during static initialisation.
[[maybe_unused]] ::testing::Environment* const chooser_answers =
    ::testing::AddGlobalTestEnvironment(new ChooserAnswers);

}  // namespace

TEST_F(AppShellTest, FileChoosersAnswerTheChosenPathsOrNull) {
    const auto docs = home_->path() / "文档";
    std::filesystem::create_directories(docs);
    // Two files carry the filter's extension in different letter case, and one does not carry it.
    for (const char* name : {"备份.qvd", "OLD.QVD", "notes.txt"}) std::ofstream(docs / name) << "x";
    // pick writes the answers first, then calls the dialog plug-in command with the options
    // wrapped under an options key.
    auto pick = [](const std::vector<std::filesystem::path>& paths, const std::string& command, const json& options) {
        ChooserAnswers::answer(paths);
        return driver_->script("run(() => call('plugin:dialog|" + command + "', " +
                               json{{"options", options}}.dump() + "));");
    };
    const json data_files = json::array({{{"name", "Quorvane 数据文件"}, {"extensions", {"qvd"}}}});

    json one = pick({docs / "备份.qvd"}, "open", {{"title", "选择导入文件"}, {"multiple", false}, {"filters", data_files}});
    // A single choice comes back as one path string, not as a list.
    EXPECT_EQ(one, json({{"ok", true}, {"value", (docs / "备份.qvd").string()}}));

    // The filter takes either letter case.
    json two = pick({docs / "备份.qvd", docs / "OLD.QVD"}, "open", {{"multiple", true}, {"filters", data_files}});
    ASSERT_TRUE(two["value"].is_array()) << two.dump();
    auto got = two["value"].get<std::vector<std::string>>();
    // The two paths are sorted before comparing, so the test does not rely on the order in which
    // several choices are returned.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{(docs / "OLD.QVD").string(), (docs / "备份.qvd").string()}));

    // No answers mean a cancelled chooser, which returns ok with null rather than an error.
    EXPECT_EQ(pick({}, "open", json::object()), json({{"ok", true}, {"value", nullptr}}));
    // A file the filter hides cannot be chosen; the chooser ends cancelled.
    EXPECT_EQ(pick({docs / "notes.txt"}, "open", {{"filters", data_files}}), json({{"ok", true}, {"value", nullptr}}));

    json saved = pick({docs / "导出.qvd"}, "save",
                      {{"title", "选择导出路径"}, {"defaultPath", "quorvane-data.qvd"}, {"filters", data_files}});
    // A save chooser returns the named path even though no file exists there yet.
    EXPECT_EQ(saved, json({{"ok", true}, {"value", (docs / "导出.qvd").string()}}));

    json bad = driver_->script("run(() => call('plugin:dialog|open', {}));");
    // Leaving out options is an argument error, unlike the empty options object above, which was
    // accepted.
    EXPECT_EQ(bad, json({{"ok", false},
                         {"error", "invalid args `options` for command `open`: command open missing required key options"}}));
}

// A message box from the page is answered from the same test file, by the label of its button.
TEST_F(AppShellTest, ConfirmBoxesAnswerTheButtonTheUserPressed) {
    // Each call writes the label and closes the file, so the answer is on disk before the confirm
    // command asks for it.
    auto confirm = [](const char* button) {
        std::ofstream out(std::filesystem::path(std::getenv("QUORVANE_TEST_DIALOG_ANSWERS")), std::ios::trunc);
        out << button << '\n';
        out.close();
        return driver_->script(R"JS(run(() => call('plugin:dialog|confirm', {message: '删除这篇文章？', title: '删除', kind: 'warning'}));)JS");
    };
    EXPECT_EQ(confirm("确定"), json({{"ok", true}, {"value", true}}));
    // The label pressed decides the value: one button gives true and the other gives false, both
    // with ok true.
    EXPECT_EQ(confirm("取消"), json({{"ok", true}, {"value", false}}));
    json bad = driver_->script("run(() => call('plugin:dialog|confirm', {}));");
    // message is a required argument; title and kind alone are not enough.
    EXPECT_EQ(bad["error"], "invalid args `message` for command `confirm`: command confirm missing required key message");
}
