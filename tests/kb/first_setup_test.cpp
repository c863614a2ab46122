// A first AI setup on a fresh service, as a new user makes it: a model whose vectors are not the
// index's first size, imports of every kind, failures that say why, and a rebuild that recovers them.
#include <gtest/gtest.h>
#include <httplib.h>

#include <SQLiteCpp/Statement.h>

#include <nlohmann/json.hpp>

#include "fixtures/fake_provider.hpp"
#include "kb_store_fixture.hpp"
#include "knowledge/startup_repairs.hpp"
#include "running_kb.hpp"

namespace {

using nlohmann::json;
using qv::test::FakeProvider;
using qv::test::Reply;
using qv::test::RunningKb;
using qv::test::embedding_config;

const std::string kDimensionSentence = "当前知识库向量维度不一致，请重建索引（当前索引 1024 维，当前模型 1536 维）";

std::string rss_item(const std::string& link, const std::string& text) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><rss version=\"2.0\"><channel><title>Feed</title><item>"
           "<title>Item</title><link>" + link + "</link><description>" + text + "</description></item></channel></rss>";
}

std::vector<json> frames(const std::string& body) {
    std::vector<json> out;
    for (std::size_t pos = 0; pos < body.size();) {
        const auto end = body.find("\n\n", pos);
        if (end == std::string::npos || body.compare(pos, 6, "data: ") != 0) break;
        out.push_back(json::parse(body.substr(pos + 6, end - pos - 6)));
        pos = end + 2;
    }
    return out;
}

TEST(FirstSetup, AFreshIndexTakesTheFirstModelsSizeAndThenKeepsIt) {
    FakeProvider provider;
    provider.set_dim(1024);
    RunningKb s;
    EXPECT_EQ(s.kb.data("GET", "/api/v1/system/index-stats")["current_vec_dim"], 1536);
    s.kb.data("POST", "/api/v1/config/llm", embedding_config(provider, 1024));

    json pasted = s.kb.call("POST", s.articles(),
                            {{"title", "粘贴"}, {"content", "Rivers carry sediment to the sea."}, {"content_type", "text"}});
    ASSERT_EQ(pasted["code"], 200) << pasted.dump();
    EXPECT_EQ(pasted["data"]["status"], "done");

    s.web.route("/page.html", Reply(200)
                                  .header("Content-Type", "text/html; charset=utf-8")
                                  .body("<html><head><title>网页</title></head><body><article><h1>网页</h1>"
                                        "<p>Glaciers grind valleys into a U shape over many thousands of years.</p>"
                                        "</article></body></html>"));
    json page = s.kb.call("POST", s.articles() + "/import-url", {{"url", s.web.url("/page.html")}});
    ASSERT_EQ(page["code"], 200) << page.dump();
    EXPECT_EQ(page["data"]["status"], "done");

    json fed = s.subscribe("/feed.xml", rss_item("http://example.com/1", "Bread rises because yeast makes gas."));
    ASSERT_EQ(fed["code"], 200) << fed.dump();
    ASSERT_EQ(fed["data"]["imported"].size(), 1u) << fed.dump();
    EXPECT_EQ(fed["data"]["imported"][0]["status"], "done");

    json stats = s.kb.data("GET", "/api/v1/system/index-stats");
    EXPECT_EQ(stats["current_vec_dim"], 1024);
    EXPECT_EQ(stats["needs_rebuild"], false) << stats.dump();
    EXPECT_EQ(stats["actual_chunks"], stats["expected_chunks"]);
    json hits = s.kb.data("POST", "/api/v1/knowledge-bases/" + s.base + "/search", {{"query", "sediment"}});
    EXPECT_FALSE(hits.empty());

    // Holding vectors, the index refuses a model of another size, and the article keeps the sentence.
    FakeProvider other;
    s.kb.data("POST", "/api/v1/config/llm", embedding_config(other, 1536));
    json refused = s.kb.call("POST", s.articles(), {{"content", "Owls hunt at night."}, {"content_type", "text"}});
    EXPECT_EQ(refused["code"], 500);
    EXPECT_NE(refused["msg"].get<std::string>().find(kDimensionSentence), std::string::npos) << refused.dump();
    json listed = s.kb.data("GET", s.articles());
    ASSERT_EQ(listed["list"][0]["status"], "failed") << listed.dump();
    const std::string failed_id = listed["list"][0]["id"];
    EXPECT_NE(listed["list"][0]["error_message"].get<std::string>().find(kDimensionSentence), std::string::npos);
    json status = s.kb.data("GET", s.articles() + "/" + failed_id + "/status");
    EXPECT_NE(status["error_message"].get<std::string>().find(kDimensionSentence), std::string::npos) << status.dump();
    EXPECT_FALSE(s.kb.data("GET", s.articles() + "/" + listed["list"][1]["id"].get<std::string>() + "/status")
                     .contains("error_message"));
    EXPECT_EQ(s.kb.data("GET", "/api/v1/system/index-stats")["current_vec_dim"], 1024);
}

