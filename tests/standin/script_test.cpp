#include "harness.hpp"

#include <thread>

namespace qv::test {
namespace {

// Every script here sets step_ms to 20 and lists its rules under routes in the order given; for
// repeated routes, that is the order in which one-shot rules are used up.
json routes(json rules) { return json{{"step_ms", 20}, {"routes", std::move(rules)}}; }

TEST(StandinScript, OrdinaryRouteFailuresOfEachKind) {
    // One failure kind per rule: a raw body with a status, an envelope code and msg, a bare
    // status, a cut connection, a replaced data field, a one-shot failure, and a trailing * that
    // covers any path under /webhook/.
    StandIn s(routes({
        {{"route", "GET /user/info"}, {"status", 500}, {"body", "<html>oops</html>"}, {"content_type", "text/html"}},
        {{"route", "GET /platform/list"}, {"code", 500}, {"msg", "服务繁忙"}},
        {{"route", "GET /category/list"}, {"status", 500}},
        {{"route", "GET /account/list"}, {"close", true}},
        {{"route", "GET /proxy/list"}, {"data", {{"not", "a list"}}}},
        {{"route", "POST /category/create"}, {"code", 400}, {"msg", "第一次失败"}, {"times", 1}},
        {{"route", "GET /webhook/*"}, {"code", 403}},
    }));
    auto c = s.client();
    // The raw client is needed here because the override replaces the whole body with HTML, so
    // only status and body can be checked.
    auto raw = c.Get("/user/info");
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->status, 500);
    EXPECT_EQ(raw->body, "<html>oops</html>");

    // The rule gives no data, so the envelope carries data as null.
    EXPECT_EQ(s.call("GET", "/platform/list"), (json{{"code", 500}, {"msg", "服务繁忙"}, {"data", nullptr}}));

    // A status alone changes only the HTTP status; the envelope still says success.
    auto status_only = c.Get("/category/list");
    ASSERT_TRUE(status_only);
    EXPECT_EQ(status_only->status, 500);
    EXPECT_EQ(json::parse(status_only->body).at("code"), 200);

    // close sends headers and a partial body, then stops, so the client sees a failed request
    // rather than a reply.
    auto cut = c.Get("/account/list");
    EXPECT_FALSE(cut) << "the reply should break off";

    EXPECT_EQ(s.call("GET", "/proxy/list").at("data"), (json{{"not", "a list"}}));

    // With times 1, the first create gets the scripted msg and the second reaches the real
    // handler, which returns code 200.
    EXPECT_EQ(s.call("POST", "/category/create", {{"name", "x"}, {"description", ""}}).at("msg"), "第一次失败");
    EXPECT_EQ(s.call("POST", "/category/create", {{"name", "x"}, {"description", ""}}).at("code"), 200);

