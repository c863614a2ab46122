// What a user typed or chose survives the windows closing around it, in the real application with
// the stand-in daemon: an edited article closed from the title bar, or open at a quit from the
// tray, asks first and keeps its text until it is saved; a window whose page hangs still closes; a
// second publish sent while the publish window counts down to its close keeps the window open; and
// a stored dark theme is the theme of every window from its start.
#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "driver.hpp"
#include "fixtures/test_paths.hpp"
#include "page_test.hpp"
#include "process_tree.hpp"
#include "tray.hpp"
#include "x11_windows.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using qv::e2e::Driver;

namespace {

using qv::test::read_file;

const std::string kHelpers = qv::e2e::page_helpers() + R"JS(
const cmd = async (name, args) => {
  const r = await call(name, args);
  if (!r || r.ok !== true) throw new Error(name + ': ' + JSON.stringify(r));
  return r.value;
};
const text = () => document.body.innerText;
const dark = () => document.documentElement.classList.contains('dark');
const drawn = () => document.getElementById('root')?.children.length > 0;
)JS";

constexpr const char* kCtrlEnd = "\xee\x80\x89\xee\x80\x90\xee\x80\x80";  // Control, End, release

class KeptWorkE2e : public qv::e2e::PageTest {
protected:
    KeptWorkE2e() : PageTest(kHelpers) {}

    void SetUp() override { prctl(PR_SET_CHILD_SUBREAPER, 1); }

    // `answers`: the file whose first line answers each message box, instead of closing it.
    void start(const std::optional<fs::path>& answers = std::nullopt) {
        std::map<std::string, std::string> env = {{"QUORVANE_STANDIN_HOME", (work_.path() / "standin").string()},
                                                  {"QUORVANE_TEST_CLOSE_DIALOGS", "1"}};
        if (answers) env["QUORVANE_TEST_DIALOG_ANSWERS"] = answers->string();
        driver_ = std::make_unique<Driver>(Driver::Options{
            .binary = qv::test::bin_dir() / "quorvane", .home = home_.path(), .env = env, .output = output_file()});
        ASSERT_TRUE(driver_->ready()) << output();
        ASSERT_TRUE(driver_->switch_to_page("quorvane://localhost/"));
        ASSERT_TRUE(driver_->wait_ready());
        main_ = driver_->current();
    }

    void sign_in() {
        ASSERT_EQ(driver_->sign_in(), "") << output();
        ASSERT_TRUE(driver_->wait_signed_in()) << output();
    }

    pid_t app_pid() const {
        for (const auto& p : qv::e2e::descendants(driver_->pid()))
            if (p.name == "quorvane") return p.pid;
        return 0;
    }

    // Opens the window of `route` from the main window with `command` and switches to it.
    void open_window(const std::string& command, const json& args, const std::string& route) {
        driver_->switch_to(main_);
        STEP("await cmd(" + json(command).dump() + ", " + args.dump() + ");");
        ASSERT_TRUE(driver_->switch_to_page(route)) << output();
        ASSERT_TRUE(driver_->wait_ready());
    }

    // Opens the editor of article `id` with its text shown, the current window.
    void open_article(int id) {
        ASSERT_NO_FATAL_FAILURE(open_window("open_article_editor", {{"id", id}}, "/article-editor/" + std::to_string(id)));
        STEP("await until('the article in the source pane', () => document.querySelector('.cm-content')?.innerText.trim());");
    }

    // Types `text` at the end of the source pane of the current window.
    void type_at_the_end(const std::string& text) {
        const std::string source = driver_->find(".cm-content");
        ASSERT_TRUE(driver_->click(source));
        ASSERT_TRUE(driver_->type(source, kCtrlEnd));
        ASSERT_TRUE(driver_->type(source, text));
    }

    // The current window's page stops running its scripts for a while, as a page stuck in a loop.
    void hang_the_page() {
        STEP("setTimeout(() => { const end = Date.now() + 20000; while (Date.now() < end) {} }, 200);");
        std::this_thread::sleep_for(1s);
    }