TEST(FirstSetup, ARebuildEmbedsTheArticlesThatFailedOrWereCutOff) {
    FakeProvider provider;
    provider.set_dim(1024);
    RunningKb s;
    s.kb.data("POST", "/api/v1/config/llm", embedding_config(provider, 1024));
    provider.fail_next(FakeProvider::Endpoint::embeddings, FakeProvider::Fault::http_error(400, "bad input"), 2);
    for (const char* text : {"Rivers carry sediment to the sea.", "Owls hunt at night."}) {
        EXPECT_EQ(s.kb.call("POST", s.articles(), {{"content", text}, {"content_type", "text"}})["code"], 500);
    }
    json listed = s.kb.data("GET", s.articles());
    ASSERT_EQ(listed["total"], 2);
    const std::string cut_off = listed["list"][0]["id"];
    for (const auto& a : listed["list"]) {
        EXPECT_EQ(a["status"], "failed");
        EXPECT_TRUE(a["error_message"].get<std::string>().starts_with("embed: embed batch: ")) << a.dump();
    }
    // One of them was still being embedded when the service ended.
    s.restart_after("UPDATE articles SET status = 'processing', error_message = NULL WHERE id = '" + cut_off + "'");
    json status = s.kb.data("GET", s.articles() + "/" + cut_off + "/status");
    EXPECT_EQ(status["status"], "failed");
    EXPECT_EQ(status["error_message"], qv::kb::knowledge::kInterruptedImport);
    json before = s.kb.data("GET", "/api/v1/system/index-stats");
    EXPECT_EQ(before["index_incomplete"], true) << "their chunks are owed vectors: " << before.dump();
    EXPECT_EQ(before["needs_rebuild"], true);

    auto got = frames(s.kb.call_text("POST", "/api/v1/system/rebuild-indexes", json::object()));
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back()["type"], "complete") << got.back().dump();
    EXPECT_EQ(got.back()["message"], "成功重建 2 个分块的向量索引");
    listed = s.kb.data("GET", s.articles());
    for (const auto& a : listed["list"]) {
        EXPECT_EQ(a["status"], "done") << a.dump();
        EXPECT_FALSE(a.contains("error_message")) << a.dump();
    }
    json after = s.kb.data("GET", "/api/v1/system/index-stats");
    EXPECT_EQ(after["done_articles"], 2);
    EXPECT_EQ(after["needs_rebuild"], false) << after.dump();
    EXPECT_EQ(after["completeness_percent"], 100.0);
}

// Keys stored before they were kept without credentials lose them at the next start, and the item
// they name is still known to its feed.
TEST(FirstSetup, StoredSourcesLoseTheirCredentialsAtStartAndStayKnown) {
    RunningKb s;
    s.kb.data("POST", "/api/v1/config/llm", {{"provider", "mock"}, {"model", "m"}, {"embed_model", "e"}});
    const std::string clean = "http://example.com/item/1";
    const std::string with_user = "http://user:secret@example.com/item/1";
    json fed = s.subscribe("/feed.xml", rss_item(with_user, "Boats leave the harbour at dawn."));
    ASSERT_EQ(fed["data"]["imported"].size(), 1u) << fed.dump();
    const std::string id = fed["data"]["imported"][0]["id"];
    const std::string feed = fed["data"]["feed"]["id"];
    EXPECT_EQ(fed["data"]["imported"][0]["source_guid"], clean);

    // As a build before this one left the database.
    s.restart_after("UPDATE articles SET source_guid = '" + with_user + "', source_url = '" + with_user +
                    "'; PRAGMA user_version = 0");
    json article = s.kb.data("GET", s.articles() + "/" + id);
    EXPECT_EQ(article["source_guid"], clean);
    EXPECT_EQ(article["source_url"], clean);
    // New text under the same link: only the key tells the item is known.
    s.web.route("/feed.xml", Reply(200)
                                 .header("Content-Type", "application/rss+xml")
                                 .body(rss_item(with_user, "Boats leave the harbour at dusk, too.")));
    json again = s.kb.data("POST", s.feeds() + "/" + feed + "/fetch", json::object());
    EXPECT_EQ(again["imported"].size(), 0u) << again.dump();
    EXPECT_EQ(again["skipped"], 1);
}

TEST(FirstSetup, StrippingStoredCredentialsChangesOnlyWebAddressesAndOnce) {
    qv::test::KbStore store;
    {
        auto c = store.pool->write();
        c->exec("INSERT INTO articles(id, knowledge_base_id, title, content, status, feed_id, source_guid, source_url) "
                "VALUES ('a1', '" + store.base_id + "', 't', 'x', 'done', 'feed_1', "
                "'https://u:p@example.com/a?q=1', 'https://u:p@example.com/a?q=1'), "
                "('a2', '" + store.base_id + "', 't', 'y', 'done', 'feed_1', 'tag:me@example.com,2024:1', NULL), "
                "('a3', '" + store.base_id + "', 't', 'z', 'done', 'feed_1', 'guid-3', 'http://user@example.com/b')");
    }
    EXPECT_EQ(qv::kb::knowledge::strip_stored_credentials(*store.pool).value_or(-1), 2);
    // Later starts read no article: only builds before this one stored such keys.
    store.pool->write()->exec("INSERT INTO articles(id, knowledge_base_id, title, content, status, feed_id, source_guid) "
                              "VALUES ('a4', '" + store.base_id + "', 't', 'w', 'done', 'feed_1', 'https://u:p@example.com/4')");
    EXPECT_EQ(qv::kb::knowledge::strip_stored_credentials(*store.pool).value_or(-1), 0);
    auto c = store.pool->acquire();
    SQLite::Statement q(*c, "SELECT id, COALESCE(source_guid, '-'), COALESCE(source_url, '-') FROM articles ORDER BY id");
    std::vector<std::string> rows;
    while (q.executeStep()) {
        rows.push_back(q.getColumn(0).getString() + " " + q.getColumn(1).getString() + " " + q.getColumn(2).getString());
    }
    EXPECT_EQ(rows, (std::vector<std::string>{"a1 https://example.com/a?q=1 https://example.com/a?q=1",
                                              "a2 tag:me@example.com,2024:1 -", "a3 guid-3 http://example.com/b",
                                              "a4 https://u:p@example.com/4 -"}));
}

}  // namespace
