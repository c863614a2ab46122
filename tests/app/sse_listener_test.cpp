/*
 * Tests the SseListener, which reads a server-sent event stream from the local server and turns
 * each event into sink events, stored notifications and desktop notices. A ScriptedServer plays
 * back one reply per connection, and the listener logs each step through the `log` callback into
 * `lines`. Most tests wait for the "已退出" line before checking the log and sink. The fixture's
 * scaled clock shortens waits, so a back-off the listener logs in clock seconds passes twenty
 * times faster. The last tests call `to_notification` and `dispatch_event` directly, with no
 * connection.
 */
#include "server/sse_listener.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/child_process.hpp"
#include "fixtures/scripted_server.hpp"
#include "fixtures/test_paths.hpp"
#include "http/client.hpp"
#include "shell/testing/recording_event_sink.hpp"
#include "util/clock.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using qv::app::NotifKind;
using qv::app::SseListener;
using qv::test::Reply;

// Polls `pred` every 10 ms until it holds or `limit` passes; returns false only on timeout.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(10ms);
    }
    // One more check after the deadline, so a result that arrived during the final sleep still
    // counts.
    return pred();
}

// Records notice titles; the lock is needed because the listener calls `notify` from its own
// thread while the test runs.
struct FakeNotifier final : qv::app::Notifier {
    std::mutex m;
    std::vector<std::string> titles;
    std::expected<void, std::string> notify(const std::string& title, const std::string&) override {
        std::lock_guard lock(m);
        titles.push_back(title);
        return {};
    }
};

// Members are built in declaration order, which these initializers rely on: `stores` uses `dir`
// and `fast`, and `list` uses `stores` and `sink`.
struct SseListenerTest : ::testing::Test {
    qv::test::TempDir dir;
    qv::ScaledClock fast{20};  // silence limit 150 ms, back-off 50, 100, 200 ... ms
    qv::ScaledClock unscaled{1};
    qv::shell::KvStores stores{dir.path(), fast, {.auto_save_delay = 10ms, .background = false}};
    qv::shell::testing::RecordingEventSink sink;
    qv::app::NotificationList list{stores, fast, &sink};
    qv::app::AppState state;
    FakeNotifier notifier;
    int save_windows = 0;

    // Mutable so the const readers can lock it; the `log` callback appends from the listener
    // thread while tests read.
    mutable std::mutex log_mutex;
    std::vector<std::string> lines;

    // Declared last so it is destroyed before the members it refers to; TearDown resets it
    // explicitly so the listener stops first.
    std::unique_ptr<SseListener> listener;

    // Builds a new listener with the given clock; calling it again destroys the previous listener.
    // A null clock means real time.
    void make(const qv::Clock* clock) {
        listener = std::make_unique<SseListener>(SseListener::Deps{
            .state = state,
            .sink = sink,
            .notifications = list,
            .notifier = &notifier,
            .open_save_article_window = [this] { ++save_windows; },
            .clock = clock,
            .log =
                [this](const std::string& l) {
                    std::lock_guard lock(log_mutex);
                    lines.push_back(l);
                },
        });
    }
    void SetUp() override { make(&fast); }
    void TearDown() override { listener.reset(); }

    // The listener reads token and port from `server_data`; the default token shows the trimming,
    // since the first request's Authorization header is checked as plain "tok".
    void connect_to(std::uint16_t port, std::string token = "\u3000 tok\u00a0\n") {  // full-width and no-break spaces trim too
        state.server_data.with([&](qv::app::ServerData& d) {
            d.token = std::move(token);
            d.port = port;
            d.logged_in = true;
        });
    }
    std::vector<std::string> log() const {
        std::lock_guard lock(log_mutex);
        return lines;
    }
    bool logged(std::string_view text) const {
        for (const auto& l : log()) {
            if (l.find(text) != std::string::npos) return true;
        }
        return false;
    }
    // The lines after the connect lines, which repeat.
    std::vector<std::string> outcomes() const {
        std::vector<std::string> out;
        for (const auto& l : log()) {
            // `rfind(prefix, 0) == 0` is a starts-with test; one connect line is written per
            // attempt, so dropping them leaves one line per outcome.
            if (l.rfind("[sse-listener] 连接 http", 0) != 0) out.push_back(l);
        }
        return out;
    }
};

