/*
 * Checks the knowledge-base service's feed routes, its URL import route and its model-provider
 * check routes end to end. RunningKb bundles a running service (kb), a scripted web server (web)
 * whose routes each test fills before calling, and a base id. The provider checks use a KbService
 * with the master key set and a FakeProvider that can change its embedding size, list models,
 * count requests and fail the next request to a chosen endpoint. data results are checked for
 * route fields, call results for the envelope's code and msg.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixtures/fake_provider.hpp"
#include "fixtures/kb_service.hpp"
#include "fixtures/scripted_server.hpp"
#include "running_kb.hpp"

namespace {

using nlohmann::json;
using qv::test::FakeProvider;
using qv::test::KbService;
using qv::test::Reply;
using qv::test::ScriptedServer;

// An RSS channel with two items under different links, so the first fetch imports two articles and
// the next fetch skips both.
const std::string kRss =
    "<rss version=\"2.0\"><channel><title>Site</title>"
    "<item><title>One</title><link>http://example.com/1</link><description>first item</description></item>"
    "<item><title>Two</title><link>http://example.com/2</link><description>second item</description></item>"
    "</channel></rss>";

using Running = qv::test::RunningKb;

TEST(FeedRoutes, SubscribeFetchPauseAndFailures) {
    Running s;
    s.web.route("/rss", Reply(200).header("Content-Type", "application/rss+xml").body(kRss));
    s.web.route("/gone", Reply(404).body("no"));

    // interval_minutes 0 comes back as 60, and fetch_now makes the subscribe return the two
    // imported articles, each tied to the new feed id.
    json made = s.kb.data("POST", s.feeds(), {{"url", s.web.url("/rss")}, {"fetch_now", true}, {"interval_minutes", 0}});
    ASSERT_EQ(made["imported"].size(), 2u);
    EXPECT_EQ(made["skipped"], 0);
    const std::string id = made["feed"]["id"];
    EXPECT_EQ(made["feed"]["title"], "Site");
    EXPECT_EQ(made["feed"]["interval_minutes"], 60);
    EXPECT_EQ(made["feed"]["last_status"], "ok");
    EXPECT_EQ(made["imported"][0]["feed_id"], id);

    // Paused feeds are still fetched on demand; nothing new gives an empty list, not null.
    json paused = s.kb.data("PUT", s.feeds() + "/" + id + "/enabled", json::object());
    EXPECT_EQ(paused["enabled"], false);
    // The raw body is checked as text, so the empty array is told apart from null; skipped is 2
    // for the two items already imported.
    const std::string again = s.kb.call_text("POST", s.feeds() + "/" + id + "/fetch");
    EXPECT_NE(again.find("\"imported\":[]"), std::string::npos) << again;
    EXPECT_NE(again.find("\"skipped\":2"), std::string::npos) << again;

    json list = s.kb.data("GET", s.feeds());
    EXPECT_EQ(list["total"], 1);
    EXPECT_EQ(list["list"][0]["id"], id);

    // A failing first fetch gives code 500, yet the subscription is kept and marked failed, with
    // the error text and one consecutive failure.
    json gone = s.kb.call("POST", s.feeds(), {{"url", s.web.url("/gone")}, {"fetch_now", true}});
    EXPECT_EQ(gone["code"], 500);
    EXPECT_EQ(gone["msg"], "fetch feed: fetch url: status 404");
    const json kept = s.kb.data("GET", s.feeds())["list"][0];
    EXPECT_EQ(kept["url"], s.web.url("/gone"));
    EXPECT_EQ(kept["last_status"], "failed");
    EXPECT_EQ(kept["last_error"], "fetch feed: fetch url: status 404");
    EXPECT_EQ(kept["consecutive_failures"], 1);

    EXPECT_EQ(s.kb.call("POST", s.feeds(), {{"url", "ftp://example.com/x"}})["msg"], "url must be http or https");
    // An address subscribed already is refused with a code of its own, in another base it is taken.
    for (const std::string& url : {s.web.url("/rss"), s.web.url("/gone")}) {
        // Both the working address and the failed one count as subscribed, so each second attempt
        // is refused with 409.
        json twice = s.kb.call("POST", s.feeds(), {{"url", url}, {"fetch_now", true}});
        EXPECT_EQ(twice["code"], 409) << twice.dump();
        EXPECT_EQ(twice["msg"], "该 RSS 地址已在当前知识库中订阅，无需重复添加");
    }
    EXPECT_EQ(s.kb.data("GET", s.feeds())["total"], 2);
    // A second base accepts the same address with code 200.
    const std::string other = s.kb.data("POST", "/api/v1/knowledge-bases", {{"name", "c"}})["id"];
    EXPECT_EQ(s.kb.call("POST", "/api/v1/knowledge-bases/" + other + "/feeds", {{"url", s.web.url("/rss")}})["code"], 200);
    EXPECT_EQ(s.kb.call("POST", s.feeds(), {{"url", "  "}})["code"], 400);
    // Toggling enabled without a body gives code 400. Unknown feed ids give 404 for both read and
    // fetch.
    EXPECT_EQ(s.kb.call("PUT", s.feeds() + "/" + id + "/enabled")["code"], 400);
    EXPECT_EQ(s.kb.call("GET", s.feeds() + "/feed_none")["code"], 404);
    EXPECT_EQ(s.kb.call("POST", s.feeds() + "/feed_none/fetch")["code"], 404);
    // After the delete the feed is gone, yet its two articles stay in the base.
    EXPECT_EQ(s.kb.call("DELETE", s.feeds() + "/" + id)["code"], 200);
    EXPECT_EQ(s.kb.call("GET", s.feeds() + "/" + id)["code"], 404);
    // Unsubscribing keeps what the feed imported.
    EXPECT_EQ(s.kb.data("GET", "/api/v1/knowledge-bases/" + s.base + "/articles")["total"], 2);
}

TEST(ImportUrlRoute, ImportsAPageOnceAndChecksItsBody) {
    Running s;
    s.web.route("/page", Reply(200).header("Content-Type", "text/html").body(
        "<html><head><title>A page</title></head><body><article>Body text</article></body></html>"));
    const std::string path = "/api/v1/knowledge-bases/" + s.base + "/articles/import-url";
    // The title comes from the page's <title>, and the article is stored with status done and the
    // address it came from.
    json article = s.kb.data("POST", path, {{"url", s.web.url("/page")}});
    EXPECT_EQ(article["title"], "A page");
    EXPECT_EQ(article["source_url"], s.web.url("/page"));
    EXPECT_EQ(article["status"], "done");
    // Importing the same page again is refused with 425, and the message names the duplicate
    // content_hash.
    json dup = s.kb.call("POST", path, {{"url", s.web.url("/page")}});
    EXPECT_EQ(dup["code"], 425);
    EXPECT_EQ(dup["msg"], "文章已存在（content_hash 重复）");
    EXPECT_EQ(s.kb.call("POST", path, {{"url", " "}})["code"], 400);
    // A blank url and a non-string url each give code 400, and a page answering 404 gives that
    // status in msg.
    EXPECT_EQ(s.kb.call("POST", path, {{"url", 5}})["code"], 400);
    EXPECT_EQ(s.kb.call("POST", path, {{"url", s.web.url("/missing")}})["msg"], "fetch url: status 404");
}

TEST(ProviderCheckRoutes, TestRunsEmbeddingChatAndImage) {
    FakeProvider provider;
    KbService kb;
    // The master key is set before any provider route is called.
    kb.set_master_key();

    // The mock provider passes every step. Success carries no error or code fields, and the
    // embedding size is 1536 both as configured and as measured.
    json mock = kb.data("POST", "/api/v1/config/llm/test",
                        {{"provider", "mock"}, {"model", "mock-chat"}, {"embed_model", "mock-embedding"},
                         {"image_model", "mock-image"}});
    EXPECT_EQ(mock["ok"], true);
    EXPECT_EQ(mock["embed_ok"], true);
    EXPECT_EQ(mock["chat_ok"], true);
    EXPECT_EQ(mock["embed_dim"], 1536);
    EXPECT_EQ(mock["embed_model_dim"], 1536);
    EXPECT_EQ(mock["chat_sample_out"], "[mock:mock-chat] 回复 ok");
    EXPECT_EQ(mock["image_ok"], true);
    EXPECT_FALSE(mock.contains("error"));
    EXPECT_FALSE(mock.contains("code"));

    // A provider whose vectors are shorter than the configuration says stops before the chat.
    provider.set_dim(768);
    // The request count shows the check stopped after the embedding: only one more request reached
    // the provider.
    const std::size_t before = provider.request_count();
    json short_vectors = kb.data("POST", "/api/v1/config/llm/test",
                                 {{"provider", "openai"}, {"api_key", "sk-route-test-0001"}, {"model", "gpt"},
                                  {"base_url", provider.base_url()}, {"embed_model", "emb"}, {"embed_dim", 1536}});
    EXPECT_EQ(short_vectors["ok"], false);
    EXPECT_EQ(short_vectors["embed_ok"], false);
    EXPECT_EQ(short_vectors["error"], "embed dim mismatch: got 768 want 1536");
    EXPECT_EQ(short_vectors["code"], 400);
    EXPECT_EQ(short_vectors["kind"], "invalid_input");
    EXPECT_EQ(short_vectors["embed_dim"], 1536);
    EXPECT_EQ(short_vectors["embed_model_dim"], 768) << "the size the model has, for the caller to save";
    EXPECT_EQ(provider.request_count(), before + 1);  // no chat request

    // A refused chat key is reported inside a code-200 reply; the image step is skipped.
    provider.set_dim(8);
    // fail_next makes only the next chat request fail with HTTP 401. The failure still comes back
    // as data, with code 4011, kind auth, and embed_ok true from the step before.
    provider.fail_next(FakeProvider::Endpoint::chat, FakeProvider::Fault::http_error(401, "bad key"));
    json refused = kb.data("POST", "/api/v1/config/llm/test",
                           {{"provider", "openai"}, {"api_key", "sk-route-test-0001"}, {"model", "gpt"},
                            {"base_url", provider.base_url()}, {"embed_model", "emb"}, {"embed_dim", 8}});
    EXPECT_EQ(refused["embed_ok"], true);
    EXPECT_EQ(refused["error"], "chat: [openai/auth] bad key");
    EXPECT_EQ(refused["code"], 4011);
    EXPECT_EQ(refused["kind"], "auth");

    // An image failure leaves `ok` as it was.
    provider.fail_next(FakeProvider::Endpoint::images, FakeProvider::Fault::http_error(500, "down"));
    // With an image model given, the next images request fails with 500, so image_ok is false and
    // image_error is set while ok stays true.
    json image = kb.data("POST", "/api/v1/config/llm/test",
                         {{"provider", "openai"}, {"api_key", "sk-route-test-0001"}, {"model", "gpt"},
                          {"base_url", provider.base_url()}, {"embed_model", "emb"}, {"embed_dim", 8},
                          {"image_model", "img"}});
    EXPECT_EQ(image["ok"], true);
    EXPECT_EQ(image["image_ok"], false);
    EXPECT_EQ(image["image_error"], "image: [openai/server_busy] down");

    // An unknown config id, and a request with no body, each give code 500 with the same message.
    json none = kb.call("POST", "/api/v1/config/llm/test", {{"id", "llm_none"}});
    EXPECT_EQ(none["code"], 500);
    EXPECT_EQ(none["msg"], "llm config not found");
    EXPECT_EQ(kb.call("POST", "/api/v1/config/llm/test")["msg"], "llm config not found");
}

TEST(ProviderCheckRoutes, ModelsListsOrClassifiesTheFailure) {
    FakeProvider provider;
    // The three listed names come back split into chat, embedding and image lists.
    provider.set_models({"gpt-x", "text-embedding-y", "flux-z"});
    KbService kb;
    kb.set_master_key();
    const std::string path = "/api/v1/config/llm/models";
    json mock = kb.data("POST", path, {{"provider", "mock"}});
    EXPECT_EQ(mock["chat_models"], json::array({"mock-chat"}));
    json listed = kb.data("POST", path, {{"provider", "acme"}, {"api_key", "k"}, {"base_url", provider.base_url()}});
    EXPECT_EQ(listed["chat_models"], json::array({"gpt-x"}));
    EXPECT_EQ(listed["embedding_models"], json::array({"text-embedding-y"}));
    EXPECT_EQ(listed["image_models"], json::array({"flux-z"}));

    // A 401 from the models endpoint gives code 4011, and msg names the provider, the kind and the
    // status.
    provider.fail_next(FakeProvider::Endpoint::models, FakeProvider::Fault::http_error(401));
    json refused = kb.call("POST", path, {{"provider", "acme"}, {"api_key", "k"}, {"base_url", provider.base_url()}});
    EXPECT_EQ(refused["code"], 4011);
    EXPECT_EQ(refused["msg"], "[acme/auth] models request failed: status 401");
    // A blank api_key gives code 500 with its own message, and an empty provider name gives 400.
    json local = kb.call("POST", path, {{"provider", "acme"}, {"api_key", " "}});
    EXPECT_EQ(local["code"], 500);
    EXPECT_EQ(local["msg"], "api_key is required");
    EXPECT_EQ(kb.call("POST", path, {{"provider", ""}})["code"], 400);
}

}  // namespace
