/*
 * Drives the publish task runner: first single SSE blocks through process_sse_event, then whole
 * runs in which PublishTasks posts to a scripted server and turns its stream into publish:* events
 * on a recording sink. The fixture shares one AppState. Its server data gives port and token, and
 * its publish_tasks map and publish_queue show when the runner is idle. A notification list on a
 * fast scaled clock catches the notifications some blocks raise. The tests cover request shape,
 * split blocks, how each stream ending is reported, the five-place queue, cancels in each phase,
 * sign-out, stop and one run against the daemon binary, and check that at most one stream is open
 * at a time.
 */
#include "server/sse.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "commands/auth.hpp"
#include "commands/command_table.hpp"
#include "commands/publish.hpp"
#include "commands/registry.hpp"
#include "fixtures/child_process.hpp"
#include "fixtures/closed_port.hpp"
#include "fixtures/scripted_server.hpp"
#include "fixtures/test_paths.hpp"
#include <fstream>
#include <optional>
#include "shell/testing/recording_event_sink.hpp"
#include "util/clock.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using qv::app::PublishRequestBody;
using qv::app::PublishTasks;
using qv::test::Reply;
using qv::test::ScriptedServer;
using qv::test::StreamFeed;

// Polls every 5 ms until the deadline and then checks once more, so a condition that turns true
// during the last sleep still passes.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return pred();
}

// Account ids are numbered from 1 in the order given, each with null settings, so {"甲","甲"}
// becomes ids 1 and 2 with the same name, as the request-shape test expects verbatim.
PublishRequestBody request_for(std::vector<std::string> names) {
    PublishRequestBody r{.headless = true, .syncDraft = false, .closeBrowser = true, .postAccounts = {}};
    std::int64_t id = 1;
    for (auto& n : names) r.postAccounts.push_back({id++, std::move(n), nullptr});
    return r;
}

// The blank line that closes the block is what ends it, so a stream built from these is read block
// by block.
std::string block(const std::string& event, const std::string& data) {
    return "event: " + event + "\ndata: " + data + "\n\n";
}

struct Publishing : ::testing::Test {
    qv::test::TempDir dir;
    qv::ScaledClock fast{20};  // the 2 s hand-over pause lasts 100 ms
    // Saves go to the temp dir on the fast clock, with a 10 ms auto-save delay and no background
    // worker.
    qv::shell::KvStores stores{dir.path(), fast, {.auto_save_delay = 10ms, .background = false}};
    qv::shell::testing::RecordingEventSink sink;
    // Notifications raised here also reach the sink as notification:new, which the block test
    // filters out and reads back through load instead.
    qv::app::NotificationList list{stores, fast, &sink};
    qv::app::AppState state;
    std::mutex log_mutex;
    std::vector<std::string> log;
    // Held by pointer so a test can swap in a runner with other dependencies, or destroy it to
    // time the shutdown.
    std::unique_ptr<PublishTasks> tasks;
    ScriptedServer server;

    // The log callback takes log_mutex, the same lock the connection-failure test takes before it
    // reads log.
    void SetUp() override {
        use_port(server.port());
        tasks = std::make_unique<PublishTasks>(PublishTasks::Deps{
            .state = state, .sink = sink, .notifications = &list, .clock = &fast, .log = [this](const std::string& l) {
                std::lock_guard lock(log_mutex);
                log.push_back(l);
            }});
    }
    // Held replies are let go before the runner is destroyed, so no request is left waiting on the
    // server while the runner shuts down.
    void TearDown() override {
        server.release();
        tasks.reset();
    }
    // The default token " tok " keeps its spaces; the request-shape test relies on the stored
    // token being sent unchanged.
    void use_port(std::uint16_t port, std::string token = " tok ") {
        state.server_data.with([&](qv::app::ServerData& d) {
            d.port = port;
            d.token = token;
        });
    }
    // Always uses content id 1, matching the /sse/<type>/1 routes. A refused start fails the test
    // and yields an empty id.
    std::string start(std::vector<std::string> names = {"平台 - 甲"}, std::string type = "article") {
        auto id = tasks->start(type, 1, request_for(std::move(names)));
        EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().display());
        return id.value_or("");
    }
    // The names of the events sent so far for one task (those of `publish:event` carry no id).
    std::vector<std::string> events_of(const std::string& id) {
        // publish:event carries no taskId, so it is credited to whichever task sent the latest
        // publish:connected. Other publish:* events are named by dropping the 8-character
        // "publish:" prefix, and errors gain their message, so a publish:error with message M
        // becomes "error:M".
        std::vector<std::string> out;
        std::string streaming;  // as the tray does: the task that last reported its connection
        for (const auto& s : sink.sent()) {
            if (s.event == "publish:connected") streaming = s.payload["taskId"];
            if (s.event == "publish:event") {
                if (streaming == id) out.push_back("event:" + s.payload["event_type"].get<std::string>());
            } else if (s.event.starts_with("publish:") && s.payload.value("taskId", "") == id) {
                std::string name = s.event.substr(8);
                if (s.event == "publish:error") name += ":" + s.payload["message"].get<std::string>();
                out.push_back(name);
            }
        }
        return out;
    }
    // Idle means no task is running and none is waiting.
    bool idle() {
        return state.publish_tasks.with([](auto& m) { return m.empty(); }) &&
               state.publish_queue.with([](auto& q) { return q.empty(); });
    }
};

