/*
 * Tests how provider failures become ApiError values. The inputs are HTTP statuses looked up in a
 * fixed table, plain texts matched by keywords, provider reply bodies, transport errors from the
 * HTTP layer, and errors that pass through wrapping. Each case checks a kind and a numeric code,
 * and most also check an http status, which is 0 when there is none. text() renders a result as
 * [provider/kind] message, or as [kind] message when no provider is set. Key masking is tested on
 * its own.
 */
#include <gtest/gtest.h>

#include <string>

#include "llm/errors.hpp"
#include "util/request_context.hpp"

namespace {

using namespace qv::kb::llm;

// Several statuses share a kind: 404, 413 and 422 all become invalid_input with code 400, and
// every 5xx listed other than 504 becomes server_busy 5031. Statuses that are not errors, such as
// 200, 302 and 0, fall back to unknown with code 500, yet http still holds the status given.
TEST(LlmErrors, StatusesClassifyByTheTable) {
    const struct {
        int status;
        const char* kind;
        long long code;
    } cases[] = {
        {400, "invalid_input", 400}, {401, "auth", 4011},         {402, "quota", 4012},
        {403, "forbidden", 4013},    {404, "invalid_input", 400}, {408, "timeout", 5992},
        {413, "invalid_input", 400}, {422, "invalid_input", 400}, {429, "rate_limited", 4291},
        {500, "server_busy", 5031},  {501, "server_busy", 5031},  {502, "server_busy", 5031},
        {503, "server_busy", 5031},  {504, "upstream_to", 5041},  {599, "server_busy", 5031},
        {200, "unknown", 500},       {302, "unknown", 500},       {0, "unknown", 500},
    };
    for (const auto& c : cases) {
        const ApiError e = classify_http_status(c.status, "m", "p");
        EXPECT_EQ(e.kind, c.kind) << c.status;
        EXPECT_EQ(e.code, c.code) << c.status;
        EXPECT_EQ(e.http, c.status);
        EXPECT_EQ(e.text(), std::string("[p/") + c.kind + "] m");
    }
}

// Matching ignores case and the rules are tried in a fixed order, so the digits 401 count as auth,
// and a text holding both an auth word and a quota word is auth. Classifying a text never sets
// http and keeps the text as the message.
TEST(LlmErrors, PlainTextsClassifyByWordsInOrder) {
    const struct {
        const char* text;
        const char* kind;
        long long code;
    } cases[] = {
        {"got 401 from upstream", "auth", 4011},
        {"Invalid API Key", "auth", 4011},
        {"UNAUTHORIZED quota", "auth", 4011},  // the first rule that matches wins
        {"insufficient balance", "quota", 4012},
        {"monthly Quota reached", "quota", 4012},
        {"Rate Limit exceeded", "rate_limited", 4291},
        {"dial tcp: Timeout", "timeout", 5992},
        {"empty choices", "unknown", 500},
    };
    for (const auto& c : cases) {
        const ApiError e = classify_text(c.text, "");
        EXPECT_EQ(e.kind, c.kind) << c.text;
        EXPECT_EQ(e.code, c.code) << c.text;
        EXPECT_EQ(e.http, 0);
        EXPECT_EQ(e.message, c.text);
    }
    // With an empty provider the brackets hold the kind alone.
    EXPECT_EQ(classify_text("request timeout", "").text(), "[timeout] request timeout");
}

// A JSON error object supplies its message, and a bare string under error serves as the message
// too. With neither, or with an empty body, the message becomes a raw form naming the status code,
// the status line, the reason and the body. The kind follows the status even when the body is not
// JSON, so nope with 404 is still invalid_input.
TEST(LlmErrors, RepliesUseTheProviderMessageOrTheRawForm) {
    const ApiError object =
        classify_reply(401, "401 Unauthorized", R"({"error":{"message":"bad key","type":"x"}})", "openai");
    EXPECT_EQ(object.text(), "[openai/auth] bad key");
    EXPECT_EQ(object.http, 401);
    EXPECT_EQ(classify_reply(429, "429 Too Many Requests", R"({"error":"slow"})", "").message, "slow");

    EXPECT_EQ(
        classify_reply(500, "500 Internal Server Error", R"({"detail":"x"})", "").message,
        R"(error, status code: 500, status: 500 Internal Server Error, message: no error object in the body, body: {"detail":"x"})");
    EXPECT_EQ(classify_reply(503, "503 Service Unavailable", "", "").message,
              "error, status code: 503, status: 503 Service Unavailable, message: empty body, body: ");
    EXPECT_EQ(classify_reply(404, "404 Not Found", "nope", "").kind, "invalid_input");
}

// Cancellation and every timeout kind map to timeout, code 5992, with texts that tell
// cancellation, the total deadline and idle silence apart. Send and body failures map to network,
// code 5991. The network message names the method in title case and quotes the URL, escaping the
// quotes inside it.
TEST(LlmErrors, TransportFailuresTellTimeoutsCancellationAndNetworkApart) {
    using qv::http::ErrorKind;
    using qv::http::TimeoutKind;
    auto of = [](ErrorKind kind, TimeoutKind timeout = TimeoutKind::none) {
        return classify_transport(
            qv::http::Error{.kind = kind, .message = "Couldn't connect to server", .timeout = timeout},
            "POST", "http://127.0.0.1:9/v1/embeddings?q=\"a\"", "p");
    };
    EXPECT_EQ(of(ErrorKind::cancelled).text(), "[p/timeout] request canceled");
    EXPECT_EQ(of(ErrorKind::timeout, TimeoutKind::total).text(), "[p/timeout] request timeout");
    EXPECT_EQ(of(ErrorKind::timeout, TimeoutKind::idle).text(), "[p/timeout] i/o timeout");
    EXPECT_EQ(of(ErrorKind::timeout, TimeoutKind::connect).code, 5992);
    const ApiError network = of(ErrorKind::send);
    EXPECT_EQ(network.code, 5991);
    EXPECT_EQ(network.message,
              R"(Post "http://127.0.0.1:9/v1/embeddings?q=\"a\"": Couldn't connect to server)");
    EXPECT_EQ(of(ErrorKind::body).kind, "network");
}

// The given provider is filled in only when the classification has none of its own.
TEST(LlmErrors, WrappingNamesTheProviderOnlyWhenNoneIsSet) {
    EXPECT_EQ(wrap_provider_error(classify_text("x", ""), "acme").text(), "[acme/unknown] x");
    EXPECT_EQ(wrap_provider_error(classify_text("x", "first"), "acme").provider, "first");
}

// provider_error turns an ApiError into a service Error that as_api_error can still recover
// beneath wrap prefixes.
TEST(LlmErrors, ServiceErrorsCarryTheirClassificationThroughWrapping) {
    using qv::kb::Error;
    const Error api = provider_error(classify_http_status(401, "bad key", ""));
    const Error wrapped = api.wrap("chat: ");

    // AsAPIError finds the classified failure under the outer text.
    EXPECT_EQ(as_api_error(wrapped).code, 4011);
    EXPECT_EQ(as_api_error(wrapped).http, 401);

    // WrapProviderError drops the outer text and names the provider once.
    const Error named = wrap_provider_error("openai", wrapped);
    EXPECT_EQ(named.text(), "[openai/auth] bad key");
    EXPECT_EQ(wrap_provider_error("other", named).text(), "[openai/auth] bad key");

    // Plain errors classify by their text; an ended context by identity, whatever the wrapping.
    EXPECT_EQ(as_api_error(Error("empty choices")).code, 500);
    EXPECT_EQ(wrap_provider_error("p", Error("Rate limit hit")).text(), "[p/rate_limited] Rate limit hit");
    EXPECT_EQ(as_api_error(qv::kb::kRequestCanceled.wrap("fetch: ")).text(), "[timeout] request canceled");
    EXPECT_EQ(as_api_error(qv::kb::kRequestTimeout).text(), "[timeout] request timeout");
}

// Every occurrence of the key is replaced, including ones followed by punctuation; an empty key
// leaves the text as it is.
TEST(LlmErrors, KeysQuotedBackAreMasked) {
    EXPECT_EQ(redact_key("Incorrect API key provided: sk-abc. sk-abc!", "sk-abc"),
              "Incorrect API key provided: ***. ***!");
    EXPECT_EQ(redact_key("no key here", ""), "no key here");
}

}  // namespace
