/*
 * Checks the store, opener and notification host plugins by sending commands through a Dispatcher
 * the way a page would, from a chosen window label. The fixture registers the plugins into
 * plugins_ against a temporary data folder, a recording opener and a recording notifier. The
 * Dispatcher applies the access tables, so each test compares both the reply and the recorded side
 * effect.
 */
#include "shell/plugins/host_plugins.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>

#include "config/capabilities.hpp"
#include "fixtures/test_paths.hpp"
#include "shell/dispatcher.hpp"
#include "shell/testing/recording_opener.hpp"
#include "util/clock.hpp"

namespace {

using namespace std::chrono_literals;
using qv::shell::Json;

// Keeps each title and body in call order and always succeeds, so a notify reply can fail only on
// its arguments.
class RecordingNotifier final : public qv::shell::Notifier {
  public:
    std::vector<std::pair<std::string, std::string>> shown;
    std::expected<void, std::string> notify(const std::string& title, const std::string& body) override {
        shown.emplace_back(title, body);
        return {};
    }
};

class HostPlugins : public ::testing::Test {
  protected:
    // Runs after every member is built, so the stores, opener and notifier handed over already
    // exist; app_ stays empty.
    HostPlugins() {
        qv::shell::register_host_plugins(plugins_, {stores_, opener_, qv::shell::opener_scope(qv::config::access_tables()),
                                                    notifier_});
    }

    // {ok: true, value} or {ok: false, error}, from the window given.
    Json call(const std::string& cmd, Json args, const std::string& window = "main") {
        // The dispatcher answers through a callback, possibly on a pool thread, so the reply comes
        // back through a promise.
        std::promise<Json> done;
        auto f = done.get_future();
        dispatcher_.dispatch({{"cmd", cmd}, {"args", std::move(args)}},
                             {window, window, "quorvane://localhost/index.html", true},
                             [&done](Json r) { done.set_value(std::move(r)); });
        // A missing reply returns a string that matches no expectation, so the test fails instead
        // of hanging.
        if (f.wait_for(5s) != std::future_status::ready) return "no reply";
        Json r = f.get();
        // A success carries its value as JSON text under json. It is parsed so tests can compare
        // values, while failures pass through with their error.
        if (r.value("ok", false)) return {{"ok", true}, {"value", Json::parse(r["json"].get<std::string>())}};
        return r;
    }

