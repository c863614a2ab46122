/*
 * Tests `OpenAiClient` against `FakeProvider`, a local HTTP fixture that records every request and
 * can inject faults into the next embeddings reply. `settings_for` builds `Settings` for
 * `new_client`, whose client caches results. `direct_client` builds an `OpenAiClient` directly, so
 * every call reaches the provider. The tests cover request shape and address normalisation,
 * placing replies by index, splitting batches by input count and code points, proxy use from the
 * environment, and the classified error for each failure. They also check that the API key never
 * appears in errors or output, and cover connection and cancellation failures.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "embedding/client.hpp"
#include "embedding/openai_client.hpp"
#include "fixtures/fake_provider.hpp"
#include "fixtures/proxy_servers.hpp"

namespace {

using namespace qv::kb::embedding;
using qv::test::FakeProvider;
using Fault = FakeProvider::Fault;

// The key is a distinctive string, so tests can search error texts and captured output for it to
// prove it is never echoed.
constexpr const char* kKey = "sk-test-5f1c2a9e0b";
constexpr const char* kModel = "text-embed-test";

// The provider answers with `dim` values, as a correctly configured one would.
Settings settings_for(FakeProvider& provider, int dim) {
    // The provider's reply width and `embed_dim` are set to the same value, so the client's
    // declared dimension matches what it receives.
    provider.set_dim(dim);
    Settings s;
    s.provider = "openai";
    s.api_key = kKey;
    s.base_url = provider.base_url();
    s.embed_model = kModel;
    s.embed_dim = dim;
    return s;
}

OpenAiClient direct_client(FakeProvider& provider, int dim) {
    provider.set_dim(dim);
    return OpenAiClient(OpenAiSettings{
        .base_url = provider.base_url(), .api_key = kKey, .model = kModel, .provider = "openai", .dim = dim});
}

// Reads the recorded request's JSON "input" array, which the client sends as strings even for a
// single text.
std::vector<std::string> inputs_of(const FakeProvider::Request& r) {
    std::vector<std::string> out;
    for (const auto& x : r.json["input"]) out.push_back(x.get<std::string>());
    return out;
}

TEST(EmbeddingOpenAi, SendsOneRequestToTheNormalisedAddressWithKeyModelAndInputs) {
    // Each suffix gets a fresh provider, so the request count and path are checked per suffix.
    // Every variant must reach /v1/embeddings.
    for (const std::string suffix : {"", "/", "/embeddings", "/embeddings/", "/chat/completions//"}) {
        FakeProvider provider;
        Settings s = settings_for(provider, 8);
        // A .invalid host never resolves, so using this address would fail the call. That proves
        // `embed_base_url` took precedence.
        s.base_url = "http://unused.invalid";  // the embedding address wins over the chat one
        s.embed_base_url = provider.base_url() + suffix;
        // Any name other than the exact "mock" selects the OpenAI-compatible client.
        s.embed_provider = "acme";
        auto client = new_client(&s);
        ASSERT_TRUE(client) << client.error().text;
        EXPECT_EQ((*client)->dim(), 8);

        // The empty text is sent to the provider like any other text rather than being answered
        // locally.
        auto vectors = (*client)->embed_batch({"alpha", "知识库", ""});
        ASSERT_TRUE(vectors) << suffix << ": " << vectors.error().text;
        ASSERT_EQ(vectors->size(), 3u);
        EXPECT_EQ((*vectors)[0], FakeProvider::vector_for("alpha", 8));
        EXPECT_EQ((*vectors)[1], FakeProvider::vector_for("知识库", 8));
        EXPECT_EQ((*vectors)[2], FakeProvider::vector_for("", 8));

        const auto sent = provider.requests();
        ASSERT_EQ(sent.size(), 1u) << suffix;
        EXPECT_EQ(sent[0].method, "POST");
        EXPECT_EQ(sent[0].path, "/v1/embeddings") << suffix;
        EXPECT_EQ(sent[0].header("Authorization"), std::string("Bearer ") + kKey);
        // An rfind at position 0 is a prefix test, so a charset parameter after the media type is
        // accepted.
        EXPECT_EQ(sent[0].header("Content-Type").value_or("").rfind("application/json", 0), 0u);
        ASSERT_TRUE(sent[0].json.is_object()) << sent[0].body;
        std::set<std::string> keys;
        for (const auto& [k, v] : sent[0].json.items()) keys.insert(k);
        // The body holds only "input" and "model". Since no dimensions field is sent, the width
        // comes from the provider's reply.
        EXPECT_EQ(keys, (std::set<std::string>{"input", "model"}));  // no dimension is asked for
        EXPECT_EQ(sent[0].json["model"], kModel);
        EXPECT_EQ(inputs_of(sent[0]), (std::vector<std::string>{"alpha", "知识库", ""}));
    }
}

TEST(EmbeddingOpenAi, ChatKeyAndAddressServeWhenTheEmbeddingOnesAreEmpty) {
    FakeProvider provider;
    // No `embed_*` key or address is set, so the chat `api_key` and `base_url` are used.
    Settings s = settings_for(provider, 4);
    auto client = new_client(&s);
    ASSERT_TRUE(client);
    auto one = (*client)->embed("solo");
    ASSERT_TRUE(one) << one.error().text;
    EXPECT_EQ(*one, FakeProvider::vector_for("solo", 4));
    ASSERT_EQ(provider.request_count(), 1u);
    EXPECT_EQ(inputs_of(provider.requests()[0]), std::vector<std::string>{"solo"});

    // The cache of the built client sends only what it has not seen; an empty batch sends nothing.
    auto again = (*client)->embed_batch({"new", "solo"});
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)[1], *one);
    // An empty batch succeeds without sending a request, which leaves the count at two.
    ASSERT_TRUE((*client)->embed_batch({}));
    ASSERT_EQ(provider.request_count(), 2u);
    EXPECT_EQ(inputs_of(provider.requests()[1]), std::vector<std::string>{"new"});
}

// The provider returns its items in reverse. The client places each vector by the item's index
// field rather than by its position in the reply.
TEST(EmbeddingOpenAi, RepliesInAnotherOrderLandInTheSlotsTheirIndexesName) {
    FakeProvider provider;
    provider.set_reverse_order(true);
    auto client = direct_client(provider, 5);
    auto vectors = client.embed_batch({"a", "b", "c", "d"});
    ASSERT_TRUE(vectors) << vectors.error().text;
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ((*vectors)[i], FakeProvider::vector_for(std::string(1, static_cast<char>('a' + i)), 5))
            << i;
    }
}

// Both sides allow two inputs per request. The client also caps each request at ten code points.
TEST(EmbeddingOpenAi, SplitsBatchesToTheProviderLimitsAndKeepsOrder) {
    FakeProvider provider;
    provider.set_max_inputs(2);  // the provider refuses more, so one request could not carry the batch
    provider.set_reverse_order(true);
    provider.set_dim(3);
    OpenAiSettings cfg{
        .base_url = provider.base_url(), .api_key = kKey, .model = kModel, .provider = "p", .dim = 3};
    cfg.max_inputs = 2;
    cfg.max_code_points = 10;
    OpenAiClient client(cfg);

    // Four code points each (twelve bytes), so two fit a request; the long text goes alone.
    const std::vector<std::string> texts = {"知识库一", "知识库二", "知识库三", "x", "0123456789abc", "y"};
    auto vectors = client.embed_batch(texts);
    ASSERT_TRUE(vectors) << vectors.error().text;
    ASSERT_EQ(vectors->size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i)
        EXPECT_EQ((*vectors)[i], FakeProvider::vector_for(texts[i], 3)) << i;

    std::vector<std::vector<std::string>> groups;
    for (const auto& r : provider.requests()) groups.push_back(inputs_of(r));
    EXPECT_EQ(groups, (std::vector<std::vector<std::string>>{
                          {"知识库一", "知识库二"}, {"知识库三", "x"}, {"0123456789abc"}, {"y"}}));
}

// The built client's default cap is 2048 inputs, so 2500 texts go out as 2048 and then 452, with
// "t2048" opening the second request.
TEST(EmbeddingOpenAi, BuiltClientSplitsLargeBatchesByDefault) {
    FakeProvider provider;
    provider.set_max_inputs(2048);
    Settings s = settings_for(provider, 2);
    auto client = new_client(&s);
    ASSERT_TRUE(client);
    std::vector<std::string> texts;
    for (int i = 0; i < 2500; ++i) texts.push_back("t" + std::to_string(i));
    auto vectors = (*client)->embed_batch(texts);
    ASSERT_TRUE(vectors) << vectors.error().text;
    EXPECT_EQ((*vectors)[2499], FakeProvider::vector_for("t2499", 2));
    const auto sent = provider.requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].json["input"].size(), 2048u);
    EXPECT_EQ(sent[1].json["input"][0], "t2048");
}

// Sets proxy variables for one test and puts the previous ones back.
class ProxyEnvironment {
  public:
    explicit ProxyEnvironment(const std::string& http_proxy) {
        for (const char* name : kNames) {
            const char* v = std::getenv(name);
            saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
            unsetenv(name);
        }
        setenv("HTTP_PROXY", http_proxy.c_str(), 1);
    }
    ~ProxyEnvironment() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
    }

  private:
    static constexpr const char* kNames[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
                                             "NO_PROXY",   "no_proxy",   "ALL_PROXY",   "all_proxy"};
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(EmbeddingOpenAi, ProviderRequestsHonourTheProxyEnvironment) {
    FakeProvider provider;
    qv::test::HttpProxy proxy;
    // The proxy resolves provider.test to loopback. The client cannot resolve that name itself, so
    // success shows the request went through the proxy.
    proxy.map_host("provider.test", "127.0.0.1");
    ProxyEnvironment env("http://" + proxy.address());

    Settings s = settings_for(provider, 3);
    s.base_url = "http://provider.test:" + std::to_string(provider.port()) + "/v1";
    auto client = new_client(&s);
    ASSERT_TRUE(client);
    auto v = (*client)->embed("via proxy");
    ASSERT_TRUE(v) << v.error().text;
    EXPECT_EQ(*v, FakeProvider::vector_for("via proxy", 3));
    // A request sent through an HTTP proxy carries the absolute URL in its request line. This
    // checks the exact target, including the appended /embeddings.
    EXPECT_EQ(proxy.request_lines(), std::vector<std::string>{"POST " + s.base_url + "/embeddings HTTP/1.1"});
}

// One failure scenario. `code` is the provider's numeric class. `http` is the reply status, and is
// 0 where the failure lies in parsing a successful reply.
struct FailureCase {
    const char* name;
    Fault fault;
    // A classified provider failure when `kind` is set; a plain error otherwise.
    const char* kind;
    long long code;
    int http;
    std::string text;  // the whole error text
};

TEST(EmbeddingOpenAi, EveryFailureClassGivesItsErrorAndNothingIsStored) {
    const std::string raw_body = "<html>upstream broke</html>";
    // The 404 case is classed invalid_input with code 400 while `http` keeps the 404. In the key
    // case, the key inside the provider's message is masked as ***. A non-JSON 502 page is still
    // classed server_busy, and its text carries status and body. Count and index mismatches are
    // plain errors without a provider class.
    const FailureCase cases[] = {
        {"refused key", Fault::http_error(401, std::string("Incorrect API key provided: ") + kKey), "auth",
         4011, 401, "[openai/auth] Incorrect API key provided: ***"},
        {"quota", Fault::http_error(402, "pay up"), "quota", 4012, 402, "[openai/quota] pay up"},
        {"forbidden", Fault::http_error(403, "no"), "forbidden", 4013, 403, "[openai/forbidden] no"},
        {"not found", Fault::http_error(404, "no such model"), "invalid_input", 400, 404,
         "[openai/invalid_input] no such model"},
        {"rate limited", Fault::http_error(429, "slow down"), "rate_limited", 4291, 429,
         "[openai/rate_limited] slow down"},
        {"server error", Fault::http_error(500, "boom"), "server_busy", 5031, 500,
         "[openai/server_busy] boom"},
        {"gateway time-out", Fault::http_error(504, "late"), "upstream_to", 5041, 504,
         "[openai/upstream_to] late"},
        {"raw error page", Fault::raw(502, raw_body, "text/html"), "server_busy", 5031, 502,
         "[openai/server_busy] error, status code: 502, status: 502 Bad Gateway, message: body is not JSON, "
         "body: " +
             raw_body},
        {"malformed JSON", Fault::raw(200, "{\"data\": [oops"), "unknown", 500, 0,
         "[openai/unknown] parse embeddings response: not an embeddings reply"},
        {"empty vectors", Fault::wrong_dimension(0), "unknown", 500, 0,
         "[openai/unknown] parse embeddings response: malformed item"},
        {"missing item", Fault::missing_item(), nullptr, 0, 0, "embedding count mismatch: got 2 want 3"},
        {"index out of range", Fault::index_out_of_range(), nullptr, 0, 0, "embedding index out of range: 3"},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        FakeProvider provider;
        // Each case gets a fresh provider. `fail_next` arms one fault for the next embeddings
        // request only, so the retry below succeeds.
        provider.fail_next(FakeProvider::Endpoint::embeddings, c.fault);
        Settings s = settings_for(provider, 8);
        auto client = new_client(&s);
        ASSERT_TRUE(client);

        // stdout and stderr are captured around the call, so any logging of the key by the client
        // would be caught.
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        auto failed = (*client)->embed_batch({"one", "two", "three"});
        const std::string out =
            testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().text, c.text);
        EXPECT_EQ(failed.error().text.find(kKey), std::string::npos);
        EXPECT_EQ(out.find(kKey), std::string::npos);
        if (c.kind != nullptr) {
            ASSERT_TRUE(failed.error().provider.has_value());
            const auto& api = *failed.error().provider;
            EXPECT_EQ(api.kind, c.kind);
            EXPECT_EQ(api.code, c.code);
            EXPECT_EQ(api.http, c.http);
            EXPECT_EQ(api.provider, "openai");
            EXPECT_EQ(api.text(), c.text);
        } else {
            EXPECT_FALSE(failed.error().provider.has_value());
        }

        // Nothing of the failed batch was kept: the same texts go out again and now succeed.
        auto retried = (*client)->embed_batch({"one", "two", "three"});
        ASSERT_TRUE(retried) << retried.error().text;
        EXPECT_EQ((*retried)[2], FakeProvider::vector_for("three", 8));
        // Exactly two requests, the failed one and the retry, confirm that no vector from the
        // failed batch was cached.
        EXPECT_EQ(provider.request_count(), 2u);
    }
}

TEST(EmbeddingOpenAi, FailureInALaterRequestOfASplitBatchFailsTheWholeBatch) {
    FakeProvider provider;
    provider.set_dim(2);
    OpenAiSettings cfg{
        .base_url = provider.base_url(), .api_key = kKey, .model = kModel, .provider = "p", .dim = 2};
    // One input per request makes three requests for three texts. The first is armed with no
    // fault, so it succeeds. The second fails, and its failure discards the first one's vectors.
    cfg.max_inputs = 1;
    OpenAiClient client(cfg);
    // The second request of three fails; the third is not sent.
    provider.fail_next(FakeProvider::Endpoint::embeddings, Fault::none());
    provider.fail_next(FakeProvider::Endpoint::embeddings, Fault::http_error(503, "busy"));
    auto failed = client.embed_batch({"a", "b", "c"});
    ASSERT_FALSE(failed);
    // The error prefix uses the configured provider name, here "p", with the class.
    EXPECT_EQ(failed.error().text, "[p/server_busy] busy");
    EXPECT_EQ(provider.request_count(), 2u);
}

TEST(EmbeddingOpenAi, TransportFailuresAreNetworkOrCancelled) {
    std::string url;
    {
        FakeProvider provider;
        url = provider.base_url();
        provider.stop();
    }
    OpenAiSettings cfg{.base_url = url, .api_key = kKey, .model = kModel, .provider = "openai", .dim = 2};
    // Direct routing keeps any proxy variables in the environment from intercepting the connection
    // attempt.
    cfg.proxy = qv::http::ProxyProfile::direct();
    auto refused = OpenAiClient(cfg).embed("x");
    ASSERT_FALSE(refused);
    ASSERT_TRUE(refused.error().provider);
    EXPECT_EQ(refused.error().provider->kind, "network");
    EXPECT_EQ(refused.error().provider->code, 5991);
    EXPECT_EQ(refused.error().text.rfind("[openai/network] Post \"" + url + "/embeddings\": ", 0), 0u)
        << refused.error().text;
    EXPECT_EQ(refused.error().text.find(kKey), std::string::npos);

    FakeProvider provider;
    Settings s = settings_for(provider, 2);
    // The token is cancelled before the client is built. The first call through the context then
    // fails at once with the timeout class and code 5992.
    qv::CancelToken cancel;
    cancel.cancel();
    auto client = new_client(&s, qv::kb::RequestContext::for_request(cancel));
    ASSERT_TRUE(client);
    auto cancelled = (*client)->embed("x");
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().text, "[openai/timeout] request canceled");
    EXPECT_EQ(cancelled.error().provider->code, 5992);
}

}  // namespace