// ---- single blocks --------------------------------------------------------------------------------

TEST_F(Publishing, EachBlockGivesItsEventNotificationOrNothing) {
    struct Case {
        std::string name;
        std::string block;
        std::vector<json> events;  // [event name, payload] of each event sent, in order
        std::optional<std::pair<std::string, std::string>> notification;  // title, event type
        bool finish = false;
    };
    // The id 7 is copied to the event's id, and the nested "extra" object stays inside data.
    const json info_data = {{"msg", "登录中"}, {"id", 7}, {"extra", {{"b", 1}, {"a", 2}}}};
    // A data line with no event line gets type "unknown", null data and the raw text as msg. Of
    // several event lines the last wins, CR LF endings are accepted, and data lines are joined so
    // that split JSON still parses. A fractional id or one beyond i64 becomes null. Comments and
    // heartbeats emit nothing, while sync and exit raise only a notification. Finish also sends
    // publish:finished, whose data is null without res, and otherwise holds msg and res, with msg
    // null when it is absent.
    const Case cases[] = {
        {"info", "event: info\ndata: " + info_data.dump(),
         {{"publish:event", {{"id", 7}, {"event_type", "info"}, {"data", info_data}, {"msg", "登录中"}}}}},
        {"data without a name", "data: 不是 JSON",
         {{"publish:event", {{"id", nullptr}, {"event_type", "unknown"}, {"data", nullptr}, {"msg", "不是 JSON"}}}}},
        {"last event line counts, data lines joined", "event: a\r\nevent: wait\ndata: {\"msg\":\ndata: \"x\"}",
         {{"publish:event", {{"id", nullptr}, {"event_type", "wait"}, {"data", {{"msg", "x"}}}, {"msg", "x"}}}}},
        {"fractional id", "event: info\ndata: {\"id\": 1.5}",
         {{"publish:event", {{"id", nullptr}, {"event_type", "info"}, {"data", {{"id", 1.5}}}, {"msg", nullptr}}}}},
        {"id beyond i64", "event: info\ndata: {\"id\": 18446744073709551615}",
         {{"publish:event",
           {{"id", nullptr}, {"event_type", "info"}, {"data", {{"id", 18446744073709551615ull}}}, {"msg", nullptr}}}}},
        {"comments only", ": hello\n: again", {}},
        {"heartbeat", "event: heartbeat\ndata: ping", {}},
        {"sync", "event: sync\ndata: {\"msg\": \"已同步\"}", {}, std::pair{"数据同步", "sync"}},
        {"exit", "event: exit\ndata: {\"name\": \"x\"}", {}, std::pair{"账号登出", "logout"}},
        {"finish", "event: finish\ndata: {\"msg\": \"完成\", \"res\": [true, false]}",
         {{"publish:event", {{"id", nullptr}, {"event_type", "finish"}, {"data", {{"msg", "完成"}, {"res", {true, false}}}},
                             {"msg", "完成"}}},
          {"publish:finished", {{"taskId", "t"}, {"data", {{"msg", "完成"}, {"res", {true, false}}}}}}},
         std::nullopt, true},
        {"finish without res", "event: finish\ndata: {\"msg\": \"完成\"}",
         {{"publish:event", {{"id", nullptr}, {"event_type", "finish"}, {"data", {{"msg", "完成"}}}, {"msg", "完成"}}},
          {"publish:finished", {{"taskId", "t"}, {"data", nullptr}}}},
         std::nullopt, true},
        {"finish without msg", "event: finish\ndata: {\"res\": [true]}",
         {{"publish:event", {{"id", nullptr}, {"event_type", "finish"}, {"data", {{"res", {true}}}}, {"msg", nullptr}}},
          {"publish:finished", {{"taskId", "t"}, {"data", {{"msg", nullptr}, {"res", {true}}}}}}},
         std::nullopt, true},
    };
    // A manual clock fixed at 1'700'000'000'123 ms since the epoch makes every event's timestamp
    // exactly that number.
    qv::ManualClock clock;
    clock.set_wall(std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'123)));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sink.clear();
        // Clearing the list lets each case count its own notification from zero.
        ASSERT_TRUE(list.clear_all());
        const qv::app::BlockEffects fx{sink, &list, clock};
        // In this table only the finish blocks report the stream as done.
        EXPECT_EQ(qv::app::process_sse_event(fx, "t", c.block), c.finish);
        std::vector<qv::shell::testing::RecordingEventSink::Sent> sent;
        for (const auto& s : sink.sent()) {
            if (s.event != "notification:new") sent.push_back(s);
        }
        ASSERT_EQ(sent.size(), c.events.size());
        for (std::size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(sent[i].event, c.events[i][0]);
            json expected = c.events[i][1];
            if (sent[i].event == "publish:event") {
                // The timestamp comes from the clock, so it is added here rather than written into
                // every table entry.
                expected["timestamp"] = 1'700'000'000'123;
                // Written in declaration order, all five keys.
                EXPECT_TRUE(sent[i].text.str().starts_with("{\"id\":")) << sent[i].text.str();
                EXPECT_NE(sent[i].text.str().find("\"timestamp\":1700000000123,\"msg\":"), std::string::npos);
            }
            if (sent[i].event == "publish:finished") {
                EXPECT_TRUE(sent[i].text.str().starts_with(R"({"taskId":"t","data":)")) << sent[i].text.str();
            }
            EXPECT_EQ(sent[i].payload, expected);
        }
        auto entries = list.load();
        ASSERT_TRUE(entries);
        // A case with a notification expects exactly one stored entry; every other case expects
        // none.
        ASSERT_EQ(entries->size(), c.notification ? 1u : 0u);
        if (c.notification) {
            EXPECT_EQ((*entries)[0].title, c.notification->first);
            EXPECT_EQ((*entries)[0].event_type, c.notification->second);
        }
    }
}