    // Only code is scripted, so msg falls back to "scripted failure", because 403 is neither 200
    // nor 0.
    json prefixed = s.call("GET", "/webhook/config");
    EXPECT_EQ(prefixed.at("code"), 403);
    EXPECT_EQ(prefixed.at("msg"), "scripted failure");
}

TEST(StandinScript, DelayHoldAndStateLines) {
    StandIn s(routes({
        {{"route", "GET /editor/style"}, {"delay_ms", 400}},
        {{"route", "GET /platform/list"}, {"hold", true}},
        {{"route", "POST /user/logout"}, {"fatal", "外部服务崩溃"}},
        {{"route", "GET /home/overview"}, {"state_line", {{"login", true}}}},
    }));
    auto started = std::chrono::steady_clock::now();
    // delay_ms only waits; the ordinary handler still answers, here with an empty custom_css.
    EXPECT_EQ(s.ok("GET", "/editor/style").at("custom_css"), "");
    EXPECT_GE(std::chrono::steady_clock::now() - started, 400ms);

    auto c = s.client();
    // hold without hold_ms waits until the daemon stops, so the one-second read timeout is what
    // ends this request.
    c.set_read_timeout(1, 0);
    EXPECT_FALSE(c.Get("/platform/list")) << "a held reply never arrives";

    // fatal writes a code -1 line to the daemon's standard output, and the request still goes on
    // to the ordinary handler, so ok succeeds.
    s.ok("POST", "/user/logout");
    EXPECT_EQ(json::parse(*s.process().read_line(5s)), (json{{"code", -1}, {"msg", "外部服务崩溃"}}));
    s.ok("GET", "/home/overview");
    EXPECT_EQ(s.process().read_line(5s), R"({"login":true})");
    // The line is echoed to standard output verbatim, even when it is not JSON.
    s.ok("POST", "/standin/state", {{"line", "not json at all"}});
    EXPECT_EQ(s.process().read_line(5s), "not json at all");
    s.stop_and_expect_clean_exit();
}

TEST(StandinScript, StartLinesCanBeMergedOrReplaced) {
    {
        // merge overlays keys onto the generated first line, and a null value removes the key, so
        // login is absent; each after line follows the first line.
        StandIn s(json{{"start", {{"merge", {{"chrome", ""}, {"edge", ""}, {"version", "v9.9.9"}, {"login", nullptr}}}, {"after", {"{\"login\":true}"}}}}});
        json first = json::parse(s.first_line());
        EXPECT_EQ(first.at("chrome"), "");
        EXPECT_EQ(first.at("edge"), "");
        EXPECT_EQ(first.at("version"), "v9.9.9");
        EXPECT_FALSE(first.contains("login"));
        EXPECT_EQ(s.process().read_line(5s), R"({"login":true})");
    }
    {
        // lines replaces the generated first line entirely, need not be JSON, and has ${auth} and
        // ${port} expanded in each line.
        StandIn s(json{{"start", {{"lines", {"garbage", R"({"auth":"${auth}","port":${port}})", R"({"code":-1,"msg":"启动失败"})"}}}}});
        EXPECT_EQ(s.first_line(), "garbage");
        json second = json::parse(*s.process().read_line(5s));
        ASSERT_TRUE(second.at("auth").is_string());
        EXPECT_GT(second.at("port").get<int>(), 0);
        EXPECT_EQ(json::parse(*s.process().read_line(5s)).at("code"), -1);
    }
}

TEST(StandinScript, StreamsCanBeScriptedRefusedCutAndHeld) {
    const std::string body = R"({"headless":true,"syncDraft":false,"closeBrowser":true,"postAccounts":[{"id":1,"platName":"a","settings":null}]})";
    // The three one-shot rules on /sse/article/1 are used in order: two scripted blocks and then a
    // break, then the normal publish ending after success with no finish, then finish with the
    // body kept open.
    StandIn s(routes({
        {{"route", "POST /sse/article/1"}, {"events", {{{"event", "wait"}, {"data", {{"msg", "排队中"}}}}, {{"raw", "data: no name\n\n"}}}}, {"end", "close"}, {"times", 1}},
        {{"route", "POST /sse/article/1"}, {"end", "eof"}, {"times", 1}},
        {{"route", "POST /sse/article/1"}, {"end", "hold"}, {"times", 1}},
        {{"route", "POST /sse/article/2"}, {"status", 503}},
        {{"route", "GET /sse/listen"}, {"status", 401}, {"times", 1}},
        {{"route", "GET /sse/listen"}, {"heartbeat", false}, {"events", {{{"event", "exit"}, {"data", {{"name", "演示"}}}}}}, {"end", "hold"}},
    }));
    // The stop predicate never fires, so each stream reads until the body ends, breaks off, or the
    // given timeout passes.
    auto never = [](const std::string&) { return false; };

    auto cut = s.stream("POST", "/sse/article/1", body, never);
    EXPECT_TRUE(cut.error) << "the stream should break off";
    // The raw block has no event line, so it parses with an empty event name.
    auto blocks = parse_blocks(cut.text);
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].event, "wait");
    EXPECT_EQ(blocks[1].event, "");

    auto eof = s.stream("POST", "/sse/article/1", body, never);
    EXPECT_TRUE(eof.ended);
    EXPECT_TRUE(has_event(eof.text, "success"));
    EXPECT_FALSE(has_event(eof.text, "finish"));

    // Held after finish: the body does not end while the client waits.
    auto held = s.stream("POST", "/sse/article/1", body, never, 2s);
    EXPECT_TRUE(has_event(held.text, "finish"));
    EXPECT_FALSE(held.ended);

    // A non-2xx status refuses the stream with that status instead of sending events.
    EXPECT_EQ(s.stream("POST", "/sse/article/2", body, never).status, 503);
    EXPECT_EQ(s.stream("GET", "/sse/listen", "", never).status, 401);

    // The first listen rule is already used up; this one turns heartbeats off, so only the
    // scripted exit arrives, and hold keeps the body open.
    auto listen = s.stream("GET", "/sse/listen", "", never, 2s);
    EXPECT_TRUE(has_event(listen.text, "exit"));
    EXPECT_FALSE(has_event(listen.text, "heartbeat"));
    EXPECT_FALSE(listen.ended);
}

TEST(StandinScript, RewrittenScriptTakesEffectWithoutRestart) {
    // With no routes, every call reaches the ordinary handlers.
    StandIn s(routes(json::array()));
    EXPECT_EQ(s.call("GET", "/platform/list").at("code"), 200);
    s.write_script(routes({{{"route", "GET /platform/list"}, {"code", 502}, {"msg", "换了"}}}));
    bool changed = false;
    // The script is picked up a while after it is written, not at once, so the test polls 50 times
    // at 20 ms, about one second in all.
    for (int i = 0; i < 50 && !changed; ++i) {
        changed = s.call("GET", "/platform/list").at("code") == 502;
        if (!changed) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(changed);
}

}  // namespace
}  // namespace qv::test
