// The size of the vectors as the model gives them is the one the index holds and every reader
// compares with, whatever size a configuration declared for it.
#include <gtest/gtest.h>

#include <SQLiteCpp/Statement.h>

#include <nlohmann/json.hpp>

#include <future>

#include "running_kb.hpp"

namespace {

using nlohmann::json;
using qv::test::FakeProvider;
using qv::test::RunningKb;
using qv::test::embedding_config;
using namespace std::chrono_literals;

// Opens a second pool on the running service's file and returns the CREATE text SQLite stored for
// vec_chunks, or an empty string if there is none; comparing the text before and after a call
// shows whether the table was recreated.
std::string table_sql(RunningKb& s) {
    auto pool = qv::kb::db::open(s.database());
    if (!pool) throw std::runtime_error(pool.error().text());
    auto conn = (*pool)->acquire();
    SQLite::Statement q(*conn, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'vec_chunks'");
    std::string sql = q.executeStep() ? q.getColumn(0).getString() : "";
    return sql;
}

// Parses the JSON of the last "data: " frame, up to the blank line that ends it; the 6 skips the
// prefix. With no frame it returns an empty string, and with no closing blank line the length
// wraps and substr takes the rest.
std::string last_frame_type(const std::string& body) {
    const auto at = body.rfind("data: ");
    if (at == std::string::npos) return "";
    return json::parse(body.substr(at + 6, body.find("\n\n", at) - at - 6))["type"];
}

TEST(VectorSize, AModelOfAnotherSizeThanDeclaredImportsSearchesAndGenerates) {
    FakeProvider provider;
    provider.set_dim(1024);
    RunningKb s;
    // Declared 768, neither the fresh index's 1536 nor the model's 1024.
    s.kb.data("POST", "/api/v1/config/llm", embedding_config(provider, 768));
    json fresh = s.kb.data("GET", "/api/v1/system/index-stats");
    // With nothing imported, needs_rebuild stays false whatever size was declared.
    EXPECT_EQ(fresh["needs_rebuild"], false) << "nothing imported, nothing to rebuild: " << fresh.dump();

    // A search of the empty index finds nothing and leaves its table as it was.
    const std::string before = table_sql(s);
    json empty = s.kb.call("POST", "/api/v1/knowledge-bases/" + s.base + "/search", {{"query", "sediment"}});
    ASSERT_EQ(empty["code"], 200) << empty.dump();
    EXPECT_EQ(empty["data"], json::array());
    // The same CREATE text means the search neither recreated nor resized the table.
    EXPECT_EQ(table_sql(s), before);

    json pasted = s.kb.call("POST", s.articles(),
                            {{"title", "河流"}, {"content", "Rivers carry sediment to the sea."}, {"content_type", "text"}});
    ASSERT_EQ(pasted["code"], 200) << pasted.dump();
    EXPECT_EQ(pasted["data"]["status"], "done");
    json stats = s.kb.data("GET", "/api/v1/system/index-stats");
    // After the first import, both the index and the stored config report the model's 1024, not
    // the declared 768.
    EXPECT_EQ(stats["current_vec_dim"], 1024);
    EXPECT_EQ(stats["current_config_dim"], 1024) << "the declared size follows the model's";
    EXPECT_EQ(stats["needs_rebuild"], false) << stats.dump();
    EXPECT_EQ(s.kb.data("GET", "/api/v1/config/llm/latest")["embed_dim"], 1024);

    json hits = s.kb.call("POST", "/api/v1/knowledge-bases/" + s.base + "/search", {{"query", "sediment"}});
    ASSERT_EQ(hits["code"], 200) << hits.dump();
    ASSERT_EQ(hits["data"].size(), 1u);
    EXPECT_EQ(hits["data"][0]["title"], "河流");
    json title = s.kb.call("POST", "/api/v1/generate/title", {{"content", "Rivers carry sediment."}});
    EXPECT_EQ(title["code"], 200) << title.dump();
    json assisted = s.kb.call("POST", "/api/v1/generate/assist",
                              {{"task", "expand"}, {"knowledge_base_id", s.base}, {"query", "sediment"}, {"content", "河流"}});
    ASSERT_EQ(assisted["code"], 200) << assisted.dump();
    // The assist call finds the one imported article as material.
    EXPECT_EQ(assisted["data"]["used_materials"].size(), 1u) << assisted.dump();

    // A second configuration of the same model declares 1536 again: the index's vectors still fit it.
    s.kb.data("POST", "/api/v1/config/llm", embedding_config(provider, 1536));
    // Search still works, because the sizes compared are the model's output and the index's, both
    // 1024.
    hits = s.kb.call("POST", "/api/v1/knowledge-bases/" + s.base + "/search", {{"query", "sediment"}});
    ASSERT_EQ(hits["code"], 200) << hits.dump();
    EXPECT_EQ(hits["data"].size(), 1u);
    EXPECT_EQ(s.kb.call("POST", "/api/v1/generate/title", {{"content", "x"}})["code"], 200);
    const std::string rebuilt = s.kb.call_text("POST", "/api/v1/system/rebuild-indexes", json::object());
    // The rebuild streams frames and its last one must be complete; afterwards the single chunk
    // still has 1024 values.
    EXPECT_EQ(last_frame_type(rebuilt), "complete") << rebuilt;
    stats = s.kb.data("GET", "/api/v1/system/index-stats");
    EXPECT_EQ(stats["current_vec_dim"], 1024);
    EXPECT_EQ(stats["current_config_dim"], 1024);
    EXPECT_EQ(stats["actual_chunks"], 1);
    EXPECT_EQ(stats["needs_rebuild"], false) << stats.dump();
}

TEST(VectorSize, TheMismatchNoticeNeedsVectorsOfAnotherSizeThanTheModels) {
    FakeProvider small;
    small.set_dim(1024);
    RunningKb s;
    // The wizard saves the size its test measured; the fresh index, still empty, has 1536.
    s.kb.data("POST", "/api/v1/config/llm", embedding_config(small, 1024));
    json fresh = s.kb.data("GET", "/api/v1/system/index-stats");
    // Until something is imported, the table keeps 1536, which differs from the configured 1024
    // without calling for a rebuild.
    EXPECT_EQ(fresh["current_vec_dim"], 1536);
    EXPECT_EQ(fresh["needs_rebuild"], false) << fresh.dump();

    ASSERT_EQ(s.kb.call("POST", s.articles(), {{"content", "Owls hunt at night."}, {"content_type", "text"}})["code"], 200);
    // The first import into the empty index is taken at 1024 with no notice.
    EXPECT_EQ(s.kb.data("GET", "/api/v1/system/index-stats")["needs_rebuild"], false);

    // A model of another size, correctly declared, while the index holds 1024-value vectors.
    FakeProvider large;
    // large is never given set_dim; after the rebuild the index holds 1536 values, the size its
    // vectors come in.
    s.kb.data("POST", "/api/v1/config/llm", embedding_config(large, 1536));
    json stats = s.kb.data("GET", "/api/v1/system/index-stats");
    EXPECT_EQ(stats["current_config_dim"], 1536);
    EXPECT_EQ(stats["index_incomplete"], false);
    // With the index complete and holding vectors of another size than the model's, needs_rebuild
    // becomes true.
    EXPECT_EQ(stats["needs_rebuild"], true) << stats.dump();
    json refused = s.kb.call("POST", "/api/v1/knowledge-bases/" + s.base + "/search", {{"query", "owls"}});
    EXPECT_EQ(refused["code"], 500);
    // The search reports the repository's size error under the prefix "ensure vec dim", as a 500.
    EXPECT_EQ(refused["msg"], "ensure vec dim: 当前知识库向量维度不一致，请重建索引（当前索引 1024 维，当前模型 1536 维）");

    const std::string rebuilt = s.kb.call_text("POST", "/api/v1/system/rebuild-indexes", json::object());
    EXPECT_EQ(last_frame_type(rebuilt), "complete") << rebuilt;
    stats = s.kb.data("GET", "/api/v1/system/index-stats");
    EXPECT_EQ(stats["current_vec_dim"], 1536);
    EXPECT_EQ(stats["needs_rebuild"], false) << stats.dump();
}

// A model change, then a rebuild, while an import still embeds with the model before: the table
// keeps the size of the last configuration's model, and both the import and the rebuild end whole.
TEST(VectorSize, ARebuildAndAnImportOfThePreviousModelAgreeOnTheSize) {
    FakeProvider before;
    before.set_dim(1024);
    FakeProvider after;
    after.set_dim(768);
    RunningKb s;
    s.kb.data("POST", "/api/v1/config/llm", embedding_config(before, 1024));
    ASSERT_EQ(s.kb.call("POST", s.articles(),
                        {{"content", "Owls hunt at night."}, {"content_type", "text"}})["code"],
              200);

    // hold makes before's next embeddings request wait until release_held, keeping the second
    // import stuck mid-embedding.
    before.fail_next(FakeProvider::Endpoint::embeddings, FakeProvider::Fault::hold());
    const std::size_t asked = before.request_count();
    auto late = std::async(std::launch::async, [&] {
        return s.kb.call("POST", s.articles(),
                         {{"content", "Rivers carry sediment to the sea."}, {"content_type", "text"}});
    });
    // One request past the count means the held embedding call has arrived.
    ASSERT_TRUE(before.wait_requests(asked + 1, 10s)) << "the import's embedding reached the earlier model";

    json cfg = s.kb.data("POST", "/api/v1/config/llm", embedding_config(after, 768));
    s.kb.data("POST", "/api/v1/config/llm/" + cfg["id"].get<std::string>() + "/activate");
    // The rebuild's probe passes; its first article's embedding waits, the table just made anew.
    after.fail_next(FakeProvider::Endpoint::embeddings, FakeProvider::Fault::none());
    // Two faults are queued: the rebuild's probe goes through and its next embedding is held,
    // hence the wait for two more requests below.
    after.fail_next(FakeProvider::Endpoint::embeddings, FakeProvider::Fault::hold());
    const std::size_t probed = after.request_count();
    auto rebuild = std::async(std::launch::async, [&] {
        return s.kb.call_text("POST", "/api/v1/system/rebuild-indexes", json::object());
    });
    ASSERT_TRUE(after.wait_requests(probed + 2, 10s)) << "the rebuild reached its first article";

    // The import is released while the rebuild is still held, and it must still end done; the
    // rebuild, released after it, has to leave every chunk at the new size.
    before.release_held();
    json imported = late.get();
    ASSERT_EQ(imported["code"], 200) << imported.dump();
    EXPECT_EQ(imported["data"]["status"], "done");
    after.release_held();
    const std::string rebuilt = rebuild.get();
    EXPECT_EQ(last_frame_type(rebuilt), "complete") << rebuilt;

    json stats = s.kb.data("GET", "/api/v1/system/index-stats");
    EXPECT_EQ(stats["current_vec_dim"], 768) << stats.dump();
    EXPECT_EQ(stats["current_config_dim"], 768);
    // Both articles end with 768-value chunks, so the search below finds both.
    EXPECT_EQ(stats["actual_chunks"], 2);
    EXPECT_EQ(stats["needs_rebuild"], false);
    json hits = s.kb.call("POST", "/api/v1/knowledge-bases/" + s.base + "/search", {{"query", "sediment"}});
    ASSERT_EQ(hits["code"], 200) << hits.dump();
    EXPECT_EQ(hits["data"].size(), 2u);
}

}  // namespace