// ---- whole streams --------------------------------------------------------------------------------

TEST_F(Publishing, TheRequestCarriesTheTaskAsGiven) {
    // The token ends in an ideographic space, which must reach the header intact.
    use_port(server.port(), "tok\u3000");
    server.route("/sse/graph%20Text/1", Reply(200).chunk(block("finish", R"({"res":[true]})")));
    // The type is trimmed to "graph Text", and its inner space is sent as %20. Both duplicate
    // account names are kept.
    const std::string id = start({"甲", "甲"}, "  graph Text \n");
    // Waiting for the finished event and an empty registry means the request and every event are
    // already in.
    ASSERT_TRUE(eventually([&] { return idle() && !sink.named("publish:finished").empty(); }));
    auto req = server.wait_request(0, 2s);
    ASSERT_TRUE(req);
    EXPECT_EQ(req->method, "POST");
    EXPECT_EQ(req->target, "/sse/graph%20Text/1");
    EXPECT_EQ(req->header("Authorization"), "tok\u3000");  // the stored token, untrimmed
    EXPECT_EQ(req->body, R"({"headless":true,"syncDraft":false,"closeBrowser":true,"postAccounts":[)"
                         R"({"id":1,"platName":"甲","settings":null},{"id":2,"platName":"甲","settings":null}]})");
    auto created = sink.named("publish:task-created");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].payload, json({{"taskId", id}, {"contentId", 1}, {"contentType", "graph Text"},
                                        {"accountCount", 2}, {"accountNames", {"甲", "甲"}}}));
    // task-created comes before the stream opens, followed by connected, the finish block's event
    // and publish:finished.
    EXPECT_EQ(events_of(id), (std::vector<std::string>{"task-created", "connected", "event:finish", "finished"}));
}

// A content type that is a dot segment stays one segment on the request line the daemon receives.
TEST_F(Publishing, ADotSegmentContentTypeStaysOneSegment) {
    server.route("/sse/%2E%2E/1", Reply(200).chunk(block("finish", R"({"res":[true]})")));
    // A type that is exactly ".." is percent-encoded in full rather than sent as a path step.
    start({"甲"}, "..");
    ASSERT_TRUE(eventually([&] { return idle() && !sink.named("publish:finished").empty(); }));
    auto req = server.wait_request(0, 2s);
    ASSERT_TRUE(req);
    EXPECT_EQ(req->target, "/sse/%2E%2E/1");
}

