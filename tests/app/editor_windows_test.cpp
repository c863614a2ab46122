// The editor windows on a fake window port, and the two-step article save from the editor's first
// call to the listed item, through the stand-in daemon and the real notification listener.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "commands/article.hpp"
#include "commands/command_table.hpp"
#include "commands/registry.hpp"
#include "core/app_state.hpp"
#include "fixtures/test_paths.hpp"
#include "server/notifications.hpp"
#include "server/sse_listener.hpp"
#include "shell/plugins/kv_store.hpp"
#include "shell/testing/fake_window_port.hpp"
#include "shell/testing/recording_event_sink.hpp"
#include "standin/harness.hpp"
#include "util/clock.hpp"

using json = nlohmann::json;
using qv::shell::testing::FakeWindowPort;

namespace {

using namespace std::chrono_literals;

// Polls every 10 ms until the limit, ten seconds by default. It then checks once more, so a
// condition met right at the deadline still counts.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return pred();
}

// windows_ is declared before registry_, so the fake port is built before, and destroyed after,
// the registry whose window commands are installed with it.
class EditorWindows : public ::testing::Test {
  protected:
    EditorWindows() : registry_(qv::app::CommandRegistry::with_placeholders()) {
        qv::app::install_article_commands(registry_);
        qv::app::install_article_window_commands(registry_, windows_);
    }
    // invoke reports errors as JSON-encoded strings, so the error is parsed back to plain text;
    // json::parse throws if it is not JSON. Results are parsed from their text in the same way.
    std::expected<json, std::string> call(const char* name, const std::string& args) {
        auto r = registry_.invoke(*qv::app::find_command(name), args, state_);
        if (!r) return std::unexpected(json::parse(r.error()).get<std::string>());
        return r->parse();
    }

    FakeWindowPort windows_;
    qv::app::AppState state_;
    qv::app::CommandRegistry registry_;
};

TEST_F(EditorWindows, EachCommandOpensItsWindow) {
    struct Case {
        const char* command;
        const char* args;
        const char* label;
        const char* route;
        const char* title;
        int width, height;
        std::optional<int> min_width, min_height;
    };
    // Each command opens its own label, route, title and size, and only the video windows set a
    // minimum size. A null id opens the new-article editor, just as a missing id does.
    const Case cases[] = {
        {"open_edit_video", R"({"id":12})", "edit-video-12", "edit-video/12", "编辑视频", 680, 720, 680, 600},
        {"open_edit_graph_text", R"({"id":3})", "edit-graph-text-3", "edit-graph-text/3", "编辑图文", 680, 600, {}, {}},
        {"open_create_video", "{}", "create-video", "create-video", "新建视频", 680, 720, 680, 600},
        {"open_create_graph_text", "{}", "create-graph-text", "create-graph-text", "新建图文", 680, 600, {}, {}},
        {"open_article_editor", R"({"id":null})", "article-editor-new", "article-editor", "新建文章", 1200, 800, {}, {}},
        {"open_article_editor", R"({"id":5})", "article-editor-5", "article-editor/5", "编辑文章", 1200, 800, {}, {}},
    };
    for (const Case& c : cases) {
        auto r = call(c.command, c.args);
        ASSERT_TRUE(r.has_value()) << c.command << ": " << r.error();
        // Every open command returns null on success.
        EXPECT_TRUE(r->is_null());
        auto w = windows_.state(c.label);
        ASSERT_TRUE(w.has_value()) << c.label;
        EXPECT_EQ(w->def.url, c.route);
        EXPECT_EQ(w->def.title, c.title);
        EXPECT_EQ(w->def.width, c.width);
        EXPECT_EQ(w->def.height, c.height);
        EXPECT_EQ(w->def.min_width, c.min_width) << c.label;
        EXPECT_EQ(w->def.min_height, c.min_height) << c.label;
    }
    // Editing needs an id: without one the call fails and opens nothing, so only the six windows
    // from the cases exist.
    EXPECT_FALSE(call("open_edit_graph_text", "{}").has_value());
    EXPECT_EQ(windows_.labels().size(), std::size(cases));
}

