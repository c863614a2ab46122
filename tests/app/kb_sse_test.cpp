// The knowledge-base streams against a scripted loopback server standing in for the service.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "commands/command_table.hpp"
#include "commands/kb.hpp"
#include "commands/registry.hpp"
#include "core/app_state.hpp"
#include "fixtures/parsed_result.hpp"
#include "fixtures/closed_port.hpp"
#include "fixtures/scripted_server.hpp"
#include "server/kb_sse.hpp"
#include "shell/testing/recording_event_sink.hpp"

using qv::app::ConnectionInfo;
using qv::shell::testing::RecordingEventSink;
using qv::test::Reply;
using qv::test::ScriptedServer;
using qv::test::StreamFeed;

namespace {

using namespace std::chrono_literals;

// Every generation event names its task. The helpers below build expected lines with this id, and
// stream_generate is given the same one.
constexpr const char* kId = "task-1";

// Events as one line each, "name payload" with the payload's text as sent, in order.
std::vector<std::string> lines(const RecordingEventSink& sink) {
    // s.text.str() is the payload as emitted, so expected lines must match key order and escaping
    // byte for byte, not just as equal JSON.
    std::vector<std::string> out;
    for (const auto& s : sink.sent()) out.push_back(s.event + " " + s.text.str());
    return out;
}

// ordered_json keeps taskId before text. For example, delta("a\nb") gives kb:generate:delta
// {"taskId":"task-1","text":"a\nb"}, with the newline escaped by dump.
std::string delta(const std::string& text) {
    return "kb:generate:delta " + nlohmann::ordered_json{{"taskId", kId}, {"text", text}}.dump();
}
// Keys come in the order taskId, code, message, which is the order the error event must use.
std::string gen_error(int code, const std::string& message) {
    return "kb:generate:error " + nlohmann::ordered_json{{"taskId", kId}, {"code", code}, {"message", message}}.dump();
}
const std::string kDone = std::string("kb:generate:done ") + R"({"taskId":"task-1"})";

Reply sse_reply() { return std::move(Reply(200).header("Content-Type", "text/event-stream").framing(Reply::Framing::chunked)); }

// stream_generate returns only after the exchange ends, so the sink is complete when it is read.
// Each call takes the server's next scripted reply, which lets one server answer many calls in
// order.
std::vector<std::string> generate_on(ScriptedServer& server) {
    RecordingEventSink sink;
    qv::app::stream_generate(sink, ConnectionInfo{server.port(), " tok "}, "/api/v1/generate/title/stream",
                             R"({"content":"x"})", kId);
    return lines(sink);
}

std::vector<std::string> generate(Reply reply) {
    ScriptedServer server;
    server.add(std::move(reply));
    return generate_on(server);
}

// index is the request count before this call, so the body check reads this call's request even on
// a server reused across many calls.
std::vector<std::string> rebuild_on(ScriptedServer& server, std::vector<std::string>* log = nullptr) {
    const std::size_t index = server.requests().size();
    RecordingEventSink sink;
    // The flag starts true, as if the command had claimed it. stream_rebuild_indexes must clear it
    // on every ending, which is checked below.
    auto flag = std::make_shared<std::atomic<bool>>(true);
    // The default-constructed fourth argument is expected to appear as new_dim 0 in the body. The
    // callback collects log lines only when a log is passed.
    qv::app::stream_rebuild_indexes(sink, ConnectionInfo{server.port(), "tok"}, flag, {},
                                    [log](const std::string& l) {
                                        if (log) log->push_back(l);
                                    });
    EXPECT_FALSE(flag->load());  // released whichever way the task ended
    // If no request arrives within a second, the body check is skipped rather than failing here.
    if (auto req = server.wait_request(index, 1s)) {
        EXPECT_EQ(req->body, R"({"new_dim":0})");
    }
    return lines(sink);
}

std::vector<std::string> rebuild(Reply reply, std::vector<std::string>* log = nullptr) {
    ScriptedServer server;
    server.add(std::move(reply));
    return rebuild_on(server, log);
}

TEST(KbGenerateFrames, FieldsDataAndEventsAreReadAsTheStreamWritesThem) {
    // finished is handle_frame's return value, true only for a frame that ends the stream.
    struct Case {
        const char* frame;
        std::vector<std::string> events;
        bool finished;
    };
    // One space after "data:" is dropped and a second is kept. Data lines join with a newline, and
    // an empty first line adds nothing. The two characters \n become a newline in one pass, so \\n
    // gives a backslash and n, while \t stays. Field names are case-sensitive, and lines without a
    // colon are ignored. A frame with no data still gives an empty delta. Error data reads code=
    // and msg=, and code falls back to 500 when absent, non-numeric, a lone sign or too large.
    // Unknown event names, "delta" and "Done" included, give nothing.
    const Case cases[] = {
        {"data: word", {delta("word")}, false},
        {"data:word", {delta("word")}, false},
        {"data:  word", {delta(" word")}, false},
        {"data: a\ndata: b", {delta("a\nb")}, false},
        {"data:\ndata: b", {delta("b")}, false},
        // One left-to-right pass: an escaped backslash before an n stays a backslash.
        {"data: a\\nb", {delta("a\nb")}, false},
        {"data: a\\\\nb", {delta("a\\nb")}, false},
        {"data: a\\tb", {delta("a\\tb")}, false},
        {"data: 文字\r", {delta("文字\r")}, false},
        {": comment", {delta("")}, false},
        {"Data: x\ndata: y\nnocolon", {delta("y")}, false},
        {"event: done\ndata: ok", {kDone}, true},
        {"event: error\ndata: code=5031 msg=busy", {gen_error(5031, "busy")}, false},
        {"event: error\ndata: plain", {gen_error(500, "plain")}, false},
        {"event: error\ndata: code=ab msg=x", {gen_error(500, "x")}, false},
        {"event: error\ndata: code= 42", {gen_error(42, "")}, false},
        {"event: error\ndata: code=+7 msg= two  spaces ", {gen_error(7, " two  spaces ")}, false},
        {"event: error\ndata: code=99999999999 msg=big", {gen_error(500, "big")}, false},
        {"event: error\ndata: code=- msg=x", {gen_error(500, "x")}, false},
        {"event: ping\ndata: x", {}, false},
        {"event: delta\ndata: x", {}, false},
        {"event:   \ndata: x", {}, false},
        {"event: Done\ndata: ok", {}, false},
    };
    for (const Case& c : cases) {
        // A fresh sink per frame means each case sees only its own events.
        RecordingEventSink sink;
        EXPECT_EQ(qv::app::handle_frame(sink, kId, c.frame), c.finished) << c.frame;
        EXPECT_EQ(lines(sink), c.events) << c.frame;
    }
}

TEST(KbGenerateStream, EverySplitPositionOfAFrameGivesTheSameEvents) {
    // Chinese text (three bytes a character), a CR that stays in the text, then the end.
    const std::string body = "data: 你好，世界\r\n\ndata: 第二段\n\nevent: done\ndata: ok\n\n";
    // The CR before the blank line stays in the first text, because only line feeds end lines
    // here.
    const std::vector<std::string> want = {delta("你好，世界\r"), delta("第二段"), kDone};
    ScriptedServer server;
    // There is one reply per cut, from after the first byte to before the last. The pause between
    // the halves lets the client read them separately, so cuts inside a three-byte character and
    // inside a separator are both tried.
    for (std::size_t cut = 1; cut < body.size(); ++cut) {
        server.add(sse_reply().chunk(body.substr(0, cut)).pause(2ms).chunk(body.substr(cut)));
    }
    // Replies are served in the order they were added, so the cut-th call meets the cut-th reply.
    for (std::size_t cut = 1; cut < body.size(); ++cut) EXPECT_EQ(generate_on(server), want) << "cut at " << cut;
}

// Done is sent when the body closes. A body whose only frame never ends therefore gives exactly
// that one event.
TEST(KbGenerateStream, OnlyTwoLineFeedsSeparateAndTheTailIsDropped) {
    // CRLF pairs never separate generation frames: one frame that never ends.
    EXPECT_EQ(generate(sse_reply().chunk("data: a\r\n\r\ndata: b\r\n\r\n")), std::vector<std::string>{kDone});
    // Four line feeds: an empty frame, dropped; a third one stays at the start of the next frame.
    EXPECT_EQ(generate(sse_reply().chunk("data: a\n\n\n\ndata: b\n\n\ndata: c\n\n")),
              (std::vector<std::string>{delta("a"), delta("b"), delta("c"), kDone}));
    // A frame still missing its two line feeds when the body ends is dropped, but done still
    // follows.
    EXPECT_EQ(generate(sse_reply().chunk("data: a\n\ndata: tail")), (std::vector<std::string>{delta("a"), kDone}));
    // Nothing after a "done" frame, even in the same chunk.
    EXPECT_EQ(generate(sse_reply().chunk("data: a\n\nevent: done\ndata: ok\n\ndata: late\n\n").chunk("data: x\n\n")),
              (std::vector<std::string>{delta("a"), kDone}));
    // A failure inside the stream: its code, then done when the body ends.
    EXPECT_EQ(generate(sse_reply().chunk("data: a\n\nevent: error\ndata: code=4011 msg=bad key\n\n")),
              (std::vector<std::string>{delta("a"), gen_error(4011, "bad key"), kDone}));
}

// A non-success status gives one error event, with the code equal to the status and the body cut
// to 200 characters. Unlike failures inside the stream, no done follows it.
TEST(KbGenerateStream, FailuresOfTheExchange) {
    EXPECT_EQ(generate(Reply(401).framing(Reply::Framing::content_length)),
              std::vector<std::string>{gen_error(401, "服务返回错误: 401 Unauthorized")});
    const std::string c200(200, 'x');
    EXPECT_EQ(generate(Reply(500).body(c200)),
              std::vector<std::string>{gen_error(500, "服务返回错误(500 Internal Server Error): " + c200)});
    // 201 characters, two-byte ones: cut at 200 characters, not bytes.
    const std::string e201 = [] {
        std::string s;
        for (int i = 0; i < 201; ++i) s += "é";
        return s;
    }();
    // Each character is two bytes, so 200 characters are the first 400 bytes.
    EXPECT_EQ(generate(Reply(502).body(e201)),
              std::vector<std::string>{gen_error(502, "服务返回错误(502 Bad Gateway): " + e201.substr(0, 400))});
    // With an empty body, the message takes the shorter form with only the status text, which for
    // 599 is "<unknown status code>".
    EXPECT_EQ(generate(Reply(599).body("")), std::vector<std::string>{gen_error(599, "服务返回错误: 599 <unknown status code>")});

    // The body closes mid-frame. The finished frame is delivered, the read failure arrives as code
    // 5992, the unfinished "data: b" is dropped, and done still ends the task.
    auto reset = generate(sse_reply().chunk("data: a\n\n").pause(5ms).chunk("data: b").close());
    ASSERT_EQ(reset.size(), 3u);
    EXPECT_EQ(reset[0], delta("a"));
    EXPECT_TRUE(reset[1].starts_with(R"(kb:generate:error {"taskId":"task-1","code":5992,"message":"读取流失败: )"))
        << reset[1];
    // The read error is told in the user's words, not the transfer library's.
    const std::string why = reset[1].substr(reset[1].find("读取流失败: "));
    // isalpha tests single bytes, and no byte of a multi-byte character counts as an ASCII letter,
    // so any English word in the tail fails this check.
    EXPECT_TRUE(std::ranges::none_of(why, [](char c) { return std::isalpha(static_cast<unsigned char>(c)); })) << why;
    EXPECT_EQ(reset[2], kDone);

    RecordingEventSink sink;
    // Nothing listens on this port. The connect failure is reported alone as code 5991, with no
    // done after it.
    const qv::test::ClosedPort closed;
    qv::app::stream_generate(sink, ConnectionInfo{closed.port(), "t"}, "/x", "{}", kId);
    EXPECT_EQ(lines(sink), std::vector<std::string>{
                               R"(kb:generate:error {"taskId":"task-1","code":5991,"message":"SSE 连接失败: 无法连接知识库服务（连接被拒绝）"})"});
}

// A JSON reply whose code is not a success code becomes one error event with that code and msg,
// followed by done. Code 0 gives only done.
TEST(KbGenerateStream, ARefusalSentAsAnEnvelopeBeforeTheStreamIsReported) {
    EXPECT_EQ(generate(Reply(200).header("Content-Type", "application/json").body(
                  R"({"code":425,"msg":"master key not set; call POST /api/v1/config/master-key first","data":null})")),
              (std::vector<std::string>{
                  gen_error(425, "master key not set; call POST /api/v1/config/master-key first"), kDone}));
    // An accepting envelope, or an envelope-looking event stream, is no refusal.
    EXPECT_EQ(generate(Reply(200).header("Content-Type", "application/json").body(R"({"code":0,"msg":"ok"})")),
              std::vector<std::string>{kDone});
    // The same JSON sent as an event stream is read as a frame. It never ends with two line feeds,
    // so it is dropped.
    EXPECT_EQ(generate(sse_reply().chunk(R"({"code":425,"msg":"x"})")), std::vector<std::string>{kDone});
}

// Progress payloads keep the record's field order: type, current, total, message.
std::string progress(const std::string& type, int current, int total, const std::string& message) {
    return "kb:rebuild:progress " +
           nlohmann::ordered_json{{"type", type}, {"current", current}, {"total", total}, {"message", message}}.dump();
}
// Rebuild errors carry a bare JSON string, not an object.
std::string rebuild_error(const std::string& text) { return "kb:rebuild:error " + nlohmann::json(text).dump(); }

TEST(KbRebuildFrames, OneStrictRecordPerDataLine) {
    struct Case {
        const char* frame;
        std::vector<std::string> events;
    };
    // Each data line is one record and must parse as an object with all four fields of the right
    // types. Extra keys are ignored. A missing field, 1.5 or "1" for an integer, trailing text, a
    // repeated key, an array, "Data", or a space before the colon each give nothing. Lines split
    // at CRLF inside one frame are separate records.
    const Case cases[] = {
        {R"(data: {"type":"progress","current":1,"total":3,"message":"x"})", {progress("progress", 1, 3, "x")}},
        {R"(data:{"type":"progress","current":1,"total":3,"message":"x","extra":true})",
         {progress("progress", 1, 3, "x")}},
        {"data: {\"type\":\"a\",\"current\":1,\"total\":2,\"message\":\"\"}\r\ndata: "
         "{\"type\":\"b\",\"current\":2,\"total\":2,\"message\":\"m\"}",
         {progress("a", 1, 2, ""), progress("b", 2, 2, "m")}},
        {R"(data: {"type":"progress","current":1,"total":3})", {}},
        {R"(data: {"type":"progress","current":1.5,"total":3,"message":"x"})", {}},
        {R"(data: {"type":"progress","current":"1","total":3,"message":"x"})", {}},
        {R"(data: {"type":"progress","current":1,"total":3,"message":"x"} tail)", {}},
        {R"(data: {"type":"p","type":"q","current":1,"total":3,"message":"x"})", {}},
        {R"(data: ["progress",1,3,"x"])", {}},
        {R"(Data: {"type":"progress","current":1,"total":3,"message":"x"})", {}},
        {R"(data : {"type":"progress","current":1,"total":3,"message":"x"})", {}},
    };
    for (const Case& c : cases) {
        RecordingEventSink sink;
        qv::app::handle_rebuild_frame(sink, c.frame);
        EXPECT_EQ(lines(sink), c.events) << c.frame;
    }
}

// Unlike generation frames, rebuild frames are also separated by CRLF CRLF and by CR CR. The last
// record is delivered even though no separator follows it.
TEST(KbRebuildStream, EverySplitPositionWithCrLfAndCrSeparators) {
    const std::string body = "data: {\"type\":\"progress\",\"current\":0,\"total\":2,\"message\":\"开始\"}\r\n\r\n"
                             "data: {\"type\":\"progress\",\"current\":1,\"total\":2,\"message\":\"文章\"}\r\r"
                             "data: {\"type\":\"complete\",\"current\":2,\"total\":2,\"message\":\"完成\"}";
    const std::vector<std::string> want = {progress("progress", 0, 2, "开始"), progress("progress", 1, 2, "文章"),
                                           progress("complete", 2, 2, "完成")};
    ScriptedServer server;
    // There is one two-chunk reply per cut, consumed in order by the loop below. Cuts fall inside
    // the three-byte characters of each message and inside every separator.
    for (std::size_t cut = 1; cut < body.size(); ++cut) {
        server.add(sse_reply().chunk(body.substr(0, cut)).pause(2ms).chunk(body.substr(cut)));
    }
    for (std::size_t cut = 1; cut < body.size(); ++cut) EXPECT_EQ(rebuild_on(server), want) << "cut at " << cut;
}

TEST(KbRebuildStream, FailuresAreReportedAndTheRestIsStillRead) {
    std::vector<std::string> log;
    // The body breaks after the second record's full JSON but before any separator. The error is
    // reported first, and that record is still handled afterwards.
    auto broken = rebuild(sse_reply()
                              .chunk("data: {\"type\":\"progress\",\"current\":1,\"total\":2,\"message\":\"a\"}\n\n")
                              .pause(5ms)
                              .chunk("data: {\"type\":\"progress\",\"current\":2,\"total\":2,\"message\":\"b\"}")
                              .close(),
                          &log);
    ASSERT_EQ(broken.size(), 3u);
    EXPECT_EQ(broken[0], progress("progress", 1, 2, "a"));
    // The error payload is a JSON string with a fixed prefix. The check after it allows no ASCII
    // letter anywhere in the rest of the line.
    EXPECT_TRUE(broken[1].starts_with(R"(kb:rebuild:error "数据流中断: )")) << broken[1];
    EXPECT_TRUE(std::ranges::none_of(broken[1].substr(broken[1].find(' ')),
                                     [](char c) { return std::isalpha(static_cast<unsigned char>(c)); }))
        << broken[1];
    EXPECT_EQ(broken[2], progress("progress", 2, 2, "b"));
    // The raw failure goes only to the log callback, as one line with the [kb-sse] prefix.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(log[0].starts_with("[kb-sse] 流读取错误: ")) << log[0];

    log.clear();
    // A 401 gives one rebuild error and logs the status line, with an empty body after the colon.
    EXPECT_EQ(rebuild(Reply(401).framing(Reply::Framing::content_length), &log),
              std::vector<std::string>{rebuild_error("服务返回错误: 401 Unauthorized")});
    EXPECT_EQ(log, std::vector<std::string>{"[kb-sse] HTTP 401 Unauthorized: "});

    // A refusal in the envelope before the stream; an accepting one gives nothing.
    EXPECT_EQ(rebuild(Reply(200).header("Content-Type", "application/json").body(
                  R"({"code":425,"msg":"master key not set; call POST /api/v1/config/master-key first"})")),
              std::vector<std::string>{rebuild_error("master key not set; call POST /api/v1/config/master-key first")});
    EXPECT_EQ(rebuild(Reply(200).header("Content-Type", "application/json").body(R"({"code":200,"msg":"ok"})")),
              std::vector<std::string>{});
}

// The registry setup matches KbRecords. Here connect takes a bare port and the token is "tok".
class KbStreamCommands : public ::testing::Test {
protected:
    KbStreamCommands() : registry_(qv::app::CommandRegistry::with_placeholders()) {
        qv::app::install_kb_commands(registry_, sink_, tasks_);
    }
    std::expected<nlohmann::json, std::string> call(const char* name, const char* args = "{}") {
        return qv::test::parsed(registry_.invoke(*qv::app::find_command(name), args, state_));
    }
    void connect(std::uint16_t port) {
        state_.kb_data.with([&](qv::app::KbServerData& d) {
            d.port = port;
            d.token = "tok";
        });
    }
    // Polls up to 400 times at 5ms, about two seconds. It returns the condition's final value so
    // the caller can assert on it.
    bool wait_for(const std::function<bool()>& done) {
        for (int i = 0; i < 400 && !done(); ++i) std::this_thread::sleep_for(5ms);
        return done();
    }

    RecordingEventSink sink_;
    qv::TaskThreads tasks_;
    qv::app::AppState state_;
    qv::app::CommandRegistry registry_;
};

// Without a port in kb_data, the stream command is refused at once. Once connected, each call
// returns a 36-character task id string right away while streaming runs on the task threads.
TEST_F(KbStreamCommands, StreamsAnswerTheirTaskIdAndEventsCarryIt) {
    EXPECT_EQ(call("kb_stream_title", R"({"payload":{}})"), std::unexpected(std::string(R"("知识库服务未就绪，请稍候重试")")));
    ScriptedServer server;
    server.route("/api/v1/generate/summary/stream", sse_reply().chunk("data: s\n\nevent: done\ndata: ok\n\n"));
    connect(server.port());
    auto first = call("kb_stream_summary", R"({"payload":{"content":"正文","n":1.0}})");
    auto second = call("kb_stream_summary", R"({"payload":null})");
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(first->is_string() && second->is_string());
    EXPECT_EQ(first->get<std::string>().size(), 36u);
    EXPECT_NE(*first, *second);
    // The events come from task threads, so they are awaited. Each id must then appear in exactly
    // one delta.
    ASSERT_TRUE(wait_for([&] { return sink_.named("kb:generate:done").size() == 2; }));
    for (const auto& id : {*first, *second}) {
        int deltas = 0;
        for (const auto& s : sink_.named("kb:generate:delta")) deltas += s.payload["taskId"] == id ? 1 : 0;
        EXPECT_EQ(deltas, 1);
    }
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    std::vector<std::string> bodies = {reqs[0].body, reqs[1].body};
    // The two tasks can reach the server in either order, so the bodies are sorted before
    // comparing. Both payloads go out verbatim, null and 1.0 included.
    std::sort(bodies.begin(), bodies.end());
    EXPECT_EQ(bodies, (std::vector<std::string>{"null", R"({"content":"正文","n":1.0})"}));
}

TEST_F(KbStreamCommands, OneRebuildAtATimeAndTheFlagFollowsItsTask) {
    // Not ready: refused before the flag is looked at, even while a rebuild runs.
    state_.kb_rebuilding->store(true);
    // The refusal leaves untouched a flag it did not claim.
    EXPECT_EQ(call("kb_rebuild_indexes_stream"), std::unexpected(std::string(R"("知识库服务未就绪，请稍候重试")")));
    EXPECT_TRUE(state_.kb_rebuilding->load());
    state_.kb_rebuilding->store(false);

    ScriptedServer server;
    auto feed = std::make_shared<StreamFeed>();
    // The first reply is held open by the feed, which keeps the winning rebuild running while the
    // others race. The second reply serves the one later stream call.
    server.add(sse_reply().hold(feed));
    server.add(sse_reply().chunk("data: {\"type\":\"complete\",\"current\":0,\"total\":0,\"message\":\"ok\"}\n\n"));
    connect(server.port());

    // Many callers at once: exactly one claims the flag.
    std::atomic<int> started{0}, refused{0};
    std::vector<std::thread> racers;
    // Even racers call the stream command and odd racers the blocking one. A successful stream
    // call counts as started, and any call refused with the already-running text counts as
    // refused.
    for (int i = 0; i < 8; ++i) {
        racers.emplace_back([&, blocking = i % 2 == 1] {
            auto r = blocking ? call("kb_rebuild_indexes", R"({"newDim":0})") : call("kb_rebuild_indexes_stream");
            if (!blocking && r) ++started;
            if (!r && r.error() == R"("索引重建已在进行中，请勿重复触发")") ++refused;
        });
    }
    // The winner may be a blocking call, which waits for the held reply like the stream task.
    ASSERT_TRUE(wait_for([&] { return refused.load() == 7; }));
    // The winner's request has reached the held reply, and the flag stays set while it runs.
    ASSERT_TRUE(server.wait_request(0, 2s).has_value());
    EXPECT_TRUE(state_.kb_rebuilding->load());
    // Sending one progress frame and ending the feed lets the winner finish, so the blocking
    // racers can be joined.
    feed->send("data: {\"type\":\"progress\",\"current\":1,\"total\":1,\"message\":\"a\"}\n\n");
    feed->end();
    for (auto& t : racers) t.join();
    // Only the winner sent a request; refused calls never reached the server.
    EXPECT_EQ(server.requests().size(), 1u);
    // started can be zero when a blocking racer won.
    EXPECT_LE(started.load(), 1);
    ASSERT_TRUE(wait_for([&] { return !state_.kb_rebuilding->load(); }));
    // With the flag released, a new stream call claims it again, returns null and takes the second
    // scripted reply.
    EXPECT_EQ(call("kb_rebuild_indexes_stream"), nlohmann::json(nullptr));
    ASSERT_TRUE(wait_for([&] { return sink_.named("kb:rebuild:progress").size() >= 1 && !state_.kb_rebuilding->load(); }));
}

// A blocking rebuild returns the complete record and turns an error record into its message.
// Otherwise it follows the envelope rule. The flag is cleared after every outcome.
TEST_F(KbStreamCommands, BlockingRebuildReadsTheStreamOrTheEnvelope) {
    struct Case {
        Reply reply;
        std::expected<nlohmann::json, std::string> want;
    };
    const std::string stream = "data: {\"type\":\"progress\",\"current\":1,\"total\":1,\"message\":\"a\"}\n\n"
                               "data: {\"type\":\"complete\",\"current\":1,\"total\":1,\"message\":\"重建完成\"}\n\n";
    // For example, an error record with message "embed: down" becomes the refusal text "embed:
    // down" in quotes. newDim 768 is sent as new_dim 768.
    Case cases[] = {
        {sse_reply().chunk(stream),
         nlohmann::json{{"type", "complete"}, {"current", 1}, {"total", 1}, {"message", "重建完成"}}},
        {sse_reply().chunk("data: {\"type\":\"error\",\"current\":0,\"total\":1,\"message\":\"embed: down\"}\n\n"),
         std::unexpected(std::string(R"("embed: down")"))},
        {Reply(200).body(R"({"code":425,"msg":"未配置 LLM"})"), std::unexpected(std::string(R"("未配置 LLM")"))},
        {Reply(200).body(R"({"code":200,"msg":"ok","data":{"n":1}})"), nlohmann::json{{"n", 1}}},
    };
    for (auto& c : cases) {
        ScriptedServer server;
        server.add(c.reply);
        connect(server.port());
        EXPECT_EQ(call("kb_rebuild_indexes", R"({"newDim":768})"), c.want);
        EXPECT_EQ(server.wait_request(0, 1s)->body, R"({"new_dim":768})");
        EXPECT_FALSE(state_.kb_rebuilding->load());
    }
    ScriptedServer empty;
    // An empty 401 again yields a parse failure rather than the status, and the flag is still
    // released.
    empty.add(Reply(401).framing(Reply::Framing::content_length));
    connect(empty.port());
    auto got = call("kb_rebuild_indexes", R"({"newDim":0})");
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().starts_with(R"("响应解析失败: )")) << got.error();
    EXPECT_FALSE(state_.kb_rebuilding->load());
}

}  // namespace
