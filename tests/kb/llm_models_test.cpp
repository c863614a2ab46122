/*
 * Checks three parts of model discovery: how the models endpoint is derived from a provider and
 * base URL, how raw model ids are cleaned and sorted into chat, embedding and image lists, and how
 * discovery talks to a provider. Discovery tests point at a local FakeProvider over a direct
 * connection and read back the request it recorded. They then inject one fault per call to see how
 * each failure is worded and which API code it maps to.
 */
#include <gtest/gtest.h>

#include "fixtures/fake_provider.hpp"
#include "llm/errors.hpp"
#include "llm/models.hpp"

namespace {

using qv::kb::RequestContext;
using qv::kb::llm::classify_models;
using qv::kb::llm::discover_models;
using qv::kb::llm::models_endpoint;
using qv::test::FakeProvider;
using Strings = std::vector<std::string>;

// Each call builds a fresh context around a new cancel token, so no test can cancel another's
// request.
RequestContext ctx() { return RequestContext::for_request(qv::CancelToken()); }

// A direct proxy profile, so requests go straight to the local fake provider rather than through
// any configured proxy.
qv::kb::llm::DiscoveryOptions direct() {
    qv::kb::llm::DiscoveryOptions o;
    o.proxy = qv::http::ProxyProfile::direct();
    return o;
}

TEST(ModelsEndpoint, DefaultsPathsAndRefusals) {
    const struct {
        const char* provider;
        const char* base;
        const char* out;
    } cases[] = {
        {"x", "https://h.example/v1", "https://h.example/v1/models"},
        {"x", "https://h.example", "https://h.example/v1/models"},
        {"x", "https://h.example/api/", "https://h.example/api/models"},
        {"x", "https://h.example/v1/chat/completions", "https://h.example/v1/models"},
        {"x", "https://h.example/v1/embeddings", "https://h.example/v1/models"},
        {"x", "https://h.example:8443/v1?x=1#frag", "https://h.example:8443/v1/models"},
        {"openai", "", "https://api.openai.com/v1/models"},
        {"qwen", "", "https://dashscope.aliyuncs.com/compatible-mode/v1/models"},
    };
    // A base ending in a version path gets /models appended, while a bare host gets /v1/models. A
    // trailing slash, a chat or embedding suffix, and any query or fragment are dropped, but the
    // port stays. A named provider with an empty base falls back to its own default.
    for (const auto& c : cases) {
        auto r = models_endpoint(c.provider, c.base);
        ASSERT_TRUE(r) << c.base;
        EXPECT_EQ(*r, c.out);
    }
    // A custom provider has no default, so an empty base fails, and a base without a scheme is
    // refused as invalid.
    EXPECT_EQ(models_endpoint("custom", "").error().text(), "base_url is required");
    EXPECT_EQ(models_endpoint("custom", "h.example/v1").error().text(), "base_url is invalid");
}

TEST(ClassifyModels, SortsIdsIntoOneListEach) {
    const auto r = classify_models({" gpt-4o ", "gpt-4o", "bge-reranker", "text-embedding-3", "flux-dev",
                                    "whisper-1", "tts-1", "gpt-image-1", "", "  ", "alignment-gte", "Qwen-Audio",
                                    "deepseek-chat", "omni-moderation"});
    // Ids are trimmed, and blanks and duplicates are dropped. The rest sort byte-wise, which puts
    // the capitalised id first. raw_models keeps all eleven, including ids that land in none of
    // the three typed lists.
    EXPECT_EQ(r.raw_models, (Strings{"Qwen-Audio", "alignment-gte", "bge-reranker", "deepseek-chat", "flux-dev",
                                     "gpt-4o", "gpt-image-1", "omni-moderation", "text-embedding-3", "tts-1",
                                     "whisper-1"}));
    // The reranker and alignment ids count as embedding models here, and the image id goes only to
    // the image list, not to chat.
    EXPECT_EQ(r.embedding_models, (Strings{"alignment-gte", "bge-reranker", "text-embedding-3"}));
    EXPECT_EQ(r.image_models, (Strings{"flux-dev", "gpt-image-1"}));
    EXPECT_EQ(r.chat_models, (Strings{"deepseek-chat", "gpt-4o"}));
    // An empty input still serialises all four keys as empty arrays, in alphabetical key order.
    EXPECT_EQ(classify_models({}).to_json().dump(),
              R"({"chat_models":[],"embedding_models":[],"image_models":[],"raw_models":[]})");
}

TEST(DiscoverModels, MockAndInputChecks) {
    // The mock provider needs neither a key nor a base URL and returns one fixed id per list.
    auto mock = discover_models(ctx(), "mock", "", "");
    ASSERT_TRUE(mock);
    EXPECT_EQ(mock->to_json().dump(),
              R"({"chat_models":["mock-chat"],"embedding_models":["mock-embedding"],"image_models":["mock-image"],)"
              R"("raw_models":["mock-chat","mock-embedding","mock-image"]})");
    // A key of only white space counts as missing, and the key is checked before the base URL.
    EXPECT_EQ(discover_models(ctx(), "custom", " \t", "").error().text(), "api_key is required");
    EXPECT_EQ(discover_models(ctx(), "custom", "k", "").error().text(), "base_url is required");
}

TEST(DiscoverModels, AsksTheProviderAndClassifiesFailures) {
    FakeProvider p;
    p.set_models({"b-chat", " a-embed ", "b-chat", "sdxl"});
    // Both the key and the returned ids are trimmed, and the trailing slash on the base still
    // yields /v1/models.
    auto r = discover_models(ctx(), "acme", " sk-models ", p.base_url() + "/", direct());
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->raw_models, (Strings{"a-embed", "b-chat", "sdxl"}));
    // The first recorded request is a GET that carries the trimmed key as a bearer token and asks
    // for JSON.
    const auto sent = p.requests().at(0);
    EXPECT_EQ(sent.method, "GET");
    EXPECT_EQ(sent.path, "/v1/models");
    EXPECT_EQ(sent.header("Authorization"), "Bearer sk-models");
    EXPECT_EQ(sent.header("Accept"), "application/json");

