/*
 * Drives Dispatcher with {cmd, args} messages and a CallerContext, waiting on each reply callback.
 * Behind it are an app-command registry, a plug-in registry filled by register_core_plugins, a
 * WorkerPool built with 4 and the access tables from config. An EventBus records each delivery it
 * makes into a list under a mutex, and a FakeWindowPort takes the window calls. The tests cover
 * exact name lookup, argument error texts, origin and ACL checks, window and process plug-ins,
 * reply order, lone surrogates in IPC text, event routing and the rule for opening links outside.
 */
#include "shell/dispatcher.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "config/capabilities.hpp"
#include "shell/args.hpp"
#include "shell/core_plugins.hpp"
#include "shell/event_bus.hpp"
#include "shell/opener_rule.hpp"
#include "shell/testing/fake_window_port.hpp"

namespace {

using qv::shell::Args;
using qv::shell::CallerContext;
using qv::shell::CommandResult;
using qv::shell::Json;

// Default caller for call and raw_call: the main window on the app's own quorvane scheme. Other
// tests build contexts in the same shape, one of them with a loopback http address and false in
// the last field.
const CallerContext kMain{"main", "main", "quorvane://localhost/index.html", true};

class DispatcherTest : public ::testing::Test {
protected:
    // Members are built in declaration order, not initializer order. So mutex and deliveries exist
    // before bus can deliver, and pool, app and plugins exist before dispatcher takes them. The
    // bus's first callback runs each scheduled job at once on the calling thread.
    DispatcherTest()
        : pool(4),
          bus([this](std::function<void()> fn) { fn(); },
              [this](const std::string& label, const qv::shell::EventBus::Delivery& delivery) {
                  // deliveries is read under the same mutex in the event test, so every write
                  // takes it too.
                  std::lock_guard lock(mutex);
                  deliveries.emplace_back(label, delivery);
              }),
          dispatcher(qv::config::access_tables(), app, plugins, pool) {
        // The core plug-ins get the bus, the fake windows and an exit callback that stores its
        // code in exit_code, which the process exit test checks. The other two callbacks do
        // nothing.
        qv::shell::register_core_plugins(plugins, {bus, windows, [this](int c) { exit_code = c; }, [] {},
                                                   [](const std::string&) {}});
        // Replies with the caller's window label, so tests can see which context reached the
        // handler.
        app.add("get_settings", [](const Json&, const CallerContext& c) -> CommandResult {
            return Json{{"from", c.window_label}};
        }, qv::shell::Lane::LocalWork);
        // Reads pid as a u64 through Args, which produces the error texts the argument test
        // compares.
        app.add("check_proxy", [](const Json& args, const CallerContext&) -> CommandResult {
            return Json(Args("check_proxy", args).required<std::uint64_t>("pid"));
        }, qv::shell::Lane::LocalWork);
        // Reports only whether each optional key was read. A null key reads as absent, and a value
        // out of range fails the whole call.
        app.add("get_publish_records", [](const Json& args, const CallerContext&) -> CommandResult {
            Args a("get_publish_records", args);
            return Json{{"size", a.optional<std::int64_t>("size").has_value()},
                        {"status", a.optional<std::uint8_t>("status").has_value()}};
        }, qv::shell::Lane::LocalWork);
    }