// Five scripted replies, one per connection: 500, a dropped connection, a short 200 stream, 503
// and 401. Back-off doubles from 1 to 2 clock seconds (50 then 100 ms), resets after the 2xx, and
// the 401 ends the loop.
TEST_F(SseListenerTest, BacksOffResetsAfterSuccessAndStopsOn401) {
    qv::test::ScriptedServer server;
    server.add(Reply(500));
    server.add(Reply::close_before_head());
    server.add(Reply(200).header("Content-Type", "text/event-stream").body("event: sync\ndata: hello\n\n"));
    server.add(Reply(503, "Busy Now"));  // the line names the standard phrase
    server.add(Reply(401));
    connect_to(server.port());
    listener->ensure_started();

    ASSERT_TRUE(eventually([&] { return logged("已退出"); }));
    const auto out = outcomes();
    // Seven lines: one each for the 500 and the failed connection, two for the stream (connected,
    // then disconnected), one for the 503, and the 401 and exit lines.
    ASSERT_EQ(out.size(), 7u) << testing::PrintToString(out);
    EXPECT_EQ(out[0], "[sse-listener] HTTP 500 Internal Server Error，1后重试");
    EXPECT_TRUE(out[1].starts_with("[sse-listener] 连接失败: ")) << out[1];
    EXPECT_TRUE(out[1].ends_with("，2秒后重试")) << out[1];
    EXPECT_EQ(out[2], "[sse-listener] 已连接");
    EXPECT_EQ(out[3], "[sse-listener] 连接断开，准备重连");
    EXPECT_EQ(out[4], "[sse-listener] HTTP 503 Service Unavailable，1后重试");  // back to 1 after the 2xx
    EXPECT_EQ(out[5], "[sse-listener] 认证失效 (401)，停止监听");
    EXPECT_EQ(out[6], "[sse-listener] 已退出");

    // Only the 401 raises a `daemon:error`; the 5xx and dropped-connection cases are just logged.
    const auto errors = sink.named("daemon:error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].payload["message"], "认证已失效，请重新登录");
    // The listener clears its token when it exits.
    EXPECT_FALSE(state.sse_listener_token.copy().has_value());
    EXPECT_EQ(server.requests().size(), 5u);
    EXPECT_EQ(server.requests()[0].target, "/sse/listen");
    EXPECT_EQ(server.requests()[0].header("Authorization"), std::optional<std::string>("tok"));

    const auto news = sink.named("notification:new");
    ASSERT_EQ(news.size(), 1u);
    EXPECT_EQ(news[0].payload["title"], "数据同步");
    EXPECT_EQ(news[0].payload["body"], "hello");
    const auto events = sink.named("sse:event");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload, (json{{"event_type", "sync"}, {"data", "hello"}}));
    EXPECT_EQ(notifier.titles, std::vector<std::string>{"数据同步"});
}

// The stream sends one closed block, then a block without its blank line, and stalls. After 3
// clock seconds of silence (150 ms real) the listener drops the connection.
TEST_F(SseListenerTest, SilenceDropsTheOpenBlockAndReconnects) {
    qv::test::ScriptedServer server;
    server.add(Reply(200).chunk("event: heartbeat\n\nevent: lost\ndata: x").stall());
    server.add(Reply(401));
    connect_to(server.port());
    listener->ensure_started();

    ASSERT_TRUE(eventually([&] { return logged("已退出"); }));
    const auto out = outcomes();
    // At least three, since the 401 that follows adds more lines.
    ASSERT_GE(out.size(), 3u);
    EXPECT_EQ(out[0], "[sse-listener] 已连接");
    EXPECT_EQ(out[1], "[sse-listener] 超过 3 秒未收到事件，断开重连");
    EXPECT_EQ(out[2], "[sse-listener] 连接断开，准备重连");
    const auto events = sink.named("sse:event");
    ASSERT_EQ(events.size(), 1u);  // the heartbeat; the unclosed block is lost
    EXPECT_EQ(events[0].payload["event_type"], "heartbeat");
    // A heartbeat becomes an `sse:event` but never a notification.
    EXPECT_TRUE(sink.named("notification:new").empty());
    server.release();
}