// Goes through start_publish, so the request argument is read from JSON exactly as the command
// receives it.
TEST_F(Publishing, TheRequestArgumentIsReadByItsRecordAndWrittenAgain) {
    auto registry = qv::app::CommandRegistry::with_placeholders();
    qv::app::install_publish_task_commands(registry, *tasks);
    auto call = [&](const std::string& request) {
        auto r = registry.invoke(*qv::app::find_command("start_publish"),
                                 R"({"contentType":"article","contentId":1,"request":)" + request + "}", state);
        // Success is reduced to "ok"; a failure's message is the JSON string the invoke error
        // carries.
        return r ? std::string("ok") : json::parse(r.error()).get<std::string>();
    };
    const std::string head = R"({"headless":false,"syncDraft":true,"closeBrowser":true,)";
    struct Case {
        std::string request;
        std::string error_part;  // empty: accepted
    };
    // Reading is strict. Every field is required, settings included even when null, ids must be
    // integers within i64, repeated keys fail, and a positional array needs all four fields. The
    // last case passes reading and fails only the account-count check.
    const Case refused[] = {
        {R"({"headless":false,"syncDraft":true,"postAccounts":[]})", "missing field `closeBrowser`"},
        {head + R"("postAccounts":[{"id":1,"platName":"a"}]})", "missing field `settings`"},
        {head + R"("postAccounts":[{"id":9223372036854775808,"platName":"a","settings":null}]})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {head + R"("postAccounts":[{"id":1.5,"platName":"a","settings":null}]})", "invalid type"},
        {head + R"("headless":true,"postAccounts":[]})", "duplicate field `headless`"},
        {"5", "struct PublishRequestBody"},
        {"[false,false,true]", "struct PublishRequestBody with 4 elements"},
        {"[false,false,true,[]]", "参数无效: 至少选择一个发布账号"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.request);
        const std::string got = call(c.request);
        EXPECT_NE(got.find(c.error_part), std::string::npos) << got;
    }
    // None of the refusals sent any event.
    EXPECT_TRUE(sink.sent().empty());

    // Keys outside the records stay behind; the free settings keep their value, keys sorted.
    server.route("/sse/article/1", Reply(200).chunk(block("finish", R"({"res":[true]})")));
    // Unknown keys at both levels ("extra" and "x") are dropped and the largest i64 id is
    // accepted. The free-form settings are written back with their keys sorted at every depth.
    ASSERT_EQ(call(head + R"("extra":1,"postAccounts":[{"id":9223372036854775807,"x":0,"platName":"a - b",)"
                          R"("settings":{"z":[1],"a":{"d":null,"c":"中"}}}]})"),
              "ok");
    ASSERT_TRUE(eventually([&] { return idle() && !sink.named("publish:finished").empty(); }));
    auto req = server.wait_request(0, 2s);
    ASSERT_TRUE(req);
    EXPECT_EQ(req->body, R"({"headless":false,"syncDraft":true,"closeBrowser":true,"postAccounts":[)"
                         R"({"id":9223372036854775807,"platName":"a - b","settings":{"a":{"c":"中","d":null},"z":[1]}}]})");
}

TEST_F(Publishing, ABlockSplitAnywhereReadsTheSame) {
    // The CR LF endings and the two multibyte characters make some splits fall inside a line
    // ending or inside a character.
    const std::string text = "event: info\r\ndata: {\"msg\":\"中文\"}\r\n\r\n";
    // Tries every split point from the first byte up to the last.
    for (std::size_t at = 1; at < text.size(); ++at) {
        SCOPED_TRACE(at);
        sink.clear();
        // The pause between the halves lets them arrive as separate chunks. The finish block ends
        // each run.
        server.route("/sse/article/1",
                     Reply(200).chunk(text.substr(0, at)).pause(5ms).chunk(text.substr(at)).chunk(block("finish", R"({"res":[true]})")));
        const std::string id = start();
        ASSERT_TRUE(eventually([&] { return idle() && !sink.named("publish:finished").empty(); }));
        auto events = sink.named("publish:event");
        // Exactly the info event and the finish event.
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].payload["msg"], "中文");
        EXPECT_TRUE(sink.named("publish:error").empty());
    }
}