    // The reply as the page gets it: {ok: true, json: "<text>"} or {ok: false, error}.
    Json raw_call(const std::string& cmd, Json args, const CallerContext& caller = kMain) {
        // The promise turns the reply callback into a blocking wait. After five seconds the string
        // "no reply" is returned; it matches no expected object, so a lost reply fails the test
        // instead of hanging it.
        std::promise<Json> done;
        auto f = done.get_future();
        dispatcher.dispatch(Json{{"cmd", cmd}, {"args", std::move(args)}}, caller,
                            [&done](Json r) { done.set_value(std::move(r)); });
        if (f.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return Json("no reply");
        return f.get();
    }

    // The reply with its result text read, as {ok: true, value} or {ok: false, error}.
    Json call(const std::string& cmd, Json args, const CallerContext& caller = kMain) {
        return with_value(raw_call(cmd, std::move(args), caller));
    }

    // Error replies and anything that is not an object pass through unchanged. A success must hold
    // exactly ok and a string json, or else it becomes "malformed reply". The text is then parsed,
    // so {ok: true, json: "3"} becomes {ok: true, value: 3}. Json::parse throws if the text is not
    // JSON.
    static Json with_value(Json reply) {
        if (!reply.is_object() || reply.value("ok", false) != true) return reply;
        if (!reply.contains("json") || !reply["json"].is_string() || reply.size() != 2) return Json("malformed reply");
        return Json{{"ok", true}, {"value", Json::parse(reply["json"].get<std::string>())}};
    }

    std::mutex mutex;
    // Each bus delivery, paired with the window label it went to, in delivery order.
    std::vector<std::pair<std::string, qv::shell::EventBus::Delivery>> deliveries;
    qv::shell::WorkerPool pool;
    qv::shell::CommandRegistry app, plugins;
    qv::shell::testing::FakeWindowPort windows;
    qv::shell::EventBus bus;
    qv::shell::Dispatcher dispatcher;
    // Stays -1 until the process exit plug-in calls the exit callback.
    int exit_code = -1;
};

// Lookup is case-sensitive, does not trim and does not match prefixes. Each miss gives the same
// "Command ... not found" text.
TEST_F(DispatcherTest, NamesMatchExactly) {
    EXPECT_EQ(call("get_settings", Json::object()), Json({{"ok", true}, {"value", {{"from", "main"}}}}));
    for (const char* name : {"Get_Settings", "get_settings ", "get_setting"}) {
        EXPECT_EQ(call(name, Json::object()), Json({{"ok", false}, {"error", std::string("Command ") + name + " not found"}}));
    }
}

TEST_F(DispatcherTest, ArgumentsAreTakenByKeyWithTheFrameworkTexts) {
    struct Case {
        Json args;
        Json reply;
    };
    // Unknown keys are ignored. A missing key, a negative number, a string, a float and null each
    // give their own reason after the common "invalid args 'key' for command 'name':" prefix.
    const Case cases[] = {
        {{{"pid", 3}, {"extra", "ignored"}}, {{"ok", true}, {"value", 3}}},
        {Json::object(),
         {{"ok", false}, {"error", "invalid args `pid` for command `check_proxy`: command check_proxy missing required key pid"}}},
        {{{"pid", -1}},
         {{"ok", false}, {"error", "invalid args `pid` for command `check_proxy`: invalid value: integer `-1`, expected u64"}}},
        {{{"pid", "3"}},
         {{"ok", false}, {"error", "invalid args `pid` for command `check_proxy`: invalid type: string \"3\", expected u64"}}},
        {{{"pid", 3.5}},
         {{"ok", false}, {"error", "invalid args `pid` for command `check_proxy`: invalid type: floating point `3.5`, expected u64"}}},
        {{{"pid", nullptr}},
         {{"ok", false}, {"error", "invalid args `pid` for command `check_proxy`: invalid type: null, expected u64"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(call("check_proxy", c.args), c.reply) << c.args;

    EXPECT_EQ(call("get_publish_records", Json::object())["value"], Json({{"size", false}, {"status", false}}));
    // A null size counts as not given, while status 2 fits in a u8.
    EXPECT_EQ(call("get_publish_records", {{"size", nullptr}, {"status", 2}})["value"], Json({{"size", false}, {"status", true}}));
    // 256 is outside u8, so even an optional key fails the whole call.
    EXPECT_EQ(call("get_publish_records", {{"status", 256}})["error"],
              "invalid args `status` for command `get_publish_records`: invalid value: integer `256`, expected u8");
}

TEST_F(DispatcherTest, ApplicationCommandsOnlyFromTheAppsOwnPages) {
    // The error names only the origin (scheme, host and port); the path and query are dropped.
    const CallerContext loopback{"article-editor-1", "article-editor-1", "http://127.0.0.1:5173/editor?a=1", false};
    EXPECT_EQ(call("get_settings", Json::object(), loopback)["error"],
              "Command get_settings not allowed from origin http://127.0.0.1:5173");
    // Every label may call them from the app's own pages.
    const CallerContext stranger{"nobody", "nobody", "quorvane://localhost/x", true};
    // Even an arbitrary label passes, since the page is on the app's own scheme.
    EXPECT_EQ(call("get_settings", Json::object(), stranger)["value"]["from"], "nobody");
    // The editor set still grants plug-in commands to the loopback page.
    EXPECT_EQ(call("plugin:app|version", Json::object(), loopback)["value"], "2.3.2");
}

// The ACL is checked before the handler lookup. save-article is refused outright. main passes the
// check and then finds no store get handler. An unknown plug-in is refused by the ACL rather than
// reported missing.
TEST_F(DispatcherTest, PluginCommandsPassTheCapabilityCheckFirst) {
    const CallerContext save{"save-article", "save-article", "quorvane://localhost/save-article", true};
    EXPECT_EQ(call("plugin:store|get", Json::object(), save)["error"], "Command plugin:store|get not allowed by ACL");
    EXPECT_EQ(call("plugin:store|get", Json::object())["error"], "Command plugin:store|get not implemented");
    EXPECT_EQ(call("plugin:nope|x", Json::object())["error"], "Command plugin:nope|x not allowed by ACL");
    // process exit hands its code to the exit callback, so exit_code becomes 3.
    EXPECT_EQ(call("plugin:process|exit", {{"code", 3}})["ok"], true);
    EXPECT_EQ(exit_code, 3);
}

TEST_F(DispatcherTest, WindowCommandsActOnTheCallerOrTheNamedWindow) {
    // Windows are created on the fake port directly; the window plug-in sees them through the same
    // port.
    ASSERT_TRUE(windows.create({.label = "main", .url = "index.html", .title = "Quorvane"}));
    ASSERT_TRUE(windows.create({.label = "save-article", .url = "save-article", .title = "保存文章"}));
    ASSERT_TRUE(windows.create({.label = "article-editor-new", .url = "article-editor", .title = "新建文章"}));
    std::vector<std::string> destroyed;
    windows.on_destroyed([&](const std::string& l) { destroyed.push_back(l); });
    // The hook returns true only for main, which keeps main open when asked to close.
    windows.on_close_requested([](const std::string& l) { return l == "main"; });

    // Windows are listed in name order, not creation order.
    EXPECT_EQ(call("plugin:window|get_all_windows", Json::object())["value"],
              Json({"article-editor-new", "main", "save-article"}));
    EXPECT_EQ(call("plugin:window|close", Json::object())["ok"], true);  // prevented by the hook
    EXPECT_TRUE(windows.exists("main"));
    const CallerContext editor{"article-editor-new", "article-editor-new", "quorvane://localhost/article-editor", true};
    // With a label, close acts on the named window, not on the caller. The hook lets it go, so
    // on_destroyed fires for save-article.
    EXPECT_EQ(call("plugin:window|close", {{"label", "save-article"}}, editor)["ok"], true);
    // Without a label, destroy acts on the caller's own window.
    EXPECT_EQ(call("plugin:window|destroy", Json::object(), editor)["ok"], true);
    EXPECT_EQ(destroyed, (std::vector<std::string>{"save-article", "article-editor-new"}));
    // An unknown label fails with "window not found" and the label.
    EXPECT_EQ(call("plugin:window|show", {{"label", "ghost"}})["error"], "window not found: ghost");
}

TEST_F(DispatcherTest, RepliesArriveInCompletionOrder) {
    // Added after the dispatcher is built, which the registry allows. It sleeps for ms
    // milliseconds and replies with that number.
    app.add("slow", [](const Json& a, const CallerContext&) -> CommandResult {
        std::this_thread::sleep_for(std::chrono::milliseconds(a.value("ms", 0)));
        return Json(a.value("ms", 0));
    }, qv::shell::Lane::LocalWork);
    std::mutex m;
    std::vector<int> order;
    std::promise<void> both;
    // Both callbacks run under m, and the one that brings left to zero fulfils the promise.
    int left = 2;
    // The 300 ms call is dispatched first, yet the 5 ms reply still comes first, so replies follow
    // completion order, not dispatch order.
    for (int ms : {300, 5}) {
        dispatcher.dispatch(Json{{"cmd", "slow"}, {"args", {{"ms", ms}}}}, kMain, [&](Json r) {
            std::lock_guard lock(m);
            order.push_back(with_value(std::move(r))["value"].get<int>());
            if (--left == 0) both.set_value();
        });
    }
    ASSERT_EQ(both.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(order, (std::vector<int>{5, 300}));
}

// The page writes an unpaired surrogate of a string as its escape; the message still reads, with
// U+FFFD in its place, and the call runs. Paired ones and escaped backslashes are left as they are.
TEST_F(DispatcherTest, ALoneSurrogateInAnArgumentReadsAsTheReplacementCharacter) {
    // Replies with the text argument as read, so each case shows what the parser made of the
    // escape.
    app.add("echo", [](const Json& a, const CallerContext&) -> CommandResult {
        return Json(Args("echo", a).required<std::string>("text"));
    }, qv::shell::Lane::LocalWork);
    // The cases are: a lone high surrogate; a lone low one; one at the end; a high one followed by
    // an ordinary escape; a lone high one before a valid pair, where only the first is replaced
    // and the pair stays one four-byte character; a valid pair; an escaped backslash, so the
    // surrogate stays literal text; and escaped quotes around a lone one.
    const struct {
        const char* escaped;
        const char* read;
    } cases[] = {
        {R"(x\ud800y)", "x\xEF\xBF\xBDy"},
        {R"(\udc00)", "\xEF\xBF\xBD"},
        {R"(a\ud83d)", "a\xEF\xBF\xBD"},
        {R"(\ud800\u0041)",
         "\xEF\xBF\xBD"
         "A"},
        {R"(\ud800\ud800\udc00)", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
        {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
        {R"(\\ud800)", "\\ud800"},
        {R"(\"\ud800\")", "\"\xEF\xBF\xBD\""},
    };
    for (const auto& c : cases) {
        // Builds the raw message text so the escapes reach parse_ipc_message unchanged, rather
        // than being turned into bytes by Json.
        const std::string text = std::string(R"({"cmd":"echo","args":{"text":")") + c.escaped + R"("}})";
        const Json message = qv::shell::parse_ipc_message(text);
        ASSERT_TRUE(message.is_object()) << text;
        std::promise<Json> done;
        dispatcher.dispatch(message, kMain, [&done](Json r) { done.set_value(std::move(r)); });
        // Waits without a timeout, since each echo reply must come.
        EXPECT_EQ(with_value(done.get_future().get()), Json({{"ok", true}, {"value", c.read}})) << text;
    }
    // Truncated text yields a discarded value rather than an exception.
    EXPECT_TRUE(qv::shell::parse_ipc_message(R"({"cmd":"echo",)").is_discarded());
}

TEST_F(DispatcherTest, EventsReachTheListeningWebViewsOnly) {
    // listen returns the handler number, here 4 for main. The publish window then listens with 9,
    // and a name containing a space is refused.
    EXPECT_EQ(call("plugin:event|listen", {{"event", "publish:finished"}, {"handler", 4}})["value"], 4);
    const CallerContext child{"publish-window", "publish-window", "quorvane://localhost/publish-window", true};
    EXPECT_EQ(call("plugin:event|listen", {{"event", "publish:finished"}, {"handler", 9}}, child)["ok"], true);
    EXPECT_EQ(call("plugin:event|listen", {{"event", "bad name"}, {"handler", 1}})["ok"], false);

    // emit_to reaches only the named label. emit_all goes to every listening label, main first
    // here, and the unheard event reaches nobody.
    bus.emit_to("publish-window", "publish:finished", {{"taskId", "t1"}});
    bus.emit_all("publish:finished", "x\xff");  // invalid UTF-8 is replaced, never thrown
    bus.emit_all("unheard", 1);
    // unlisten takes the handler number as eventId; afterwards only main hears the event.
    EXPECT_EQ(call("plugin:event|unlisten", {{"event", "publish:finished"}, {"eventId", 9}}, child)["ok"], true);
    bus.emit_all("publish:finished", 2);

    // The bus runs jobs at once, so all deliveries are recorded by now. The lock matches the one
    // the writer takes.
    std::lock_guard lock(mutex);
    // Four deliveries in all: one from emit_to, two from the first emit_all and one from the last.
    ASSERT_EQ(deliveries.size(), 4u);
    EXPECT_EQ(deliveries[0].first, "publish-window");
    EXPECT_EQ(deliveries[0].second.event, "publish:finished");
    EXPECT_EQ(deliveries[0].second.payload, R"({"taskId":"t1"})");
    EXPECT_EQ(deliveries[0].second.handlers, std::vector<std::int64_t>{9});
    EXPECT_EQ(deliveries[1].first, "main");
    EXPECT_EQ(deliveries[1].second.handlers, std::vector<std::int64_t>{4});
    EXPECT_EQ(deliveries[2].first, "publish-window");
    // The bad byte is replaced by U+FFFD before the payload is written as JSON text.
    EXPECT_EQ(deliveries[2].second.payload, "\"x\xEF\xBF\xBD\"");
    EXPECT_EQ(deliveries[3].first, "main");
    EXPECT_EQ(deliveries[3].second.payload, "2");
    EXPECT_TRUE(bus.listens("main", "publish:finished"));
    EXPECT_FALSE(bus.listens("publish-window", "publish:finished"));
    EXPECT_FALSE(bus.listens("main", "unheard"));
    // forget drops every listener of a label at once.
    bus.forget("main");
    EXPECT_EQ(bus.listener_count("main"), 0u);
    EXPECT_FALSE(bus.listens("main", "publish:finished"));
}

// The cases show that a link opens outside only for the primary button together with new_window,
// ctrl or shift. It must not have alt, or ctrl and meta together. Only http, https, mailto or tel
// addresses qualify, in any letter case; file and quorvane addresses stay inside.
TEST(OpenerRule, OpensOnlyNewWindowOrModifiedPrimaryClicksOnWebAddresses) {
    using qv::shell::LinkClick;
    using qv::shell::opens_externally;
    EXPECT_TRUE(opens_externally({.new_window = true, .url = "https://example.com"}));
    EXPECT_TRUE(opens_externally({.ctrl = true, .url = "http://example.com"}));
    EXPECT_TRUE(opens_externally({.shift = true, .url = "mailto:a@b.c"}));
    EXPECT_TRUE(opens_externally({.new_window = true, .url = "TEL:123"}));
    EXPECT_FALSE(opens_externally({.url = "https://example.com"}));
    EXPECT_FALSE(opens_externally({.button = 2, .new_window = true, .url = "https://example.com"}));
    EXPECT_FALSE(opens_externally({.alt = true, .new_window = true, .url = "https://example.com"}));
    EXPECT_FALSE(opens_externally({.ctrl = true, .meta = true, .url = "https://example.com"}));
    EXPECT_FALSE(opens_externally({.new_window = true, .url = "file:///etc/passwd"}));
    EXPECT_FALSE(opens_externally({.new_window = true, .url = "quorvane://localhost/x"}));
}

}  // namespace