TEST_F(SseListenerTest, FramesSplitAcrossChunksOnBytes) {
    qv::test::ScriptedServer server;
    // A CRLF and a two-byte character are each cut between two chunks; the last block has no
    // closing blank line and comes with the normal end of the body.
    server.add(Reply(200)
                   .chunk("event: sync\r")
                   .pause(30ms)
                   .chunk("\ndata: h\xC3")
                   .pause(30ms)
                   .chunk("\xA9llo\r\n:comment\r\n  \r\ndata:  two  \r\n\r")
                   .pause(30ms)
                   .chunk("\nevent: other\r\rEvent: no\n\nevent: last\ndata: {\"a\":1}"));
    server.add(Reply(401));
    connect_to(server.port());
    listener->ensure_started();

    ASSERT_TRUE(eventually([&] { return logged("已退出"); }));
    const auto events = sink.named("sse:event");
    // Three events: the "Event: no" block is dispatched as nothing because field names match
    // case-sensitively, and the last block is flushed when the body ends.
    ASSERT_EQ(events.size(), 3u);
    // The CRLF and the two-byte character split across chunks are joined first; the comment line
    // and the "  " line are ignored. The two data lines are joined with "\n", and "  two  " is
    // trimmed on both sides.
    EXPECT_EQ(events[0].payload, (json{{"event_type", "sync"}, {"data", "h\xC3\xA9llo\ntwo"}}));
    // A lone CR ends a line too, so "\r\r" closes this block with no data.
    EXPECT_EQ(events[1].payload, (json{{"event_type", "other"}, {"data", ""}}));
    // Data that parses as JSON is sent as a JSON value, not as text.
    EXPECT_EQ(events[2].payload, (json{{"event_type", "last"}, {"data", {{"a", 1}}}}));

    auto stored = list.load();
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), 3u);
    EXPECT_EQ((*stored)[0].body, std::optional<std::string>("h\xC3\xA9llo\ntwo"));
    EXPECT_EQ((*stored)[1].title, "事件通知: other");
    // Empty data gives no body; an unknown event type gets the generic title.
    EXPECT_EQ((*stored)[1].body, std::nullopt);
    EXPECT_EQ((*stored)[2].event_type, std::optional<std::string>("last"));
}

TEST_F(SseListenerTest, OneListenerAndStopDuringBackoff) {
    // Unscaled waits: on a loaded machine the scaled silence limit could end the held stream
    // and count a reconnect as a second listener.
    make(&unscaled);
    qv::test::ScriptedServer server;
    auto feed = std::make_shared<qv::test::StreamFeed>();
    server.add(Reply(200).hold(feed));
    server.add(Reply(500));
    connect_to(server.port());

    // Two concurrent calls and a third one afterwards; the single connection checked below shows
    // only one listener started.
    std::thread a([&] { listener->ensure_started(); });
    std::thread b([&] { listener->ensure_started(); });
    a.join();
    b.join();
    listener->ensure_started();
    ASSERT_TRUE(server.wait_request(0, 5s));
    feed->send("event: sync\ndata: one\n\n");
    ASSERT_TRUE(eventually([&] { return sink.named("sse:event").size() == 1; }));
    EXPECT_EQ(server.connections(), 1);
    // Ending the held stream makes the listener reconnect and get the scripted 500, which puts it
    // into a back-off wait.
    feed->end();
    ASSERT_TRUE(eventually([&] { return logged("HTTP 500"); }));

    // With the unscaled clock that wait lasts a real second, so a quick exit shows the wait is cut
    // short.
    listener->stop();  // in a back-off wait
    ASSERT_TRUE(eventually([&] { return logged("已退出"); }, 2s));
    EXPECT_FALSE(state.sse_listener_token.copy().has_value());
    const int after_stop = server.connections();
    // No connection may follow the stop.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(server.connections(), after_stop);
}

TEST_F(SseListenerTest, NewListenerKeepsItsTokenAfterTheOldOneEnds) {
    qv::test::ScriptedServer server;
    // The route answers every request with 500, so the listener keeps backing off until it is
    // stopped.
    server.route("/sse/listen", Reply(500));
    connect_to(server.port());
    listener->ensure_started();
    ASSERT_TRUE(server.wait_request(0, 5s));
    listener->stop();
    // Restarted before the old loop has exited; the old loop's exit must not clear the token the
    // new listener holds.
    listener->ensure_started();
    ASSERT_TRUE(eventually([&] { return logged("已退出"); }));
    // Gives a late clear from the old loop time to happen before the check.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(state.sse_listener_token.copy().has_value());
    listener->stop();
}

TEST_F(SseListenerTest, MissingPortStartsNothing) {
    // Token without a port: `ensure_started` does nothing and writes no log line.
    state.server_data.with([](qv::app::ServerData& d) { d.token = "tok"; });
    listener->ensure_started();
    EXPECT_FALSE(state.sse_listener_token.copy().has_value());
    EXPECT_TRUE(log().empty());
}