    qv::test::TempDir dir_;
    qv::ManualClock clock_;
    qv::shell::KvStores stores_{dir_.path(), clock_, {.background = false}};
    qv::shell::testing::RecordingOpener opener_;
    RecordingNotifier notifier_;
    qv::shell::CommandRegistry app_, plugins_;
    qv::shell::WorkerPool pool_{2};
    // Handlers run on a pool of two threads.
    qv::shell::Dispatcher dispatcher_{qv::config::access_tables(), app_, plugins_, pool_};
};

TEST_F(HostPlugins, StoreCommandsWorkOnTheNamedFileOfTheDataFolder) {
    const Json store = {{"path", "ui.json"}};
    auto with = [&](Json extra) {
        Json a = store;
        a.update(extra);
        return a;
    };
    // Loading a store answers with its path.
    EXPECT_EQ(call("plugin:store|load", store)["value"], "ui.json");
    EXPECT_EQ(call("plugin:store|set", with({{"key", "b"}, {"value", {{"x", 1}}}}))["ok"], true);
    EXPECT_EQ(call("plugin:store|set", with({{"key", "a"}, {"value", "两"}}))["ok"], true);
    EXPECT_EQ(call("plugin:store|get", with({{"key", "b"}}))["value"], Json({{"x", 1}}));
    EXPECT_EQ(call("plugin:store|get", with({{"key", "zz"}}))["value"], nullptr);
    EXPECT_EQ(call("plugin:store|has", with({{"key", "a"}}))["value"], true);
    EXPECT_EQ(call("plugin:store|length", store)["value"], 2);
    // Entries come back ordered by key, a before b, though b was set first.
    EXPECT_EQ(call("plugin:store|entries", store)["value"], Json::parse(R"([["a","两"],["b",{"x":1}]])"));
    EXPECT_EQ(call("plugin:store|save", store)["ok"], true);
    std::ifstream saved(dir_.path() / "ui.json");
    // Save writes the file named by path inside the data folder.
    EXPECT_EQ(Json::parse(saved), Json({{"a", "两"}, {"b", {{"x", 1}}}}));
    EXPECT_EQ(call("plugin:store|delete", with({{"key", "a"}}))["value"], true);
    // Deleting a key that is already gone answers false, not an error.
    EXPECT_EQ(call("plugin:store|delete", with({{"key", "a"}}))["value"], false);
    EXPECT_EQ(call("plugin:store|keys", store)["value"], Json({"b"}));
    EXPECT_EQ(call("plugin:store|clear", store)["ok"], true);
    EXPECT_EQ(call("plugin:store|values", store)["value"], Json::array());

    // Paths that leave the data folder, and absolute paths, fail the argument check for path.
    for (const char* bad : {"../out.json", "/etc/passwd"}) {
        const Json r = call("plugin:store|get", {{"path", bad}, {"key", "a"}});
        EXPECT_EQ(r["ok"], false) << bad;
        EXPECT_TRUE(r["error"].get<std::string>().starts_with("invalid args `path` for command `get`: ")) << r;
    }
    // The save-article window has no grant for store commands.
    EXPECT_EQ(call("plugin:store|get", store, "save-article")["error"], "Command plugin:store|get not allowed by ACL");
}

TEST_F(HostPlugins, OpenerOpensOnlyAddressesOfItsScope) {
    // Schemes match regardless of case, as TEL shows.
    for (const char* url : {"https://example.com/a?b", "http://127.0.0.1:1/", "mailto:a@b.c", "TEL:123"}) {
        EXPECT_EQ(call("plugin:opener|open_url", {{"url", url}})["ok"], true) << url;
    }
    // The empty address is refused as well.
    for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "quorvane://localhost/x", ""}) {
        EXPECT_EQ(call("plugin:opener|open_url", {{"url", url}})["error"], std::string("Not allowed to open url ") + url);
    }
    // Only the allowed addresses reached the opener, in call order.
    EXPECT_EQ(opener_.opened, (std::vector<std::string>{"https://example.com/a?b", "http://127.0.0.1:1/", "mailto:a@b.c", "TEL:123"}));
    EXPECT_EQ(call("plugin:opener|open_url", {{"url", "https://x"}}, "publish-window")["error"],
              "Command plugin:opener|open_url not allowed by ACL");

    std::ofstream(dir_.path() / "f.txt") << "x";
    // Revealing a file opens its containing folder; a missing file fails.
    EXPECT_EQ(call("plugin:opener|reveal_item_in_dir", {{"path", (dir_.path() / "f.txt").string()}})["ok"], true);
    EXPECT_EQ(opener_.opened.back(), dir_.path().string());
    EXPECT_EQ(call("plugin:opener|reveal_item_in_dir", {{"path", (dir_.path() / "none").string()}})["ok"], false);
    // open_path is not granted even to main.
    EXPECT_EQ(call("plugin:opener|open_path", {{"path", "/"}})["error"], "Command plugin:opener|open_path not allowed by ACL");
}

TEST_F(HostPlugins, NotificationsGoToTheNotifierFromEveryWindow) {
    // Title and body may come inside options or at the top level; a missing title fails and a
    // missing body becomes empty.
    EXPECT_EQ(call("plugin:notification|notify", {{"options", {{"title", "发布完成"}, {"body", "3 个账号"}}}})["ok"], true);
    EXPECT_EQ(call("plugin:notification|notify", {{"title", "只有标题"}}, "publish-window")["ok"], true);
    EXPECT_EQ(call("plugin:notification|notify", {{"body", "x"}})["ok"], false);
    EXPECT_EQ(notifier_.shown, (std::vector<std::pair<std::string, std::string>>{{"发布完成", "3 个账号"}, {"只有标题", ""}}));
    // Permission is always reported as granted.
    EXPECT_EQ(call("plugin:notification|is_permission_granted", Json::object())["value"], true);
    EXPECT_EQ(call("plugin:notification|request_permission", Json::object())["value"], "granted");
}

}  // namespace