TEST_F(Publishing, EveryEndingReportsOnceAndFreesTheRegistry) {
    const std::string finish = block("finish", R"({"res":[true]})");
    struct Case {
        std::string name;
        std::function<Reply()> reply;
        std::vector<std::string> tail;  // events after task-created
    };
    // A stream that ends without finish reports an unexpected disconnect, while a last block
    // missing its blank line is still read at the end. A cut connection adds a read-interruption
    // error, placed before the disconnect error when no finish came, and alone after finished
    // otherwise. A non-200 status gives one error naming the status line and no connected event.
    const Case cases[] = {
        {"finish then end", [&] { return Reply(200).chunk(block("info", "{}")).chunk(finish); },
         {"connected", "event:info", "event:finish", "finished"}},
        {"end without finish", [&] { return Reply(200).chunk(block("info", "{}")); },
         {"connected", "event:info", "error:SSE 连接意外断开"}},
        {"last block without its blank line", [&] { return Reply(200).chunk("event: finish\ndata: {\"res\":[]}"); },
         {"connected", "event:finish", "finished"}},
        {"cut before finish", [&] { return Reply(200).chunk(block("info", "{}")).close(); },
         {"connected", "event:info", "error:数据流中断", "error:SSE 连接意外断开"}},
        {"cut after finish", [&] { return Reply(200).chunk(finish).close(); },
         {"connected", "event:finish", "finished", "error:数据流中断"}},
        {"401", [&] { return Reply(401).body("nope"); }, {"error:服务返回错误: 401 Unauthorized"}},
        {"unknown status", [&] { return Reply(599).body("x"); }, {"error:服务返回错误: 599 <unknown status code>"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sink.clear();
        server.route("/sse/article/1", c.reply());
        const std::string id = start();
        // Waits until at least the expected events plus task-created are in.
        ASSERT_TRUE(eventually([&] { return idle() && events_of(id).size() >= c.tail.size() + 1; }));
        // The extra 30 ms lets any duplicate or late report show up in the comparison.
        std::this_thread::sleep_for(30ms);
        auto got = events_of(id);
        // A read error's detail is in the user's words, never the client library's.
        for (auto& e : got) {
            // substr(6) drops "error:" and keeps the interruption text with its detail. isalpha in
            // the default locale catches only ASCII letters.
            if (!e.starts_with("error:数据流中断: ")) continue;
            EXPECT_TRUE(std::ranges::none_of(e.substr(6), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); }))
                << e;
            // The detail varies, so it is cut off before the comparison.
            e = "error:数据流中断";
        }
        std::vector<std::string> want{"task-created"};
        want.insert(want.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(got, want);
    }
}

TEST_F(Publishing, AClosedPortIsAConnectionFailure) {
    // A port with nothing listening: the refused connection must become exactly one error event
    // and a log line.
    const qv::test::ClosedPort closed;
    use_port(closed.port());
    const std::string id = start();
    ASSERT_TRUE(eventually([&] { return idle() && !sink.named("publish:error").empty(); }));
    auto errors = sink.named("publish:error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].payload["message"], "SSE 连接失败: 无法连接后台服务（连接被拒绝）");
    // The log is written by the runner's callback, so it is read under the same lock.
    std::lock_guard lock(log_mutex);
    ASSERT_FALSE(log.empty());
    EXPECT_TRUE(log[0].starts_with("[sse] 连接失败: "));
}

// ---- queue and cancellation -----------------------------------------------------------------------

TEST_F(Publishing, FiveWaitTheSixthIsRefusedAndEachStartsInTurn) {
    auto feed = std::make_shared<StreamFeed>();
    // The held feed keeps the first stream open, so every later start has to wait.
    server.route("/sse/article/1", Reply(200).hold(feed));
    const std::string running = start();
    ASSERT_TRUE(eventually([&] { return !sink.named("publish:connected").empty(); }));
    std::vector<std::string> waiting;
    // Five starts fill the queue at positions 1 to 5.
    for (int i = 0; i < 5; ++i) waiting.push_back(start());
    auto queued = sink.named("publish:queued");
    ASSERT_EQ(queued.size(), 5u);
    // Every payload is written with its keys in declaration order.
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(queued[i].text.str(),
                  R"({"taskId":")" + waiting[i] + R"(","queuePosition":)" + std::to_string(i + 1) + "}");
    }
    // Parsed as ordered_json, which keeps the keys in the order they appear in the text.
    const auto created = nlohmann::ordered_json::parse(sink.named("publish:task-created")[0].text.str());
    std::vector<std::string> created_keys;
    for (auto it = created.begin(); it != created.end(); ++it) created_keys.push_back(it.key());
    EXPECT_EQ(created_keys, (std::vector<std::string>{"taskId", "contentId", "contentType", "accountCount",
                                                      "accountNames"}));

    // The sixth is refused yet still announced: one running, five waiting and this one make seven
    // task-created events, and the refusal is also sent as an error carrying its taskId.
    auto sixth = tasks->start("article", 1, request_for({"x"}));
    ASSERT_FALSE(sixth);
    EXPECT_EQ(sixth.error().display(), "参数无效: 排队已满（最多 5 个），请稍后再试");
    EXPECT_EQ(sink.named("publish:task-created").size(), 7u);
    auto refused = sink.named("publish:error");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].payload["message"], "参数无效: 排队已满（最多 5 个），请稍后再试");
    EXPECT_TRUE(refused[0].text.str().starts_with(R"({"taskId":")")) << refused[0].text.str();
    EXPECT_EQ(state.publish_queue.with([](auto& q) { return q.size(); }), 5u);

    // The second waiting task leaves; the others keep their order and no position is re-sent.
    ASSERT_TRUE(tasks->cancel(" " + waiting[1] + " "));
    EXPECT_EQ(sink.named("publish:cancelled").back().payload, json({{"taskId", waiting[1]}}));
    ASSERT_TRUE(tasks->cancel("no-such-task"));
    EXPECT_EQ(sink.named("publish:cancelled").size(), 1u);
    // Removing a waiting task does not renumber or re-announce the rest.
    EXPECT_EQ(sink.named("publish:queued").size(), 5u);

    // Cancelling the open stream ends it without an error; the next waiting task starts.
    server.route("/sse/article/1", Reply(200).chunk(block("finish", R"({"res":[true]})")));
    // The cancelled stream reports only cancelled, with no error.
    ASSERT_TRUE(tasks->cancel(running));
    ASSERT_TRUE(eventually([&] { return idle() && sink.named("publish:finished").size() == 4; }));
    EXPECT_EQ(events_of(running), (std::vector<std::string>{"task-created", "connected", "cancelled"}));
    auto started = sink.named("publish:queue-started");
    ASSERT_EQ(started.size(), 4u);
    const std::vector<std::string> order{waiting[0], waiting[2], waiting[3], waiting[4]};
    for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(started[i].payload["taskId"], order[i]);
    EXPECT_EQ(events_of(waiting[2]), (std::vector<std::string>{"task-created", "queued", "queue-started", "connected",
                                                                "event:finish", "finished"}));
    // One request for the cancelled stream and one per remaining waiter; the removed task never
    // sent one.
    EXPECT_EQ(server.requests().size(), 5u);
}

