// What a user typed or chose survives the windows closing around it, in the real application with
// the stand-in daemon: an edited article closed from the title bar asks first and keeps its text
// until it is saved; a second publish sent while the publish window counts down to its close keeps
// the window open; and a stored dark theme is the theme of every window from its start.
#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "driver.hpp"
#include "fixtures/test_paths.hpp"
#include "page_test.hpp"
#include "process_tree.hpp"
#include "x11_windows.hpp"

namespace fs = std::filesystem;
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

    void start() {
        driver_ = std::make_unique<Driver>(Driver::Options{
            .binary = qv::test::bin_dir() / "quorvane",
            .home = home_.path(),
            .env = {{"QUORVANE_STANDIN_HOME", (work_.path() / "standin").string()},
                    {"QUORVANE_TEST_CLOSE_DIALOGS", "1"}},
            .output = output_file()});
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

    // A change of theme reaches the windows already open.
    STEP("await cmd('plugin:event|emit', {event: 'app:theme-changed', payload: {theme: 'light'}}); await until('light', () => !dark());");
    ASSERT_TRUE(driver_->switch_to_page("/publish-window"));
    STEP("await until('the publish window light', () => !dark());");
}

}  // namespace