TEST_F(EditorWindows, AnOpenWindowIsBroughtBackNotRebuilt) {
    ASSERT_TRUE(call("open_edit_video", R"({"id":12})").has_value());
    ASSERT_TRUE(windows_.minimize("edit-video-12").has_value());
    ASSERT_TRUE(windows_.hide("edit-video-12").has_value());
    // The log is sliced from this point so that only the second call's requests are compared.
    const auto before = windows_.log().size();
    // Reopening an existing label restores it with unminimize, show and set_focus, in that order,
    // instead of creating it again.
    ASSERT_TRUE(call("open_edit_video", R"({"id":12})").has_value());
    const auto log = windows_.log();
    EXPECT_EQ(std::vector<std::string>(log.begin() + static_cast<long>(before), log.end()),
              (std::vector<std::string>{"unminimize edit-video-12", "show edit-video-12", "set_focus edit-video-12"}));
    auto w = windows_.state("edit-video-12");
    EXPECT_TRUE(w->visible);
    EXPECT_FALSE(w->minimized);
    EXPECT_TRUE(w->focused);

    // A different id is a different label, so a new window opens.
    ASSERT_TRUE(call("open_edit_video", R"({"id":13})").has_value());
    EXPECT_TRUE(windows_.exists("edit-video-13"));
}

TEST_F(EditorWindows, WindowFailuresCarryTheirTexts) {
    windows_.fail("article-editor-new", "label refused");
    // The texts nest: a window prefix, then the step that failed, then the port's message. Opening
    // the editor and opening a window have different step texts.
    EXPECT_EQ(call("open_article_editor", "{}").error(), "窗口操作失败: 打开编辑器失败: label refused");
    windows_.fail("create-video", "no display");
    EXPECT_EQ(call("open_create_video", "{}").error(), "窗口操作失败: 打开窗口失败: no display");

    // An open window whose focus request fails: the command fails, the earlier requests stay done.
    FakeWindowPort port;
    // Installing the window commands again with another port makes the command use that port, as
    // the failure below shows by coming from it.
    qv::app::install_article_window_commands(registry_, port);
    ASSERT_TRUE(port.create({.label = "create-graph-text"}).has_value());
    port.fail("create-graph-text", "focus refused");
    // The raw error from invoke is the JSON-encoded text, hence the dump.
    EXPECT_EQ(registry_.invoke(*qv::app::find_command("open_create_graph_text"), "{}", state_).error(),
              json("窗口操作失败: 聚焦窗口失败: focus refused").dump());
}

TEST_F(EditorWindows, SaveWindowFailuresAreOnlyLogged) {
    std::vector<std::string> lines;
    windows_.fail("save-article", "cannot build");
    // The failure goes to the log callback as one line and is not returned, and no window is left
    // behind.
    qv::app::open_save_article_window(windows_, [&](const std::string& l) { lines.push_back(l); });
    EXPECT_EQ(lines, std::vector<std::string>{"打开保存文章窗口失败: cannot build"});
    EXPECT_FALSE(windows_.exists("save-article"));
}