TEST_F(Publishing, ChecksComeBeforeAnyEvent) {
    struct Case {
        std::string type;
        std::int64_t content_id;
        std::size_t accounts;
        std::string error;
    };
    // A type of only whitespace is empty once trimmed, and content ids must be positive.
    const Case cases[] = {
        {" \t", 1, 1, "参数无效: 内容类型不能为空"},
        {"article", 0, 1, "参数无效: 内容 ID 无效"},
        {"article", -3, 1, "参数无效: 内容 ID 无效"},
        {"article", 1, 0, "参数无效: 至少选择一个发布账号"},
    };
    for (const auto& c : cases) {
        auto r = tasks->start(c.type, c.content_id, request_for(std::vector<std::string>(c.accounts, "a")));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), c.error);
    }
    // A blank cancel id is refused as well.
    EXPECT_EQ(tasks->cancel("  ").error().display(), "参数无效: 任务 ID 不能为空");
    // With the token gone, a start reports that the service is not running.
    state.server_data.with([](qv::app::ServerData& d) { d.token.reset(); });
    auto r = tasks->start("article", 1, request_for({"a"}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "服务未启动，请稍候重试");
    // Unlike the full-queue refusal, none of these checks sends an event.
    EXPECT_TRUE(sink.sent().empty());
}

TEST_F(Publishing, ACancelDuringThePendingRequestCountsOnceItsReplyIsThere) {
    // The server takes the request but holds back the reply head.
    server.route("/sse/article/1", Reply::stall_before_head());
    const std::string id = start();
    // Waiting for the request places the cancel in the pending phase.
    ASSERT_TRUE(server.wait_request(0, 5s));
    ASSERT_TRUE(tasks->cancel(id));
    // The cancel is announced at once, and no connected event comes before it.
    EXPECT_EQ(events_of(id), (std::vector<std::string>{"task-created", "cancelled"}));
    // The request is not stopped; its failure is still reported, then the registry is free.
    server.release();
    // Once released, the held request fails; that failure is reported once and the registry
    // empties.
    ASSERT_TRUE(eventually([&] { return idle() && sink.named("publish:error").size() == 1; }));
    EXPECT_TRUE(sink.named("publish:error")[0].payload["message"].get<std::string>().starts_with("SSE 连接失败: "));
    EXPECT_TRUE(sink.named("publish:connected").empty());
}