    bool output_within(const std::string& text, std::chrono::milliseconds limit) {
        for (auto waited = 0ms; waited < limit; waited += 100ms) {
            if (output().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    std::vector<std::string> handles_settled(std::size_t want) {
        std::vector<std::string> now;
        for (int i = 0; i < 100 && (now = driver_->handles()).size() != want; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return now;
    }

    json stored_article(int id) const {
        const json doc = json::parse(read_file(work_.path() / "standin" / "standin.json"));
        for (const auto& a : doc.at("articles"))
            if (a.value("id", 0) == id) return a;
        return nullptr;
    }

    std::string main_;
};

TEST_F(KeptWorkE2e, AnEditedArticleClosedFromTheTitleBarAsksFirstAndKeepsItsTextUntilSaved) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(sign_in());
    ASSERT_NO_FATAL_FAILURE(open_window("open_article_editor", {{"id", 2}}, "/article-editor/2"));
    const std::string editor_window = driver_->current();
    STEP("await until('the article in the source pane', () => document.querySelector('.cm-content')?.innerText.includes('写作清单'));");

    // Typed and closed at once: the word still waits for the pane's pause when the close comes.
    const std::string source = driver_->find(".cm-content");
    ASSERT_TRUE(driver_->click(source));
    ASSERT_TRUE(driver_->type(source, kCtrlEnd));
    ASSERT_TRUE(driver_->type(source, " KEPTWORD"));
    const pid_t app = app_pid();
    ASSERT_NE(app, 0) << output();
    ASSERT_TRUE(qv::e2e::request_close(app, "编辑文章")) << "the editor window is not on the display";
    STEP(R"JS(
const ask = await until('the question', () => all('[role=dialog]').find((d) => d.innerText.includes('放弃未保存的修改？')));
await click('取消', () => named('取消', ask));
await until('the question answered', () => !all('[role=dialog]').some((d) => d.innerText.includes('放弃未保存的修改？')));
if (!document.querySelector('.cm-content').innerText.includes('KEPTWORD')) throw new Error('the word is gone');
)JS");
    shot("01-editor-after-the-question");
    ASSERT_EQ(handles_settled(2).size(), 2u) << output();

    // Saved through both windows: the save closes the editor without the question.
    ASSERT_TRUE(driver_->click_button("保存", "header"));
    ASSERT_TRUE(driver_->switch_to_page("/save-article")) << output();
    ASSERT_TRUE(driver_->wait_ready());
    STEP("await until('the form', () => document.querySelector(\"textarea[aria-label='标题']\"));");
    ASSERT_TRUE(driver_->click_button("保存", "form footer"));
    ASSERT_EQ(handles_settled(1), std::vector<std::string>{main_}) << output();
    ASSERT_NE(editor_window, main_);
    const json saved = stored_article(2);
    ASSERT_FALSE(saved.is_null());
    EXPECT_NE(saved.at("publish_data").at("markdown").get<std::string>().find("KEPTWORD"), std::string::npos)
        << saved.dump(2);
}

TEST_F(KeptWorkE2e, ATrayQuitWithAnEditedArticleOpenAsksFirstAndCancelKeepsTheText) {
    const fs::path answers = work_.path() / "answers.txt";
    std::ofstream(answers) << "取消\n";
    ASSERT_NO_FATAL_FAILURE(start(answers));
    ASSERT_NO_FATAL_FAILURE(sign_in());
    ASSERT_NO_FATAL_FAILURE(open_article(2));
    // Quit at once after typing: the word may still wait for the source pane's pause.
    ASSERT_NO_FATAL_FAILURE(type_at_the_end(" KEPTWORD"));
    const pid_t app = app_pid();
    ASSERT_NE(app, 0) << output();
    ASSERT_EQ(qv::e2e::click_tray_item(app, "退出"), "") << output();
    ASSERT_TRUE(output_within("[dialog] shown: 放弃未保存的修改？", 10s)) << "the quit did not ask\n" << output();

    // 取消: both windows stay, with the word.
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(qv::e2e::alive(app)) << output();
    ASSERT_EQ(handles_settled(2).size(), 2u) << output();
    STEP("if (!document.querySelector('.cm-content').innerText.includes('KEPTWORD')) throw new Error('the word is gone');");

    // 仍然退出 quits.
    std::ofstream(answers, std::ios::trunc) << "仍然退出\n";
    ASSERT_EQ(qv::e2e::click_tray_item(app, "退出"), "") << output();
    for (int i = 0; i < 400 && qv::e2e::alive(app); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(qv::e2e::alive(app)) << "仍然退出 did not quit\n" << output();
}

TEST_F(KeptWorkE2e, AWindowWhosePageHangsClosesOnTheSecondCloseOrAfterItsAnswerTime) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(sign_in());
    const pid_t app = app_pid();
    ASSERT_NE(app, 0) << output();

    ASSERT_NO_FATAL_FAILURE(open_article(2));
    ASSERT_NO_FATAL_FAILURE(type_at_the_end(" UNSAVED"));
    ASSERT_NO_FATAL_FAILURE(hang_the_page());
    ASSERT_TRUE(qv::e2e::request_close(app, "编辑文章")) << "the editor window is not on the display";
    // The first close is the page's to answer, and the page cannot; the second one closes.
    std::this_thread::sleep_for(1s);
    ASSERT_EQ(driver_->handles().size(), 2u) << "the first close did not wait for the page\n" << output();
    ASSERT_TRUE(qv::e2e::request_close(app, "编辑文章"));
    EXPECT_EQ(handles_settled(1), std::vector<std::string>{main_}) << output();

    // One close alone: the window goes once the page has not answered for 5 s.
    ASSERT_NO_FATAL_FAILURE(open_article(3));
    ASSERT_NO_FATAL_FAILURE(hang_the_page());
    ASSERT_TRUE(qv::e2e::request_close(app, "编辑文章"));
    EXPECT_EQ(handles_settled(1), std::vector<std::string>{main_}) << output();
    ASSERT_TRUE(qv::e2e::alive(app)) << output();
}

TEST_F(KeptWorkE2e, ASecondPublishDuringTheCloseCountdownKeepsThePublishWindowOpen) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(sign_in());
    ASSERT_NO_FATAL_FAILURE(open_window("open_publish_window", {{"contentId", 1}, {"contentType", "article"}},
                                        "/publish-window"));
    const std::string publish_window = driver_->current();
    // The second item is sent from this window the moment the first is accepted, well inside the
    // 1.5 s countdown; then the window must outlive the countdown several times over.
    STEP(R"JS(
const account = () => all('button[aria-pressed]').find((b) => b.textContent.startsWith('技术小站'));
await click('the account', account);
const next = () => all('button').find((b) => b.textContent.trim() === '下一步' && !b.disabled);
await click('next to the settings', next);
await until('the settings complete', () => document.querySelector("[aria-label='发布账号'] [aria-label='配置完整']"));
await click('next to the options', next);
await click('start', () => all('button').find((b) => b.textContent.trim() === '开始发布' && !b.disabled));
await until('the task accepted', () => text().includes('发布任务已提交'));
await cmd('open_publish_window', {contentId: 2, contentType: 'article'});
await until('the second item at its first step', () => text().includes('选择要发布的账号'));
await sleep(4500);
if (!text().includes('选择要发布的账号')) throw new Error('the window left its first step: ' + text().slice(0, 200));
)JS");
    shot("02-publish-window-for-the-second-item");
    const auto left = handles_settled(2);
    EXPECT_EQ(left.size(), 2u) << output();
    EXPECT_NE(std::find(left.begin(), left.end(), publish_window), left.end()) << output();
}

TEST_F(KeptWorkE2e, AStoredDarkThemeIsTheThemeOfEveryWindowFromItsStart) {
    const fs::path data = home_.path() / ".local/share" / "com.quorvane.app";
    fs::create_directories(data);
    std::ofstream(data / "settings.json") << R"({"theme": "dark"})";
    ASSERT_NO_FATAL_FAILURE(start());
    // Dark from the first screen on, with the settings page never opened.
    STEP("await until('the first screen', drawn); if (!dark()) throw new Error('the main window started light');");
    ASSERT_NO_FATAL_FAILURE(sign_in());
    STEP("if (!dark()) throw new Error('the signed-in frame is light');");
    shot("03-main-dark");

    ASSERT_NO_FATAL_FAILURE(open_window("open_publish_window", {{"contentId", 1}, {"contentType", "article"}},
                                        "/publish-window"));
    STEP("await until('the publish window drawn', drawn); if (!dark()) throw new Error('the publish window opened light');");
    shot("04-publish-window-dark");
    ASSERT_NO_FATAL_FAILURE(open_window("open_create_graph_text", json::object(), "/create-graph-text"));
    STEP("await until('the image-text window drawn', drawn); if (!dark()) throw new Error('the image-text window opened light');");

    // A change of theme reaches the windows already open. An event reaches only the listeners a page
    // has at the time, and a window drawn may not listen yet: the change is sent until it is taken.
    STEP(R"JS(
for (let i = 0; i < 50 && dark(); i++) {
  await cmd('plugin:event|emit', {event: 'app:theme-changed', payload: {theme: 'light'}});
  await sleep(200);
}
if (dark()) throw new Error('the image-text window stayed dark');
)JS");
    ASSERT_TRUE(driver_->switch_to_page("/publish-window"));
    STEP("await until('the publish window light', () => !dark());");
}

}  // namespace
