/*
 * Exercises the chat client against a fake OpenAI-style provider, a scripted HTTP server and the
 * built-in mock provider. The helpers build a config aimed at the fake provider and construct a
 * client with a direct connection. They also wrap a text as the sole user message and give each
 * call a fresh context. Collected gathers streamed deltas and counts end-of-stream chunks. The
 * tests cover the JSON body, constructor checks, the mock's echoed reply, error classification and
 * key masking, size caps, deadlines and cancellation, stream parsing and stream failures. Wherever
 * several cases share one provider, each case arms its fault or script just before its own call.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "fixtures/fake_provider.hpp"
#include "fixtures/scripted_server.hpp"
#include "llm/chat.hpp"
#include "llm/errors.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using qv::kb::RequestContext;
using qv::kb::knowledge::LlmConfig;
using qv::kb::llm::ApiError;
using qv::kb::llm::as_api_error;
using qv::kb::llm::ChatClient;
using qv::kb::llm::ChatOptions;
using qv::kb::llm::CompletionRequest;
using qv::kb::llm::StreamChunk;
using qv::test::FakeProvider;
using Step = FakeProvider::StreamStep;

// The key is long and distinctive so the redaction case can find it quoted back in an error
// message and expect *** in its place.
constexpr const char* kKey = "sk-chat-test-key-123456";

// The base URL already ends in the endpoint path plus a slash, yet CompletesThroughTheProvider
// expects that path once in the request, so the client must not append it a second time.
LlmConfig config_for(const FakeProvider& p, std::string provider = "openai") {
    LlmConfig c;
    c.provider = std::move(provider);
    c.api_key = kKey;
    c.base_url = p.base_url() + "/chat/completions/";
    c.model = "chat-model";
    return c;
}

// Whatever proxy the caller set is overwritten with a direct connection so requests reach the
// local fake servers; a construction failure throws with its text, failing the test instead of
// handing back a null client.
std::unique_ptr<ChatClient> chat_for(const LlmConfig& cfg, ChatOptions options = {}) {
    options.proxy = qv::http::ProxyProfile::direct();
    auto c = qv::kb::llm::new_chat(&cfg, options);
    if (!c) throw std::runtime_error(c.error().text());
    return std::move(*c);
}

// Leaves every sampling parameter unset, so the body built from it carries none of them.
CompletionRequest ask(std::string text) { return CompletionRequest{.messages = {{"user", std::move(text)}}}; }

// The token is created here and held by nothing else, so this context is never cancelled from
// outside.
RequestContext ctx() { return RequestContext::for_request(qv::CancelToken()); }

// Keeps the deltas in arrival order and counts chunks marked done, whose delta is not kept. The
// consumer captures this, so the Collected must still exist while the stream call runs.
struct Collected {
    std::vector<std::string> pieces;
    int done = 0;
    qv::kb::llm::StreamConsumer consumer() {
        // Always returns success, so this consumer never stops a stream;
        // AConsumerErrorEndsTheStreamUnchanged covers the failing case.
        return [this](const StreamChunk& c) -> qv::kb::Status {
            if (c.done) ++done;
            else pieces.push_back(c.delta);
            return {};
        };
    }
    std::string text() const {
        std::string all;
        for (const auto& p : pieces) all += p;
        return all;
    }
};

// Pins the exact serialized body: model, messages, then the parameters that are set in a fixed
// order, then stream. Only the exact role system survives; assistant and the differently cased
// System are both sent as user. Unset parameters and a false stream are omitted. The token limit
// is written as max_completion_tokens without streaming but as max_tokens with it.
TEST(ChatBody, ParametersRolesAndTheTwoTokenKeys) {
    using qv::kb::llm::completion_body;
    const CompletionRequest bare{.messages = {{"system", "s"}, {"assistant", "a"}, {"System", "x"}}};
    EXPECT_EQ(completion_body("m", bare, false),
              R"({"model":"m","messages":[{"role":"system","content":"s"},{"role":"user","content":"a"},)"
              R"({"role":"user","content":"x"}]})");
    // An empty request still sends an empty messages array.
    EXPECT_EQ(completion_body("m", CompletionRequest{}, true), R"({"model":"m","messages":[],"stream":true})");

    const CompletionRequest full{.temperature = 0.55f, .max_tokens = 16, .top_p = 0.9f,
                                 .frequency_penalty = 0.1f, .presence_penalty = -0.3f};
    EXPECT_EQ(completion_body("m", full, false),
              R"({"model":"m","messages":[],"max_completion_tokens":16,"temperature":0.55,"top_p":0.9,)"
              R"("frequency_penalty":0.1,"presence_penalty":-0.3})");
    EXPECT_EQ(completion_body("m", full, true),
              R"({"model":"m","messages":[],"max_tokens":16,"temperature":0.55,"top_p":0.9,)"
              R"("frequency_penalty":0.1,"presence_penalty":-0.3,"stream":true})");
}

// The checks run in order: nil config, then model, then api_key, each step supplying only what the
// previous check asked for; the mock provider is accepted with no key at all.
TEST(ChatClientConstruction, RefusesIncompleteConfigurations) {
    LlmConfig c;
    EXPECT_EQ(qv::kb::llm::new_chat(nullptr).error().text(), "llm config is nil");
    c.provider = "openai";
    EXPECT_EQ(qv::kb::llm::new_chat(&c).error().text(), "model is required");
    c.model = "m";
    EXPECT_EQ(qv::kb::llm::new_chat(&c).error().text(), "api_key is required");
    c.provider = "mock";
    EXPECT_TRUE(qv::kb::llm::new_chat(&c));
}

// The mock answers with [mock:<model>] followed by the last user message, ignoring the earlier
// user turn and the assistant turn. The counts match code points: 19 for the reply (17 before the
// two Chinese characters, plus 2), 7 for the four messages (2+2+1+2), 26 in total.
TEST(MockChat, RepliesWithTheLastUserMessageInPiecesOfEightCodePoints) {
    LlmConfig c;
    c.provider = "mock";
    c.model = "mock-chat";
    auto chat = chat_for(c);
    CompletionRequest req{.messages = {{"system", "规则"}, {"user", "第一"}, {"assistant", "x"}, {"user", "你好"}}};
    auto r = chat->complete(ctx(), req);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->content, "[mock:mock-chat] 你好");
    EXPECT_EQ(r->output_tokens, 19);
    EXPECT_EQ(r->prompt_tokens, 7);
    EXPECT_EQ(r->total_tokens, 26);

    Collected got;
    ASSERT_TRUE(chat->stream(ctx(), req, got.consumer()));
    // The same reply streams in slices of eight code points, not bytes: [mock:mo and ck-chat] are
    // eight each, and the last slice holds the space plus two characters that take six bytes; one
    // done chunk follows.
    EXPECT_EQ(got.pieces, (std::vector<std::string>{"[mock:mo", "ck-chat]", " 你好"}));
    EXPECT_EQ(got.done, 1);

    // With no user message the reply is the prefix and its trailing space with nothing after.
    EXPECT_EQ(chat->complete(ctx(), CompletionRequest{.messages = {{"system", "s"}}})->content, "[mock:mock-chat] ");
}

// The token counts are those the fake provider reports for its reply. The request is checked for
// the endpoint path, the bearer header and the configured model, and a non-streaming call must
// send no stream field.
TEST(OpenAiChat, CompletesThroughTheProvider) {
    FakeProvider p;
    p.set_chat_reply("ok then");
    auto chat = chat_for(config_for(p));
    auto r = chat->complete(ctx(), ask("hi"));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->content, "ok then");
    EXPECT_EQ(r->prompt_tokens, 11);
    EXPECT_EQ(r->output_tokens, 7);
    EXPECT_EQ(r->total_tokens, 18);
    const auto sent = p.requests().at(0);
    EXPECT_EQ(sent.path, "/v1/chat/completions");
    EXPECT_EQ(sent.header("Authorization"), std::string("Bearer ") + kKey);
    EXPECT_EQ(sent.json["model"], "chat-model");
    EXPECT_FALSE(sent.json.contains("stream"));
}

// Error statuses become [provider/kind] text and keep the status in http. Non-JSON and empty
// bodies fall back to a raw form naming status and body. A key the provider quotes back is masked.
// Replies with status 200 that fail afterwards carry http 0, and empty choices is a plain error
// with no prefix.
TEST(OpenAiChat, ProviderFailuresAreClassified) {
    FakeProvider p;
    auto chat = chat_for(config_for(p));
    using Fault = FakeProvider::Fault;
    const struct {
        Fault fault;
        std::string text;
        int http;
    } cases[] = {
        {Fault::http_error(401, "bad key"), "[openai/auth] bad key", 401},
        {Fault::http_error(404, "no such model"), "[openai/invalid_input] no such model", 404},
        {Fault::http_error(504, "gateway"), "[openai/upstream_to] gateway", 504},
        {Fault::http_error(408, "slow"), "[openai/timeout] slow", 408},
        {Fault::raw(502, "<html>bad gateway</html>", "text/html"),
         "[openai/server_busy] error, status code: 502, status: 502 Bad Gateway, message: body is not JSON, "
         "body: <html>bad gateway</html>",
         502},
        {Fault::raw(500, ""),
         "[openai/server_busy] error, status code: 500, status: 500 Internal Server Error, message: empty body, body: ",
         500},
        {Fault::http_error(401, std::string("Incorrect API key provided: ") + kKey),
         "[openai/auth] Incorrect API key provided: ***", 401},
        {Fault::raw(200, R"({"choices":[]})"), "empty choices", 0},
        {Fault::raw(200, "not json"), "[openai/unknown] parse chat response: the reply is not a JSON object", 0},
    };
    for (const auto& c : cases) {
        p.fail_next(FakeProvider::Endpoint::chat, c.fault);
        auto r = chat->complete(ctx(), ask("x"));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), c.text);
        EXPECT_EQ(as_api_error(r.error()).http, c.http) << c.text;
    }
}

TEST(OpenAiChat, ErrorBodiesAreKeptUpTo64KiBAtACharacterBoundary) {
    FakeProvider p;
    auto chat = chat_for(config_for(p));
    // "é" is two bytes; an odd prefix puts the 64 KiB cut inside one.
    std::string body = "x";
    while (body.size() < 1024 * 1024) body += "é";
    p.fail_next(FakeProvider::Endpoint::chat, FakeProvider::Fault::raw(500, body, "text/plain"));
    auto r = chat->complete(ctx(), ask("x"));
    ASSERT_FALSE(r);
    const ApiError e = as_api_error(r.error());
    const std::string prefix = "body: ";
    // The kept body is whatever follows the first body: marker in the message.
    const std::string kept = e.message.substr(e.message.find(prefix) + prefix.size());
    // Worked example: the body is x followed by two-byte é, so every é starts at an odd offset. A
    // 65536-byte cut would keep offsets 0 to 65535, but offset 65535 begins an é whose second byte
    // falls outside. The client therefore keeps 65535 bytes, ending on a whole é.
    EXPECT_EQ(kept.size(), 64u * 1024 - 1);
    EXPECT_TRUE(kept.ends_with("é"));
}

// A 4096-byte reply against a 1024-byte cap fails outright rather than being truncated, and the
// failure is classified unknown.
TEST(OpenAiChat, SuccessfulRepliesAreCapped) {
    FakeProvider p;
    p.set_chat_reply(std::string(4096, 'a'));
    ChatOptions options;
    options.limits.max_reply_bytes = 1024;
    auto r = chat_for(config_for(p), options)->complete(ctx(), ask("x"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "[openai/unknown] response body exceeds 1024 bytes");
}

// The server never sends headers, so only the client's limits can end these calls, and each ending
// has its own text. The client's own unanswered limit of 200 ms gives i/o timeout. A 150 ms
// context deadline, shorter than that limit, gives request timeout. Cancelling the token gives
// request canceled with code 5992.
TEST(OpenAiChat, DeadlinesCancellationAndOurOwnLimit) {
    qv::test::ScriptedServer server;
    LlmConfig cfg;
    cfg.provider = "p";
    cfg.api_key = kKey;
    cfg.model = "m";
    cfg.base_url = server.url("/v1");
    ChatOptions options;
    options.limits.unanswered = 200ms;
    auto chat = chat_for(cfg, options);
    using qv::test::Reply;

    server.add(Reply::stall_before_head());
    auto own = chat->complete(ctx(), ask("x"));
    ASSERT_FALSE(own);
    EXPECT_EQ(own.error().text(), "[p/timeout] i/o timeout");

    server.add(Reply::stall_before_head());
    auto timed = chat->complete(ctx().with_timeout(150ms), ask("x"));
    ASSERT_FALSE(timed);
    EXPECT_EQ(timed.error().text(), "[p/timeout] request timeout");

    server.add(Reply::stall_before_head());
    qv::CancelToken token;
    // Waits up to five seconds for the server to report request 2 before cancelling, so the
    // cancellation is meant to arrive while that call is already waiting on the server.
    std::thread canceller([&] {
        if (server.wait_request(2, 5s)) token.cancel();
    });
    auto cancelled = chat->complete(RequestContext::for_request(token), ask("x"));
    canceller.join();
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().text(), "[p/timeout] request canceled");
    EXPECT_EQ(as_api_error(cancelled.error()).code, 5992);

    // An ended context sends nothing.
    auto before = chat->complete(RequestContext::for_request(token), ask("x"));
    EXPECT_EQ(before.error().text(), "[p/timeout] request canceled");
    // Only the three earlier calls reached the server; the call on the already cancelled token
    // added no request.
    EXPECT_EQ(server.requests().size(), 3u);
}

// The script mixes a role-only event, a keep-alive, a pause, an event with no choices and an empty
// delta. None of these reaches the consumer, only he and llo do. The delta after [DONE] is
// ignored, and done is signalled exactly once. A streaming request sets stream to true and sends
// no stream_options.
TEST(OpenAiChat, StreamsDeltasAndSkipsWhatCarriesNone) {
    FakeProvider p;
    p.set_stream_script({Step::role_only(), Step::delta("he"), Step::keep_alive(), Step::pause(60ms),
                         Step::raw("data: {\"choices\":[]}\n\n"), Step::delta(""), Step::delta("llo"),
                         Step::raw("data: [DONE]\n\n"), Step::delta("after")});
    Collected got;
    ASSERT_TRUE(chat_for(config_for(p))->stream(ctx(), ask("x"), got.consumer()));
    EXPECT_EQ(got.pieces, (std::vector<std::string>{"he", "llo"}));
    EXPECT_EQ(got.done, 1);
    const auto sent = p.requests().at(0).json;
    EXPECT_EQ(sent["stream"], true);
    EXPECT_FALSE(sent.contains("stream_options"));

    // A body that ends cleanly without [DONE] ends the stream the same way.
    p.set_stream_script({Step::delta("a"), Step::raw("data: {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}")});
    Collected tail;
    ASSERT_TRUE(chat_for(config_for(p))->stream(ctx(), ask("x"), tail.consumer()));
    // The last event has no trailing blank line, yet b is still delivered, and done is signalled
    // once.
    EXPECT_EQ(tail.text(), "ab");
    EXPECT_EQ(tail.done, 1);

    // A reply the provider cuts into pieces itself: no character is split between two deltas.
    p.set_stream_script({});
    p.set_chat_reply("周记：提纲先行");
    Collected cut;
    ASSERT_TRUE(chat_for(config_for(p))->stream(ctx(), ask("x"), cut.consumer()));
    EXPECT_EQ(cut.text(), "周记：提纲先行");
    // More than one piece shows the reply really was split, so the intact joined text means no
    // multi-byte character was divided.
    EXPECT_GT(cut.pieces.size(), 1u);
}

// One client serves every case, with stream_silence at 200 ms and max_empty_lines at 5. An error
// object mid-stream fails after the one delta already delivered. A stall after a delta hits the
// silence limit as i/o timeout. Six keep-alive lines in a row exceed five, and a malformed data
// line fails parsing. The pieces column counts deltas handed over before the failure, and done is
// never signalled.
TEST(OpenAiChat, StreamFailures) {
    FakeProvider p;
    ChatOptions options;
    options.limits.stream_silence = 200ms;
    options.max_empty_lines = 5;
    auto chat = chat_for(config_for(p), options);
    std::string six_keepalives;
    // Six comment lines with no data between them, one more than the limit of five.
    for (int i = 0; i < 6; ++i) six_keepalives += ": ping\n";
    const struct {
        std::vector<Step> script;
        std::string text;
        std::size_t pieces;
    } cases[] = {
        {{Step::delta("a"), Step::error_object("model overloaded")}, "[openai/unknown] model overloaded", 1},
        {{Step::delta("a"), Step::stall()}, "[openai/timeout] i/o timeout", 1},
        {{Step::raw(six_keepalives), Step::delta("a")}, "[openai/unknown] stream has sent too many empty messages", 0},
        {{Step::raw("data: {oops\n\n")}, "[openai/unknown] parse stream event: not JSON", 0},
    };
    for (const auto& c : cases) {
        p.set_stream_script(c.script);
        Collected got;
        auto st = chat->stream(ctx(), ask("x"), got.consumer());
        ASSERT_FALSE(st) << c.text;
        EXPECT_EQ(st.error().text(), c.text);
        EXPECT_EQ(got.pieces.size(), c.pieces) << c.text;
        EXPECT_EQ(got.done, 0);
    }

    // Five keep-alives in a row are within the limit: a data line resets the count.
    p.set_stream_script({Step::raw(": a\n: b\n: c\n: d\n"), Step::delta("x"), Step::raw(": e\n: f\n: g\n: h\n"),
                         Step::done()});
    Collected fine;
    // Each run is four lines and the eight together would pass five, so success shows the delta
    // restarted the count.
    EXPECT_TRUE(chat->stream(ctx(), ask("x"), fine.consumer()));

    // Closing the connection after a delta is classified with kind network.
    p.set_stream_script({Step::delta("a"), Step::close()});
    auto closed = chat->stream(ctx(), ask("x"), Collected().consumer());
    ASSERT_FALSE(closed);
    EXPECT_EQ(as_api_error(closed.error()).kind, "network");

    // An HTTP error before any event is classified as it is for complete, so 429 becomes
    // rate_limited.
    p.fail_next(FakeProvider::Endpoint::chat, FakeProvider::Fault::http_error(429, "slow down"));
    auto refused = chat->stream(ctx(), ask("x"), Collected().consumer());
    EXPECT_EQ(refused.error().text(), "[openai/rate_limited] slow down");
}

// The consumer's failure comes back with its own text and no provider prefix. The consumer is not
// called again after it fails, so b and done never reach it.
TEST(OpenAiChat, AConsumerErrorEndsTheStreamUnchanged) {
    FakeProvider p;
    p.set_stream_script({Step::delta("a"), Step::delta("b"), Step::done()});
    int calls = 0;
    auto st = chat_for(config_for(p))->stream(ctx(), ask("x"), [&](const StreamChunk&) -> qv::kb::Status {
        ++calls;
        return qv::kb::fail("client went away");
    });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "client went away");
    EXPECT_EQ(calls, 1);
}

}  // namespace
