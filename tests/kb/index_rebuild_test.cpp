/*
 * Exercises the rebuild-indexes endpoint of a running KbService and the index-stats report that
 * describes its outcome. Each test imports articles, posts a rebuild and splits the streamed reply
 * with `frames`. Each frame is a JSON object with type, current, total and message, and `frame`
 * builds the expected object for exact comparison. Service holds the shared setup: master key, a
 * configuration whose embeddings come from a FakeProvider, and one base used by every helper.
 * Faults queued with fail_next choose which embedding request fails, so the tests rely on the
 * order seen here: one probe request first, then one request per article.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "fixtures/fake_provider.hpp"
#include "fixtures/kb_service.hpp"
#include "fixtures/scripted_server.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using qv::test::FakeProvider;
using qv::test::KbService;

// Walks the body one "data: <json>\n\n" frame at a time: the JSON lies between the six-character
// prefix and the blank line, and pos then jumps past the two newlines. Example: "data: {}\n\n" has
// end 8, so it parses substr(6, 2) = "{}" and pos becomes 10, the body size. A tail without "\n\n"
// or without the prefix records a non-fatal failure and stops, so the caller also sees a short
// frame count.
std::vector<json> frames(const std::string& body) {
    std::vector<json> out;
    std::size_t pos = 0;
    while (pos < body.size()) {
        const auto end = body.find("\n\n", pos);
        if (end == std::string::npos || body.compare(pos, 6, "data: ") != 0) {
            ADD_FAILURE() << "not a progress frame at " << pos << ": " << body.substr(pos);
            break;
        }
        // json::parse throws on a malformed payload, and gtest reports that as an uncaught
        // exception ending the test.
        out.push_back(json::parse(body.substr(pos + 6, end - pos - 6)));
        pos = end + 2;
    }
    return out;
}

// Builds an object with exactly these four keys, so an EXPECT_EQ against it also fails if the
// service adds or drops a field.
json frame(const char* type, int current, int total, const std::string& message) {
    return {{"type", type}, {"current", current}, {"total", total}, {"message", message}};
}

// The master key is set before the configuration is posted because configuration routes answer 425
// until it exists. embed_dim 1536 is the length that stats later report as current_vec_dim.
struct Service {
    FakeProvider provider;
    KbService kb;
    std::string base;
    Service() {
        kb.set_master_key();
        kb.data("POST", "/api/v1/config/llm",
                {{"provider", "openai"},
                 {"api_key", "sk-test-key-0123456789"},
                 {"model", "chat"},
                 {"embed_base_url", provider.base_url()},
                 {"embed_model", "embed"},
                 {"embed_dim", 1536}});
        base = kb.data("POST", "/api/v1/knowledge-bases", {{"name", "b"}})["id"];
    }
    // ASSERT_EQ inside a void helper returns only from this helper, so a failed import is reported
    // but the calling test goes on.
    void import(const std::string& title, const std::string& content) {
        json r = kb.call("POST", "/api/v1/knowledge-bases/" + base + "/articles",
                         {{"title", title}, {"content", content}, {"content_type", "text"}});
        ASSERT_EQ(r["code"], 200) << r.dump();
    }
    std::vector<json> rebuild(const json& body) {
        return frames(kb.call_text("POST", "/api/v1/system/rebuild-indexes", body));
    }
    json stats() { return kb.data("GET", "/api/v1/system/index-stats"); }
};

// With no configuration the stream is a single error frame at current 0, while a POST without any
// body is refused outright with code 400 instead of a stream.
TEST(IndexRebuild, WithoutAConfigurationOneErrorFrame) {
    KbService kb;
    kb.set_master_key();
    auto got = frames(kb.call_text("POST", "/api/v1/system/rebuild-indexes", json::object()));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["type"], "error");
    EXPECT_EQ(got[0]["current"], 0);
    EXPECT_TRUE(got[0]["message"].get<std::string>().starts_with("获取 LLM 配置失败：")) << got[0].dump();
    EXPECT_EQ(kb.call("POST", "/api/v1/system/rebuild-indexes")["code"], 400) << "an empty body is no stream";
    json stats = kb.data("GET", "/api/v1/system/index-stats");
    EXPECT_EQ(stats["current_config_dim"], 0);
    // An index that holds no vectors reports needs_rebuild false, but after one import without a
    // model the stored chunk makes it true.
    EXPECT_EQ(stats["needs_rebuild"], false) << "an index without vectors has nothing to rebuild";
    EXPECT_EQ(stats["completeness_percent"], 0.0);
    // Vectors written without a model (zeros) are owed real ones.
    const std::string base = kb.data("POST", "/api/v1/knowledge-bases", {{"name", "b"}})["id"];
    kb.data("POST", "/api/v1/knowledge-bases/" + base + "/articles", {{"content", "Owls hunt at night."}, {"content_type", "text"}});
    stats = kb.data("GET", "/api/v1/system/index-stats");
    EXPECT_EQ(stats["actual_chunks"], 1);
    EXPECT_EQ(stats["needs_rebuild"], true) << stats.dump();
}

// For three articles the expected stream is five frames: a start frame at 0/3, one frame per
// article whose current is the article's index before it is processed (0, 1, 2), and a complete
// frame at 3/3.
TEST(IndexRebuild, ReembedsEveryFinishedArticleWithProgress) {
    Service s;
    s.import("a", "Rivers carry sediment to the sea.");
    s.import("b", "Bread rises because yeast makes gas.");
    s.import("c", "Glaciers grind valleys into a U shape.");
    const std::size_t before = s.provider.request_count();

    auto got = s.rebuild(json::object());
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0], frame("progress", 0, 3, "开始重建，共 3 篇文章"));
    for (int j = 0; j < 3; ++j) {
        EXPECT_EQ(got[1 + j], frame("progress", j, 3, "正在处理第 " + std::to_string(j) + "/3 篇文章"));
    }
    EXPECT_EQ(got[4], frame("complete", 3, 3, "成功重建 3 个分块的向量索引"));
    // Four provider requests: one probe, then one embedding request for each of the three
    // articles.
    EXPECT_EQ(s.provider.request_count() - before, 4u) << "one probe, then one request per article";

    // The raw text is parsed a second time as ordered_json, which keeps keys in document order, so
    // is_sorted shows the service emits the 16 stats keys alphabetically.
    const std::string text = s.kb.call_text("GET", "/api/v1/system/index-stats");
    json stats = json::parse(text)["data"];
    std::vector<std::string> keys;
    const auto ordered = nlohmann::ordered_json::parse(text);
    for (const auto& [k, v] : ordered["data"].items()) keys.push_back(k);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    EXPECT_EQ(keys.size(), 16u);
    EXPECT_EQ(stats["expected_chunks"], 3);
    EXPECT_EQ(stats["actual_chunks"], 3);
    EXPECT_EQ(stats["completeness_percent"], 100.0);
    EXPECT_EQ(stats["needs_rebuild"], false);
    EXPECT_EQ(stats["rebuilding"], false);
    EXPECT_EQ(stats["rebuild_message"], "");
    EXPECT_EQ(stats["current_vec_dim"], 1536);
}

// The 503 fails only the second import's embedding, leaving that article failed: done_articles
// counts 1, but rebuild_articles and expected_chunks count 2 because failed articles are rebuilt
// too.
TEST(IndexRebuild, CountsAndEmbedsTheArticlesAFailingProviderLeft) {
    Service s;
    s.import("a", "Rivers carry sediment to the sea.");
    s.provider.fail_next(FakeProvider::Endpoint::embeddings,
                         FakeProvider::Fault::http_error(503, "embedding service temporarily unavailable"));
    json failed = s.kb.call("POST", "/api/v1/knowledge-bases/" + s.base + "/articles",
                            {{"title", "b"}, {"content", "Bread rises because yeast makes gas."}, {"content_type", "text"}});
    ASSERT_EQ(failed["code"], 500) << failed.dump();

    json before = s.stats();
    EXPECT_EQ(before["done_articles"], 1);
    EXPECT_EQ(before["rebuild_articles"], 2) << "the failed article is embedded by the rebuild too";
    EXPECT_EQ(before["expected_chunks"], 2);
    EXPECT_EQ(before["index_incomplete"], true);

    auto got = s.rebuild(json::object());
    // Four frames for two articles: start, two per-article frames, complete.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], frame("progress", 0, 2, "开始重建，共 2 篇文章"));
    EXPECT_EQ(got[3], frame("complete", 2, 2, "成功重建 2 个分块的向量索引"));
    json after = s.stats();
    EXPECT_EQ(after["done_articles"], 2);
    EXPECT_EQ(after["rebuild_articles"], 2);
    EXPECT_EQ(after["index_incomplete"], false);
    EXPECT_EQ(after["completeness_percent"], 100.0);
}

// The provider answers 1536-wide vectors while 1024 is requested, so the probe's mismatch ends the
// stream after the start frame and the existing 1536-wide chunk is kept.
TEST(IndexRebuild, AProbeOfAnotherDimensionKeepsTheOldVectors) {
    Service s;
    s.import("a", "Rivers carry sediment to the sea.");
    auto got = s.rebuild({{"new_dim", 1024}});
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]["type"], "progress");
    EXPECT_EQ(got[1]["type"], "error");
    EXPECT_EQ(got[1]["message"], "重建索引失败：嵌入模型返回 1536 维向量，与目标维度 1024 不一致");
    json stats = s.stats();
    EXPECT_EQ(stats["actual_chunks"], 1);
    EXPECT_EQ(stats["current_vec_dim"], 1536);

    // A 401 on the probe fails before any article is touched, and the message carries the probe's
    // own prefix.
    s.provider.fail_next(FakeProvider::Endpoint::embeddings, FakeProvider::Fault::http_error(401, "bad key"));
    got = s.rebuild(json::object());
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[1]["message"].get<std::string>().starts_with("重建索引失败：probe embedding: ")) << got[1];
    EXPECT_EQ(s.stats()["actual_chunks"], 1) << "a failed probe drops nothing";
}

TEST(IndexRebuild, SkippedArticlesEndWithAnErrorAndTheRestStays) {
    Service s;
    s.import("a", "Rivers carry sediment to the sea.");
    s.import("b", "Bread rises because yeast makes gas.");
    s.import("c", "Glaciers grind valleys into a U shape.");
    // The probe and the first article pass; the second article's embedding is refused.
    s.provider.fail_next(FakeProvider::Endpoint::embeddings, FakeProvider::Fault::none(), 2);
    s.provider.fail_next(FakeProvider::Endpoint::embeddings, FakeProvider::Fault::http_error(429, "slow down"));
    auto got = s.rebuild(json::object());
    // Start, three per-article frames, then an error in place of the complete frame; the message
    // counts one skipped article and quotes the provider's reason.
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[4]["type"], "error");
    const std::string msg = got[4]["message"];
    EXPECT_TRUE(msg.starts_with("重建索引失败：1 篇文章未能重建，首个原因：embed batch: ")) << msg;
    EXPECT_NE(msg.find("slow down"), std::string::npos) << msg;
    json stats = s.stats();
    // Articles a and c are rebuilt but b is left without a vector, so 2 of 3 chunks remain and the
    // index reports incomplete.
    EXPECT_EQ(stats["actual_chunks"], 2);
    EXPECT_EQ(stats["index_incomplete"], true);
}

TEST(IndexRebuild, ASecondRebuildIsRefusedWhileTheFirstRuns) {
    Service s;
    s.import("a", "Rivers carry sediment to the sea.");
    qv::test::ScriptedServer held;
    // The scripted server stalls before sending response headers, so the first rebuild's probe
    // hangs there and that rebuild stays running.
    held.add(qv::test::Reply::stall_before_head());
    json cfg = s.kb.data("POST", "/api/v1/config/llm",
                         {{"provider", "openai"},
                          {"api_key", "sk-test-key-0123456789"},
                          {"model", "chat"},
                          {"embed_base_url", held.url("/v1")},
                          {"embed_model", "embed"},
                          {"embed_dim", 1536}});
    // The configuration pointing at the stalling server is activated so the rebuild's probe goes
    // there.
    s.kb.data("POST", "/api/v1/config/llm/" + cfg["id"].get<std::string>() + "/activate");

    std::string first;
    // The first rebuild runs on its own thread because call_text blocks until the stream ends;
    // `first` is read only after join.
    std::thread t([&] { first = s.kb.call_text("POST", "/api/v1/system/rebuild-indexes", json::object()); });
    // Once the probe has reached the server, stats show the running rebuild with total 1 and its
    // start message.
    ASSERT_TRUE(held.wait_request(0, 10s)) << "the probe reached the provider";
    json during = s.stats();
    EXPECT_EQ(during["rebuilding"], true);
    EXPECT_EQ(during["rebuild_total"], 1);
    EXPECT_EQ(during["rebuild_message"], "开始重建，共 1 篇文章");

    // The concurrent request gets one error frame at 0/0 and leaves the running rebuild's status
    // message unchanged.
    auto second = s.rebuild(json::object());
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0], frame("error", 0, 0, "重建索引失败：已有重建任务正在进行，请稍后再试"));
    EXPECT_EQ(s.stats()["rebuild_message"], "开始重建，共 1 篇文章") << "the first's status is left alone";

    // Releasing the stalled reply lets the first stream end with start plus error, after which
    // rebuilding clears and the old chunk is still there.
    held.release();
    t.join();
    auto ended = frames(first);
    ASSERT_EQ(ended.size(), 2u);
    EXPECT_EQ(ended[1]["type"], "error");
    json after = s.stats();
    EXPECT_EQ(after["rebuilding"], false);
    EXPECT_EQ(after["actual_chunks"], 1);
}

}  // namespace