TEST(SseListenerNotifications, EventTable) {
    struct Case {
        const char* event;
        const char* data;
        std::optional<qv::app::SseNotification> want;
    };
    using N = qv::app::SseNotification;
    // Event names match case-sensitively. `logout` and `exit` share one title. A string `name` is
    // used even when empty; any other data gives the generic body. Only these two events keep the
    // raw data as the fourth field. `save` and `heartbeat` give no notification, and empty `sync`
    // data gives no body.
    const Case cases[] = {
        {"sync", "hello", N{NotifKind::Info, "数据同步", "hello", std::nullopt}},
        {"sync", "", N{NotifKind::Info, "数据同步", std::nullopt, std::nullopt}},
        {"logout", R"({"name":"A"})", N{NotifKind::Warning, "平台账号登出", "A 已登出", R"({"name":"A"})"}},
        {"exit", R"({"name":""})", N{NotifKind::Warning, "平台账号登出", " 已登出", R"({"name":""})"}},
        {"logout", R"({"name":5})", N{NotifKind::Warning, "平台账号登出", "账号已登出", R"({"name":5})"}},
        {"logout", R"(["A"])", N{NotifKind::Warning, "平台账号登出", "账号已登出", R"(["A"])"}},
        {"logout", "not json", N{NotifKind::Warning, "平台账号登出", "账号已登出", "not json"}},
        {"save", "{}", std::nullopt},
        {"heartbeat", "", std::nullopt},
        {"Heartbeat", "x", N{NotifKind::Info, "事件通知: Heartbeat", "x", std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.event) + " " + c.data);
        EXPECT_EQ(qv::app::to_notification(c.event, c.data), c.want);
    }
}

TEST_F(SseListenerTest, ExitAndSaveEvents) {
    // Any port works here, since `dispatch_event` runs synchronously with no connection.
    connect_to(1);
    listener->dispatch_event("exit", R"({"name":"A"})");
    EXPECT_FALSE(state.server_data.copy().logged_in);
    const auto all = sink.sent();
    // Exit sends three events in order: the notice, the state change from clearing `logged_in`,
    // and the raw event.
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].event, "notification:new");
    EXPECT_EQ(all[0].payload["body"], "A 已登出");
    EXPECT_EQ(all[1].event, "daemon:state-changed");
    EXPECT_EQ(all[2].event, "sse:event");
    // The data text is embedded as JSON, after `event_type`.
    EXPECT_EQ(all[2].text.str(), R"({"event_type":"exit","data":{"name":"A"}})");

    sink.clear();
    // Save stores its data, opens the window once, and sends no notification.
    listener->dispatch_event("save", R"({"title":"t"})");
    EXPECT_EQ(state.pending_save_data.copy(), std::optional<json>(json{{"title", "t"}}));
    EXPECT_EQ(save_windows, 1);
    ASSERT_EQ(sink.sent().size(), 1u);
    EXPECT_EQ(sink.sent()[0].event, "sse:event");
}

// The stand-in daemon: an event pushed through its test route reaches the list.
TEST_F(SseListenerTest, StandinEventBecomesNotification) {
    make(nullptr);  // real time: the stand-in's heartbeats come every second
    qv::test::TempDir home;
    qv::test::ChildProcess daemon(qv::test::bin_dir() / "quorvane_server", {},
                                  {{"HOME", home.path().string()},
                                   {"QUORVANE_STANDIN_HOME", (home.path() / "standin").string()}});
    // The child server's first output line is a JSON object carrying its auth token and port.
    const auto first = daemon.read_line(10s);
    ASSERT_TRUE(first);
    const json line = json::parse(*first);
    const std::string token = line["auth"];
    const auto port = line["port"].get<std::uint16_t>();
    connect_to(port, token);
    listener->ensure_started();
    ASSERT_TRUE(eventually([&] { return logged("已连接"); }));

    // The stand-in hands an event only to the streams open at that moment, and on a loaded machine
    // the listener may be between two of them, so the event is sent again until one arrives.
    bool arrived = false;
    for (int attempt = 0; attempt < 5 && !arrived; ++attempt) {
        qv::http::Request req{.method = "POST", .url = "http://127.0.0.1:" + std::to_string(port) + "/standin/emit"};
        req.add_header("Authorization", token);
        req.set_json(R"({"event":"logout","data":{"name":"acc"}})");
        auto reply = qv::http::send(req);
        ASSERT_TRUE(reply) << reply.error().message;
        ASSERT_EQ(reply->head.status, 200) << reply->body;
        arrived = eventually([&] { return !sink.named("notification:new").empty(); }, 5s);
    }
    // The log is joined only to explain a failure.
    std::string lines;
    for (const auto& l : log()) lines += l + "\n";
    ASSERT_TRUE(arrived) << lines;
    const auto n = sink.named("notification:new")[0].payload;
    EXPECT_EQ(n["kind"], "warning");
    EXPECT_EQ(n["body"], "acc 已登出");
    EXPECT_EQ(n["event_type"], "logout");
    listener->stop();
    ASSERT_TRUE(eventually([&] { return logged("已退出"); }));
}

}  // namespace