// Runs the two-step save against the daemon started by the harness in a temp home, with the
// notification listener opening the save window.
TEST(ArticleSaveRoundTrip, FromPrepareToTheListedItem) {
    qv::test::TempDir home;
    ::setenv("HOME", home.path().c_str(), 1);  // each test runs in its own process
    qv::test::StandIn daemon(std::nullopt, &home);

    qv::ScaledClock fast{20};
    // The stores live under home/app on the same scaled clock as the notifications, with an
    // auto-save delay of 10 ms.
    qv::shell::KvStores stores{home.path() / "app", fast, {.auto_save_delay = 10ms, .background = false}};
    qv::shell::testing::RecordingEventSink sink;
    qv::app::NotificationList list{stores, fast, &sink};
    qv::app::AppState state;
    FakeWindowPort windows;
    std::mutex log_mutex;
    std::vector<std::string> lines;
    // Besides the sink and the notifications, the listener gets a window opener on the local fake
    // port. The registry below has no window commands, so the save window can only come from this
    // callback.
    qv::app::SseListener listener({
        .state = state,
        .sink = sink,
        .notifications = list,
        .open_save_article_window = [&windows] { qv::app::open_save_article_window(windows); },
        .log =
            [&](const std::string& l) {
                // lines is written by the listener's log and read by logged on the test thread, so
                // both sides lock log_mutex.
                std::lock_guard lock(log_mutex);
                lines.push_back(l);
            },
    });
    auto logged = [&](std::string_view text) {
        std::lock_guard lock(log_mutex);
        for (const auto& l : lines) {
            if (l.find(text) != std::string::npos) return true;
        }
        return false;
    };
    // The commands and the listener find the daemon only through state.server_data, so its token,
    // port and logged_in are set before anything starts.
    state.server_data.with([&](qv::app::ServerData& d) {
        d.token = daemon.token();
        d.port = static_cast<std::uint16_t>(daemon.port());
        d.logged_in = true;
    });
    auto registry = qv::app::CommandRegistry::with_placeholders();
    qv::app::install_article_commands(registry);
    auto call = [&](const char* name, const std::string& args) -> json {
        auto r = registry.invoke(*qv::app::find_command(name), args, state);
        EXPECT_TRUE(r.has_value()) << name << ": " << (r ? "" : r.error());
        return r ? r->parse() : json();
    };

    listener.ensure_started();
    // Waiting for the connected line means the notification that prepare causes has a listener to
    // reach.
    ASSERT_TRUE(eventually([&] { return logged("已连接"); }));

    // prepare returns null at once. The window and the sse:event arrive later through the
    // listener, hence the polling.
    EXPECT_TRUE(call("prepare_save_article", R"({"title":"往返","desc":"摘要","files":[],"content":"<h1>正文</h1>",)"
                                             R"("markdown":"# 正文\n"})")
                    .is_null());
    ASSERT_TRUE(eventually([&] { return windows.exists("save-article"); }));
    const auto window = windows.state("save-article");
    EXPECT_EQ(window->def.url, "save-article");
    EXPECT_EQ(window->def.title, "保存文章");
    EXPECT_EQ(window->def.width, 680);
    EXPECT_EQ(window->def.height, 720);
    ASSERT_TRUE(eventually([&] { return !sink.named("sse:event").empty(); }));

    // The pending data is handed out once: the first read returns it with a negative tempID, and
    // the next read returns null.
    const json pending = call("get_pending_save_data", "{}");
    ASSERT_TRUE(pending.is_object()) << pending.dump();
    EXPECT_EQ(pending["markdown"], "# 正文\n");
    EXPECT_EQ(pending["title"], "往返");
    const std::int64_t temp_id = pending["tempID"];
    EXPECT_LT(temp_id, 0);
    EXPECT_TRUE(call("get_pending_save_data", "{}").is_null());

    // A second save while the window is open only raises it.
    EXPECT_TRUE(call("prepare_save_article", R"({"title":"x","desc":"","files":[],"content":"","markdown":"# x"})").is_null());
    // The second prepare brings a second sse:event but no second window.
    ASSERT_TRUE(eventually([&] { return sink.named("sse:event").size() >= 2; }));
    EXPECT_EQ(windows.labels(), std::vector<std::string>{"save-article"});
    (void)call("get_pending_save_data", "{}");

    // save_article names the pending item by tempId and gives the final title. The markdown is not
    // sent again, yet the detail below still holds the prepared text.
    EXPECT_TRUE(call("save_article", R"({"tempId":)" + std::to_string(temp_id) +
                                         R"(,"title":"往返 定稿","desc":"摘要","files":[],"autoThumb":false,"thumb":[]})")
                    .is_null());
    // The saved item is found in the first page of 20 by its new title.
    const json page = call("get_article_list", R"({"params":{"page":{"current":1,"size":20}}})");
    json saved;
    for (const json& item : page["list"]) {
        if (item["title"] == "往返 定稿") saved = item;
    }
    ASSERT_TRUE(saved.is_object()) << page.dump();
    EXPECT_EQ(saved["publish_type"], 1);
    const json detail = call("get_article", R"({"id":)" + saved["id"].dump() + "}");
    EXPECT_EQ(detail["publish_data"]["markdown"], "# 正文\n");
    listener.stop();
}

}  // namespace
