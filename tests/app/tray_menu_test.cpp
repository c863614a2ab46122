/*
 * Tests the system tray. The first tests check the menu that build_tray_menu makes from a window
 * port, and the link table, including whether it matches the JSON file the interface reads. The
 * rest drive a TrayController with menu, icon-click and second-instance events. The controller
 * works against a FakeWindowPort, an atomic startup flag that blocks showing the window, a
 * RecordingOpener for links and a stream for error lines. It reports each menu rebuild and each
 * quit through hooks that the fixture records, so the tests can count rebuilds and quits. The last
 * test builds the real GTK icon and is skipped when no display can be opened.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/test_paths.hpp"
#include "shell/plugins/opener.hpp"
#include "shell/testing/fake_window_port.hpp"
#include "shell/testing/recording_opener.hpp"
#include "shell/plugins/tray.hpp"
#include "shell/tray_menu.hpp"

#include <gtk/gtk.h>
#include <unistd.h>

#include <filesystem>

using qv::shell::TrayClick;
using qv::shell::TrayController;
using qv::shell::TrayMenuItem;
using qv::shell::testing::FakeWindowPort;
using qv::shell::testing::RecordingOpener;

namespace {

// The "main" window starts hidden. Each menu the controller asks to rebuild is appended to menus,
// so its size counts rebuilds, and quits counts calls to the quit hook.
class TrayFixture : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(windows.create({.label = "main", .visible = false})); }

    // Gives the first item of the latest rebuilt menu, or an empty string when nothing has been
    // rebuilt yet.
    std::string toggle_text() const { return menus.empty() ? "" : menus.back().front().text; }

    FakeWindowPort windows;
    std::atomic<bool> blocked{false};
    RecordingOpener opener;
    std::ostringstream errors;
    std::vector<std::vector<TrayMenuItem>> menus;
    int quits = 0;
    // Declared last because members are built in declaration order, and the controller holds
    // references to the port, flag, opener and stream, while its hooks capture menus and quits
    // through this.
    TrayController tray{windows, blocked, opener,
                        TrayController::Hooks{[this](const std::vector<TrayMenuItem>& m) { menus.push_back(m); },
                                              [this] { ++quits; }},
                        errors};
};

}  // namespace

TEST(TrayMenu, ItemsTextsAndOrder) {
    FakeWindowPort windows;
    ASSERT_TRUE(windows.create({.label = "main", .visible = false}));
    // Item 5 has an empty id and text; the check below shows that this makes it a separator. The
    // issue entry carries its two links as children.
    const std::vector<TrayMenuItem> expected = {
        {"toggle", "显示窗口", {}},
        {"website", "打开官网", {}},
        {"manual", "使用手册", {}},
        {"mcp", "MCP服务", {}},
        {"issue_submenu", "反馈问题", {{"issue_github", "Github Issues", {}}, {"issue_gitee", "Gitee Issues", {}}}},
        {"", "", {}},
        {"quit", "退出", {}},
    };
    EXPECT_EQ(qv::shell::build_tray_menu(windows), expected);
    EXPECT_TRUE(qv::shell::build_tray_menu(windows)[5].separator());

    // Once the window is visible, the first item's text changes.
    ASSERT_TRUE(windows.show("main"));
    EXPECT_EQ(qv::shell::build_tray_menu(windows).front().text, "隐藏窗口");
}

// With no "main" window, or when its state query fails, the toggle falls back to the show text
// even though the failing window was shown.
TEST(TrayMenu, ToggleReadsShowWhenTheWindowIsMissingOrTheQuestionFails) {
    FakeWindowPort none;
    EXPECT_EQ(qv::shell::build_tray_menu(none).front().text, "显示窗口");

    FakeWindowPort failing;
    ASSERT_TRUE(failing.create({.label = "main", .visible = false}));
    ASSERT_TRUE(failing.show("main"));
    failing.fail("main", "gone");
    EXPECT_EQ(qv::shell::build_tray_menu(failing).front().text, "显示窗口");
}

TEST(TrayMenu, LinksHaveLabelsAndHttpsTargets) {
    const std::vector<std::pair<std::string, std::string>> labels = {
        {"website", "官网"}, {"manual", "使用手册"}, {"mcp", "MCP Server"},
        {"issue_github", "Github Issues"}, {"issue_gitee", "Gitee Issues"}};
    // Every link named in the menu must exist in the table, carry its label and point to an https
    // URL.
    for (const auto& [id, label] : labels) {
        const auto* link = qv::shell::find_tray_link(id);
        ASSERT_NE(link, nullptr) << id;
        EXPECT_EQ(link->label, label);
        EXPECT_TRUE(link->url.starts_with("https://")) << link->url;
    }
    // The submenu id is a menu entry only, not a link.
    EXPECT_EQ(qv::shell::find_tray_link("issue_submenu"), nullptr);
}

// The interface reads the same table; the compiled-in copy must not drift from it.
TEST(TrayMenu, LinksAreTheSharedTable) {
    // Compared by position, so the file and the compiled table must agree in order as well as in
    // content.
    std::ifstream in(qv::test::source_dir() / "ui/src/links.json");
    ASSERT_TRUE(in) << "links.json";
    const auto table = nlohmann::json::parse(in);
    const auto& links = qv::shell::tray_links();
    ASSERT_EQ(links.size(), table.size());
    for (std::size_t i = 0; i < links.size(); ++i) {
        EXPECT_EQ(links[i].id, table[i]["id"].get<std::string>());
        EXPECT_EQ(links[i].label, table[i]["label"].get<std::string>());
        EXPECT_EQ(links[i].url, table[i]["url"].get<std::string>());
    }
}

TEST_F(TrayFixture, ToggleHidesAShownWindowAndShowsAHiddenOne) {
    ASSERT_TRUE(windows.show("main"));
    // Hiding rebuilds the menu, so the toggle now reads as show.
    tray.handle_menu_event("toggle");
    EXPECT_FALSE(windows.state("main")->visible);
    EXPECT_EQ(toggle_text(), "显示窗口");

    // A hidden window that is also minimized must come back visible, restored and focused from a
    // single toggle.
    ASSERT_TRUE(windows.minimize("main"));
    tray.handle_menu_event("toggle");
    const auto st = *windows.state("main");
    EXPECT_TRUE(st.visible);
    EXPECT_FALSE(st.minimized);
    EXPECT_TRUE(st.focused);
    EXPECT_EQ(toggle_text(), "隐藏窗口");
    // One rebuild for each of the two toggles.
    EXPECT_EQ(menus.size(), 2u);
}

TEST_F(TrayFixture, ToggleFollowsTheRealVisibilityNotTheLabel) {
    // The menu was built while the window was hidden; the window was shown later without a rebuild.
    tray.update_tray_menu();
    ASSERT_EQ(toggle_text(), "显示窗口");
    ASSERT_TRUE(windows.show("main"));
    tray.handle_menu_event("toggle");
    EXPECT_FALSE(windows.state("main")->visible);
}

TEST_F(TrayFixture, StartupGuardBlocksShowButNotHide) {
    // While the startup flag is set, a left click, a second instance and a toggle must all leave
    // the window hidden and trigger no rebuild.
    blocked = true;
    tray.handle_tray_icon_event(TrayClick::LeftUp);
    tray.handle_second_instance();
    tray.handle_menu_event("toggle");
    EXPECT_FALSE(windows.state("main")->visible);
    EXPECT_TRUE(menus.empty());

    ASSERT_TRUE(windows.show("main"));
    // Hiding is not blocked by the flag.
    tray.hide_window();
    EXPECT_FALSE(windows.state("main")->visible);
}

TEST_F(TrayFixture, OnlyALeftReleaseShowsTheWindow) {
    // Every click kind other than a left release leaves the window hidden.
    for (TrayClick c : {TrayClick::LeftDown, TrayClick::Middle, TrayClick::Right, TrayClick::Double, TrayClick::Other}) {
        tray.handle_tray_icon_event(c);
    }
    EXPECT_FALSE(windows.state("main")->visible);
    tray.handle_tray_icon_event(TrayClick::LeftUp);
    EXPECT_TRUE(windows.state("main")->visible);
}

TEST_F(TrayFixture, FailedShowNeitherFocusesNorRebuilds) {
    // With the window failing, neither show_window nor hide_window leads to a menu rebuild.
    windows.fail("main", "no display");
    tray.show_window();
    EXPECT_TRUE(menus.empty());
    tray.hide_window();
    EXPECT_TRUE(menus.empty());
}

TEST_F(TrayFixture, SecondInstanceBringsAHiddenWindowBackAndRaisesAMinimizedOne) {
    // A hidden window is shown and focused, with one rebuild.
    tray.handle_second_instance();
    EXPECT_TRUE(windows.state("main")->visible);
    EXPECT_TRUE(windows.state("main")->focused);
    EXPECT_EQ(menus.size(), 1u);

    ASSERT_TRUE(windows.minimize("main"));
    tray.handle_second_instance();
    EXPECT_FALSE(windows.state("main")->minimized);
    EXPECT_EQ(menus.size(), 1u);  // visible: no rebuild
}

TEST_F(TrayFixture, MissingWindowIsLeftAlone) {
    FakeWindowPort empty;
    // Empty hooks and a port with no windows: every call must return without touching the port,
    // which its empty log shows.
    TrayController t{empty, blocked, opener, {}, errors};
    t.handle_menu_event("toggle");
    t.handle_second_instance();
    t.show_window();
    t.hide_window();
    EXPECT_TRUE(empty.log().empty());
}

TEST_F(TrayFixture, LinksOpenAndFailuresLeaveOneLine) {
    // A link id opens that link's URL through the opener and writes nothing to the error stream.
    tray.handle_menu_event("manual");
    ASSERT_EQ(opener.opened.size(), 1u);
    EXPECT_EQ(opener.opened[0], qv::shell::find_tray_link("manual")->url);
    EXPECT_TRUE(errors.str().empty());

    opener.fail_with = "no handler";
    tray.handle_menu_event("mcp");
    // An opener failure leaves exactly one line, which names the link's label and gives the
    // opener's text.
    EXPECT_EQ(errors.str(), "[tray] 打开MCP Server失败: no handler\n");

    // Neither the submenu id nor an unknown id opens anything or quits.
    tray.handle_menu_event("issue_submenu");
    tray.handle_menu_event("nonsense");
    EXPECT_EQ(opener.opened.size(), 2u);
    EXPECT_EQ(quits, 0);
}

TEST_F(TrayFixture, QuitStartsTheExitEachTime) {
    tray.handle_menu_event("quit");
    tray.handle_menu_event("quit");
    EXPECT_EQ(quits, 2);  // the exit sequence decides what a second quit does
}

// The real icon under the virtual display: built once, its menu rebuilt on the main loop.
TEST(TrayIcon, IsCreatedOnceAndTakesRebuiltMenus) {
    int argc = 0;
    char** argv = nullptr;
    // gtk_init_check gets zero arguments and a null argv, and returns false when no display can be
    // opened; the test is then skipped rather than failed.
    if (!gtk_init_check(&argc, &argv)) GTEST_SKIP() << "no display";
    // Checks that the built-in icon pixel buffer has the byte count expected here.
    ASSERT_EQ(qv::shell::tray_icon_pixels().size(), 4096u);

    FakeWindowPort windows;
    ASSERT_TRUE(windows.create({.label = "main", .visible = false}));
    std::atomic<bool> blocked{false};
    RecordingOpener opener;
    std::ostringstream errors;
    static TrayController* controller = nullptr;  // the icon keeps it for the process's lifetime
    controller = new TrayController(windows, blocked, opener, {}, errors);

    // A folder named after the process id keeps test runs in parallel processes apart.
    const std::filesystem::path icons =
        std::filesystem::temp_directory_path() / ("qv-tray-icon-" + std::to_string(getpid()));
    ASSERT_TRUE(qv::shell::create_tray(*controller, windows, icons));
    EXPECT_TRUE(qv::shell::tray_created());
    EXPECT_TRUE(std::filesystem::is_regular_file(icons / "quorvane-tray.png"));
    ASSERT_TRUE(qv::shell::create_tray(*controller, windows, icons));  // a second call does nothing
    const std::vector<std::string> built = {"显示窗口", "打开官网", "使用手册", "MCP服务", "反馈问题", "", "退出"};
    // The menu built at creation matches the hidden-window texts, with an empty string for the
    // separator.
    EXPECT_EQ(qv::shell::tray_menu_texts(), built);

    controller->show_window();
    // Pumps at most 100 pending main-loop iterations, so the rebuild queued by show_window is
    // applied before the texts are read, and a busy loop cannot hang the test.
    for (int i = 0; i < 100 && g_main_context_pending(nullptr); ++i) g_main_context_iteration(nullptr, FALSE);
    EXPECT_TRUE(windows.state("main")->visible);
    ASSERT_FALSE(qv::shell::tray_menu_texts().empty());
    EXPECT_EQ(qv::shell::tray_menu_texts().front(), "隐藏窗口");
    // Removes the icon folder made for this run.
    std::filesystem::remove_all(icons);
}