    using Fault = FakeProvider::Fault;
    const struct {
        Fault fault;
        std::string text;
        long long code;
    } cases[] = {
        {Fault::http_error(401), "[acme/auth] models request failed: status 401", 4011},
        {Fault::http_error(429), "[acme/rate_limited] models request failed: status 429", 4291},
        {Fault::http_error(403), "[acme/unknown] models request failed: status 403", 500},
        {Fault::raw(200, R"({"data":[]})"), "models response is empty", 500},
        {Fault::raw(200, R"({"data":[{"id":"  "}]})"), "models response is empty", 500},
        {Fault::raw(200, "<html>"), "parse models response: not a model list", 500},
    };
    // fail_next makes only the next models call fail. Status 401 and 429 map to the auth and
    // rate-limited classes with their own codes, and any other status maps to unknown with 500. An
    // empty list, all-blank ids or a non-JSON body fail even after a 200. In every case http stays
    // 0.
    for (const auto& c : cases) {
        p.fail_next(FakeProvider::Endpoint::models, c.fault);
        auto f = discover_models(ctx(), "acme", "k", p.base_url(), direct());
        ASSERT_FALSE(f) << c.text;
        EXPECT_EQ(f.error().text(), c.text);
        const auto api = qv::kb::llm::as_api_error(f.error());
        EXPECT_EQ(api.code, c.code) << c.text;
        EXPECT_EQ(api.http, 0);
    }

    // With the provider stopped, the request cannot connect, which maps to code 5991.
    p.stop();
    auto down = discover_models(ctx(), "acme", "k", p.base_url(), direct());
    EXPECT_EQ(qv::kb::llm::as_api_error(down.error()).code, 5991);
}

}  // namespace