TEST_F(Publishing, SignOutEndsTheRunningTaskAndTheQueueWithEvents) {
    auto feed = std::make_shared<StreamFeed>();
    server.route("/sse/article/1", Reply(200).hold(feed));
    const std::string running = start();
    ASSERT_TRUE(eventually([&] { return !sink.named("publish:connected").empty(); }));
    // a and b wait behind the running task.
    const std::string a = start(), b = start();
    // Holds the sign-out at its first announcement until the ended runner could have taken the
    // front of the queue, had the sign-out left it there.
    struct HeldSink final : qv::shell::EventSink {
        qv::shell::EventSink& inner;
        std::function<void()> hold;
        explicit HeldSink(qv::shell::EventSink& to) : inner(to) {}
        // std::exchange empties hold before calling it, so the hold runs on the first announcement
        // only; every event still reaches the inner sink.
        void send_all(std::string_view event, const qv::json::Text& payload) override {
            if (hold) std::exchange(hold, nullptr)();
            inner.emit_all(event, payload);
        }
        void send_to(std::string_view label, std::string_view event, const qv::json::Text& payload) override {
            inner.emit_to(label, event, payload);
        }
    } held(sink);
    // Returns at once if the queue is already empty. Otherwise it gives the ended runner up to ten
    // seconds to move a waiting task into the running map, which the checks below would then
    // catch.
    held.hold = [&] {
        (void)eventually([&] {
            return !state.publish_tasks.with([](auto& m) { return m.empty(); }) ||
                   state.publish_queue.with([](auto& q) { return q.empty(); });
        });
    };
    // Sign-out goes through the held sink, so its first announcement triggers the hold.
    qv::app::cancel_all_publishing(state, held);
    ASSERT_TRUE(eventually([&] { return idle(); }));
    // Twice the scaled hand-over pause, so any hand-over that was going to start has had time to.
    std::this_thread::sleep_for(fast.scaled(qv::app::kQueueHandOverPause) * 2);
    auto cancelled = sink.named("publish:cancelled");
    // One cancelled per task, the running one first and then the waiters in queue order. There is
    // no queue start and no error, and only the first request was ever made.
    ASSERT_EQ(cancelled.size(), 3u);
    EXPECT_EQ(cancelled[0].payload["taskId"], running);
    EXPECT_EQ(cancelled[1].payload["taskId"], a);
    EXPECT_EQ(cancelled[2].payload["taskId"], b);
    EXPECT_TRUE(sink.named("publish:queue-started").empty());
    EXPECT_TRUE(sink.named("publish:error").empty());
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(Publishing, ACancelInTheHandOverPauseReachesTheTask) {
    // A scale of 1 gives the full hand-over pause, long enough to act inside it.
    qv::ScaledClock slow{1};
    tasks = std::make_unique<PublishTasks>(PublishTasks::Deps{.state = state, .sink = sink, .notifications = &list,
                                                              .clock = &slow});
    auto feed = std::make_shared<StreamFeed>();
    server.route("/sse/article/1", Reply(200).hold(feed));
    const std::string running = start();
    ASSERT_TRUE(eventually([&] { return !sink.named("publish:connected").empty(); }));
    const std::string next = start();
    // Ending the feed ends the running stream and begins the hand-over.
    feed->end();
    // next shows up in the running map while the pause is under way.
    ASSERT_TRUE(eventually([&] { return state.publish_tasks.with([&](auto& m) { return m.contains(next); }); }));
    // In the pause: a new start waits instead of opening a second stream.
    const std::string later = start();
    EXPECT_EQ(sink.named("publish:queued").back().payload["taskId"], later);
    // Cancelling next inside the pause announces it and passes the turn to later.
    ASSERT_TRUE(tasks->cancel(next));
    EXPECT_EQ(sink.named("publish:cancelled").back().payload["taskId"], next);
    ASSERT_TRUE(eventually([&] { return state.publish_tasks.with([&](auto& m) { return m.contains(later); }); }));
    // The application ends in the next pause without waiting for it, and starts nothing.
    const auto t0 = std::chrono::steady_clock::now();
    tasks.reset();
    // Destroying the runner during later's pause returns in under 1.5 s instead of sitting out the
    // pause.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
    EXPECT_TRUE(sink.named("publish:queue-started").empty());
    // Neither waiter ever sent a request.
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(Publishing, ASuccessfulReplyAfterACancelDuringThePendingRequestOpensNoStream) {
    // The head is held back until release, after which the stream sends info and then finish.
    server.route("/sse/article/1",
                 Reply(200).head_after_release().chunk(block("info", "{}")).chunk(block("finish", R"({"res":[true]})")));
    const std::string id = start();
    ASSERT_TRUE(server.wait_request(0, 5s));
    ASSERT_TRUE(tasks->cancel(id));
    // Started while the cancelled request is still pending: it waits its turn.
    const std::string next = start();
    EXPECT_EQ(sink.named("publish:queued").size(), 1u);
    server.release();
    // After release, the cancelled task's successful reply opens no stream, and next starts after
    // it.
    ASSERT_TRUE(eventually([&] { return idle() && !sink.named("publish:finished").empty(); }));
    EXPECT_EQ(events_of(id), (std::vector<std::string>{"task-created", "cancelled"}));
    EXPECT_EQ(events_of(next), (std::vector<std::string>{"task-created", "queued", "queue-started", "connected",
                                                         "event:info", "event:finish", "finished"}));
    EXPECT_EQ(server.requests().size(), 2u);
    // The two requests never overlapped.
    EXPECT_EQ(server.most_at_once(), 1);
}

TEST_F(Publishing, RandomStartsAndCancelsNeverOpenTwoStreams) {
    // A fresh random seed each run; the trace records it in any failure output so that run can be
    // replayed.
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    const std::string finish = block("finish", R"({"res":[true]})");
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    std::vector<std::string> ids;
    for (int op = 0; op < 150; ++op) {
        // Half the operations start a task, a quarter cancel a random known id that may already
        // have ended, and a quarter change how the next stream behaves.
        switch (pick(4)) {
            case 0:
            case 1: {
                auto id = tasks->start("article", 1, request_for({"甲"}));
                if (id) ids.push_back(*id);  // a full queue refuses, which is fine here
                break;
            }
            case 2:
                if (!ids.empty()) (void)tasks->cancel(ids[static_cast<std::size_t>(pick(static_cast<int>(ids.size())))]);
                break;
            case 3:
                // The next stream ends by itself after a while, or is left open until a cancel.
                server.route("/sse/article/1", pick(3) == 0 ? Reply(200).chunk(block("info", "{}")).pause(30ms).chunk(finish)
                                                            : Reply(200).chunk(block("info", "{}")).pause(3ms).chunk(finish));
                break;
        }
        // A random gap of 0 to 7 ms lets the operations interleave with the runner.
        std::this_thread::sleep_for(std::chrono::milliseconds(pick(8)));
    }
    // Allows up to 30 s for everything left to drain.
    ASSERT_TRUE(eventually([&] { return idle(); }, 30s));
    std::this_thread::sleep_for(fast.scaled(qv::app::kQueueHandOverPause) * 2);
    EXPECT_LE(server.most_at_once(), 1);
    EXPECT_GE(sink.named("publish:connected").size(), 2u);  // the run did stream, more than once
    // Seen as the interface sees it: no task connects while another one's stream is still open.
    std::optional<std::string> open;
    std::set<std::string> ended;
    for (const auto& s : sink.sent()) {
        if (!s.event.starts_with("publish:") || s.event == "publish:event") continue;
        const std::string task = s.payload.value("taskId", "");
        if (s.event == "publish:connected") {
            EXPECT_FALSE(open.has_value()) << "connected " << task << " while " << open.value_or("") << " streams";
            open = task;
        } else if (s.event == "publish:finished" || s.event == "publish:error" || s.event == "publish:cancelled") {
            if (open == task) open.reset();
            ended.insert(task);
        }
    }
    // Every accepted task came to an end the interface was told about.
    for (const auto& id : ids) EXPECT_TRUE(ended.contains(id)) << id;
}

TEST_F(Publishing, StoppingEndsAnOpenStreamAndAPendingRequest) {
    // Runs once with an open held stream and once with a request whose head never comes.
    for (bool pending : {false, true}) {
        SCOPED_TRACE(pending);
        auto feed = std::make_shared<StreamFeed>();
        server.route("/sse/article/1", pending ? Reply::stall_before_head() : Reply(200).hold(feed));
        start();
        ASSERT_TRUE(eventually([&] { return server.requests().size() >= 1; }));
        const auto t0 = std::chrono::steady_clock::now();
        // stop must return within 2 s in both phases.
        tasks->stop();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
        // SetUp builds a fresh runner for the next pass, destroying the stopped one, and release
        // lets the held reply go.
        SetUp();
        server.release();
    }
}

// ---- against the stand-in daemon ----------------------------------------------------------------

TEST_F(Publishing, AFullRunAgainstTheStandIn) {
    qv::test::TempDir home;
    qv::test::TempDir script_dir;
    const auto script = script_dir.path() / "script.json";
    {
        // The script file sets a 5 ms step for the daemon.
        std::ofstream(script) << R"({"step_ms": 5})";
    }
    // The daemon binary is started with its home and script paths passed through the environment.
    qv::test::ChildProcess daemon(qv::test::bin_dir() / "quorvane_server", {},
                                  {{"HOME", home.path().string()},
                                   {"QUORVANE_STANDIN_HOME", (home.path() / "standin").string()},
                                   {"QUORVANE_STANDIN_SCRIPT", script.string()}});
    std::optional<json> line;
    // Reads up to 20 lines, waiting 15 s for each, until one parses as an object with "auth".
    // Parsing without exceptions turns every other line into a discarded value.
    for (int i = 0; i < 20 && !line; ++i) {
        auto l = daemon.read_line(15s);
        if (!l) break;
        auto j = json::parse(*l, nullptr, false);
        if (j.is_object() && j.contains("auth")) line = j;
    }
    ASSERT_TRUE(line) << daemon.stderr_text();
    // Port and token are taken from that announcement line.
    use_port((*line)["port"].get<std::uint16_t>(), (*line)["auth"].get<std::string>());
    PublishRequestBody req = request_for({"一", "二"});
    auto id = tasks->start("article", 1, req);
    ASSERT_TRUE(id) << id.error().display();
    ASSERT_TRUE(eventually([&] { return idle() && !sink.named("publish:finished").empty(); }));
    auto finished = sink.named("publish:finished");
    ASSERT_EQ(finished.size(), 1u);
    ASSERT_TRUE(finished[0].payload["data"].is_object()) << finished[0].payload.dump();
    // One result per account sent.
    EXPECT_EQ(finished[0].payload["data"]["res"].size(), 2u);
    EXPECT_TRUE(sink.named("publish:error").empty());
    EXPECT_GE(sink.named("publish:event").size(), 2u);
}

}  // namespace
