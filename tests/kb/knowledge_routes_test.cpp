/*
 * Drives the knowledge-base and LLM configuration routes of a running KbService: bases, article
 * import with duplicate detection, chunks, vector search, deletion, sealed and masked API keys,
 * and the gate closed until a master key is set. Configured posts a configuration whose embeddings
 * come from a FakeProvider, which is the setup the search-distance checks here run against. Tests
 * built on a bare KbService check behaviour with no configuration or no master key. kb.call is
 * used where a reply's code or msg is checked, kb.data where only the payload matters.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "fixtures/kb_service.hpp"
#include "fixtures/fake_provider.hpp"
#include "fixtures/test_paths.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using qv::test::KbService;
using qv::test::FakeProvider;
using qv::test::TempDir;

// The msg that comes with code 425 when identical content is imported again into the same base.
constexpr const char* kDuplicate = "文章已存在（content_hash 重复）";

// A service with the master key set and a configuration whose embeddings come from the fake provider.
struct Configured {
    // Members are destroyed in reverse order, so the service in kb stops before the provider it
    // calls.
    FakeProvider provider;
    KbService kb;
    Configured() {
        kb.set_master_key();
        kb.data("POST", "/api/v1/config/llm",
                {{"provider", "openai"},
                 {"api_key", "sk-test-key-0123456789"},
                 {"model", "chat-model"},
                 {"embed_base_url", provider.base_url()},
                 {"embed_model", "embed-model"},
                 {"embed_dim", 1536}});
    }
    std::string base(const std::string& name) {
        return kb.data("POST", "/api/v1/knowledge-bases", {{"name", name}})["id"].get<std::string>();
    }
    json import(const std::string& kb_id, const std::string& title, const std::string& content) {
        return kb.call("POST", "/api/v1/knowledge-bases/" + kb_id + "/articles",
                       {{"title", title}, {"content", content}, {"content_type", "text"}});
    }
    json search(const std::string& kb_id, const std::string& query, int top_k) {
        return kb.data("POST", "/api/v1/knowledge-bases/" + kb_id + "/search", {{"query", query}, {"top_k", top_k}});
    }
};

// A set, so hit order and several hits from one article do not affect the comparison.
std::set<std::string> article_ids(const json& hits) {
    std::set<std::string> out;
    for (const auto& h : hits) out.insert(h["article_id"].get<std::string>());
    return out;
}

// Each text becomes a single chunk in these tests: three articles give exactly three hits with
// top_k 10.
const std::string kTexts[] = {
    "Rivers carry sediment to the sea and build deltas over centuries.",
    "Bread rises because yeast turns sugar into carbon dioxide.",
    "Glaciers move slowly, grinding valleys into a U shape.",
};

TEST(KnowledgeRoutes, ImportsRefusesDuplicatesAndSearchesOneBase) {
    Configured s;
    const std::string a = s.base("alpha");
    const std::string b = s.base("beta");

    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) {
        json r = s.import(a, "t" + std::to_string(i), kTexts[i]);
        ASSERT_EQ(r["code"], 200) << r.dump();
        // A successful import is embedded synchronously: the reply already says done and carries
        // no feed_id or tags fields.
        EXPECT_EQ(r["data"]["status"], "done");
        EXPECT_EQ(r["data"]["knowledge_base_id"], a);
        EXPECT_FALSE(r["data"].contains("feed_id"));
        EXPECT_FALSE(r["data"].contains("tags"));
        ids.push_back(r["data"]["id"].get<std::string>());
    }
    // The same raw text is a duplicate in its base whatever the title, but not in another base.
    json dup = s.import(a, "another title", kTexts[1]);
    // The duplicate is refused with code 425 and null data, whatever title it is given.
    EXPECT_EQ(dup["code"], 425);
    EXPECT_EQ(dup["msg"], kDuplicate);
    EXPECT_TRUE(dup["data"].is_null());
    json other = s.import(b, "copy", kTexts[1]);
    ASSERT_EQ(other["code"], 200) << other.dump();

    json list = s.kb.data("GET", "/api/v1/knowledge-bases/" + a + "/articles");
    EXPECT_EQ(list["total"], 3);
    EXPECT_EQ(list["list"][0]["id"], ids[2]);  // newest first

    json chunks = s.kb.data("GET", "/api/v1/knowledge-bases/" + a + "/articles/" + ids[1] + "/chunks");
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0]["content"], kTexts[1]);
    EXPECT_EQ(chunks[0]["chunk_index"], 0);

    // The query equals one chunk's text, so that chunk is at distance 0 and comes first.
    json hits = s.search(a, kTexts[1], 10);
    // Three hits for top_k 10 because each article has one chunk, and distances come back
    // non-decreasing.
    ASSERT_EQ(hits.size(), 3u);
    EXPECT_EQ(hits[0]["chunk_id"], chunks[0]["id"]);
    EXPECT_NEAR(hits[0]["distance"].get<double>(), 0.0, 1e-5);
    EXPECT_LE(hits[0]["distance"].get<double>(), hits[1]["distance"].get<double>());
    EXPECT_LE(hits[1]["distance"].get<double>(), hits[2]["distance"].get<double>());
    EXPECT_EQ(article_ids(hits), (std::set<std::string>{ids[0], ids[1], ids[2]}));
    EXPECT_EQ(s.search(a, kTexts[1], 1).size(), 1u);

    // Alpha's chunks are nearer to this query than beta's, yet beta's search still fills its places.
    json in_b = s.search(b, kTexts[0], 1);
    // The one place goes to beta's copy although alpha's identical chunk is at distance 0.
    ASSERT_EQ(in_b.size(), 1u);
    EXPECT_EQ(in_b[0]["article_id"], other["data"]["id"]);

    // Threshold keeps only the exact match.
    json near = s.kb.data("POST", "/api/v1/knowledge-bases/" + a + "/search",
                          {{"query", kTexts[2]}, {"top_k", 10}, {"threshold", 1e-4}});
    // With threshold 1e-4 the two chunks of other texts are dropped, leaving only the exact match
    // for kTexts[2].
    ASSERT_EQ(near.size(), 1u);
    EXPECT_EQ(near[0]["article_id"], ids[2]);

    // A blank query, a non-string query and a missing query are all refused with 400.
    for (const json& bad : {json{{"query", "   "}}, json{{"query", 5}}, json::object()}) {
        json r = s.kb.call("POST", "/api/v1/knowledge-bases/" + a + "/search", bad);
        EXPECT_EQ(r["code"], 400) << bad.dump();
    }
}

TEST(KnowledgeRoutes, DeletingAnArticleRemovesItsChunksAndVectors) {
    Configured s;
    const std::string a = s.base("alpha");
    std::vector<std::string> ids;
    for (const auto& t : kTexts) ids.push_back(s.import(a, "", t)["data"]["id"].get<std::string>());

    // Deletion replies with null data; afterwards the article, its status and a repeated delete
    // all answer 404.
    EXPECT_TRUE(s.kb.data("DELETE", "/api/v1/knowledge-bases/" + a + "/articles/" + ids[1]).is_null());
    EXPECT_EQ(s.kb.call("GET", "/api/v1/knowledge-bases/" + a + "/articles/" + ids[1])["code"], 404);
    EXPECT_EQ(s.kb.call("GET", "/api/v1/knowledge-bases/" + a + "/articles/" + ids[1] + "/status")["code"], 404);
    // Chunks of a deleted article answer with null data, not with a 404.
    EXPECT_TRUE(s.kb.data("GET", "/api/v1/knowledge-bases/" + a + "/articles/" + ids[1] + "/chunks").is_null());
    EXPECT_EQ(s.kb.call("DELETE", "/api/v1/knowledge-bases/" + a + "/articles/" + ids[1])["code"], 404);

    json hits = s.search(a, kTexts[1], 10);
    EXPECT_EQ(article_ids(hits), (std::set<std::string>{ids[0], ids[2]}));
    // The content is free again.
    EXPECT_EQ(s.import(a, "", kTexts[1])["code"], 200);
}

TEST(KnowledgeRoutes, DeletingABaseRemovesAllItsContent) {
    Configured s;
    const std::string a = s.base("alpha");
    const std::string b = s.base("beta");
    std::vector<std::string> ids;
    for (const auto& t : kTexts) ids.push_back(s.import(a, "", t)["data"]["id"].get<std::string>());
    ASSERT_EQ(s.import(b, "", kTexts[0])["code"], 200);

    EXPECT_TRUE(s.kb.data("DELETE", "/api/v1/knowledge-bases/" + a).is_null());
    EXPECT_EQ(s.kb.call("GET", "/api/v1/knowledge-bases/" + a)["code"], 404);
    EXPECT_EQ(s.kb.call("DELETE", "/api/v1/knowledge-bases/" + a)["code"], 404);
    for (const auto& id : ids) EXPECT_EQ(s.kb.call("GET", "/api/v1/knowledge-bases/x/articles/" + id)["code"], 404);
    // Searching the deleted base answers with an empty list rather than an error, and beta's own
    // copy of kTexts[0] is untouched.
    EXPECT_TRUE(s.search(a, kTexts[0], 10).empty());
    EXPECT_EQ(s.search(b, kTexts[0], 10).size(), 1u);

    json bases = s.kb.data("GET", "/api/v1/knowledge-bases");
    EXPECT_EQ(bases["total"], 1);
    EXPECT_EQ(bases["list"][0]["id"], b);
}

TEST(KnowledgeRoutes, ProviderFailureMarksTheArticleFailedAndAllowsAReimport) {
    Configured s;
    const std::string a = s.base("alpha");
    // The provider's 400 turns into a 500 whose msg starts with "embed: ", and the article is
    // still stored, marked failed.
    s.provider.fail_next(FakeProvider::Endpoint::embeddings, FakeProvider::Fault::http_error(400, "bad input"));
    json r = s.import(a, "", kTexts[0]);
    EXPECT_EQ(r["code"], 500);
    EXPECT_TRUE(r["msg"].get<std::string>().starts_with("embed: ")) << r.dump();

    json list = s.kb.data("GET", "/api/v1/knowledge-bases/" + a + "/articles");
    ASSERT_EQ(list["total"], 1);
    EXPECT_EQ(list["list"][0]["status"], "failed");
    const std::string failed_id = list["list"][0]["id"].get<std::string>();
    EXPECT_EQ(s.kb.data("GET", "/api/v1/knowledge-bases/" + a + "/articles/" + failed_id + "/status")["status"],
              "failed");

    // The provider answers again; the same content is taken in place of the failed article.
    json again = s.import(a, "", kTexts[0]);
    ASSERT_EQ(again["code"], 200) << again.dump();
    list = s.kb.data("GET", "/api/v1/knowledge-bases/" + a + "/articles");
    ASSERT_EQ(list["total"], 1);
    EXPECT_EQ(list["list"][0]["status"], "done");
    EXPECT_NE(list["list"][0]["id"], failed_id);
    EXPECT_EQ(s.search(a, kTexts[0], 5).size(), 1u);
}

TEST(KnowledgeRoutes, WithoutAConfigurationImportsStoreZeroVectorsAndSearchAsksForOne) {
    KbService kb;
    // Bases are open before the master key; articles and search wait for it.
    const std::string a = kb.data("POST", "/api/v1/knowledge-bases", {{"name", "alpha"}})["id"].get<std::string>();
    // Article listing answers 425 before the master key even though base creation already worked.
    EXPECT_EQ(kb.call("GET", "/api/v1/knowledge-bases/" + a + "/articles")["code"], 425);
    kb.set_master_key();
    // Without content_type the import defaults to "text"; with no configuration it still completes
    // as done.
    json r = kb.call("POST", "/api/v1/knowledge-bases/" + a + "/articles", {{"content", kTexts[0]}});
    ASSERT_EQ(r["code"], 200) << r.dump();
    EXPECT_EQ(r["data"]["status"], "done");
    EXPECT_EQ(r["data"]["content_type"], "text");
    json s = kb.call("POST", "/api/v1/knowledge-bases/" + a + "/search", {{"query", "rivers"}});
    // Search needs a configuration and says so with 425 and a pointer to the configuration route.
    EXPECT_EQ(s["code"], 425);
    EXPECT_EQ(s["msg"], "未配置 LLM；请先 POST /api/v1/config/llm");
}

TEST(KnowledgeRoutes, BaseRequestsAreCheckedAndUpdatesMoveTheBaseFirst) {
    KbService kb;
    // An empty object, an empty name and a non-string name are each refused with 400.
    for (const json& bad : {json::object(), json{{"name", ""}}, json{{"name", 3}}}) {
        EXPECT_EQ(kb.call("POST", "/api/v1/knowledge-bases", bad)["code"], 400) << bad.dump();
    }
    // A key spelled NAME is accepted as the name.
    const std::string first = kb.data("POST", "/api/v1/knowledge-bases", {{"NAME", "one"}})["id"].get<std::string>();
    kb.data("POST", "/api/v1/knowledge-bases", {{"name", "two"}, {"description", "d"}});
    json up = kb.data("PUT", "/api/v1/knowledge-bases/" + first, {{"name", "renamed"}});
    EXPECT_EQ(up["name"], "renamed");
    // The PUT sent only a name, and the description reads back as empty.
    EXPECT_EQ(up["description"], "");
    // After the rename, the renamed base is the one on the first page of size 1.
    json list = kb.data("GET", "/api/v1/knowledge-bases?size=1&current=1");
    EXPECT_EQ(list["total"], 2);
    ASSERT_EQ(list["list"].size(), 1u);
    EXPECT_EQ(list["list"][0]["id"], first);
    // A page beyond the last (page 3 of size 5 with 2 bases) gives a null list.
    EXPECT_TRUE(kb.data("GET", "/api/v1/knowledge-bases?size=5&current=3")["list"].is_null());
    EXPECT_EQ(kb.call("PUT", "/api/v1/knowledge-bases/kb_missing", {{"name", "x"}})["code"], 404);
}

TEST(KnowledgeRoutes, ConfigurationsAreStoredSealedAndRepliedMasked) {
    KbService kb;
    kb.set_master_key();
    // With no configuration stored, latest answers 404.
    EXPECT_EQ(kb.call("GET", "/api/v1/config/llm/latest")["code"], 404);
    const std::string key = "sk-abcdefghijkl";
    json first = kb.data("POST", "/api/v1/config/llm",
                         {{"provider", "openai"}, {"api_key", key}, {"model", "m"}, {"embed_model", "e"}});
    // The mask keeps the first four and last four characters: "sk-abcdefghijkl" becomes "sk-a" +
    // "****" + "ijkl". With no separate embedding key given, the embedding key masks the same way.
    EXPECT_EQ(first["api_key_masked"], "sk-a****ijkl");
    EXPECT_EQ(first["embed_api_key_masked"], "sk-a****ijkl");
    // Unspecified embed_dim and max_context take the defaults 1536 and 8192, and a newly posted
    // configuration is active.
    EXPECT_EQ(first["embed_dim"], 1536);
    EXPECT_EQ(first["max_context"], 8192);
    EXPECT_EQ(first["active"], true);
    EXPECT_EQ(first.dump().find(key), std::string::npos);
    json second = kb.data("POST", "/api/v1/config/llm", {{"provider", "mock"}, {"model", "m"}, {"embed_model", "e"}});
    // A mock configuration without a key masks to "****".
    EXPECT_EQ(second["api_key_masked"], "****");

    json all = kb.data("GET", "/api/v1/config/llm");
    ASSERT_EQ(all.size(), 2u);
    // The list is newest first, and posting the second configuration left the first inactive.
    EXPECT_EQ(all[0]["id"], second["id"]);
    EXPECT_EQ(all[1]["active"], false);
    EXPECT_EQ(all.dump().find(key), std::string::npos);

    EXPECT_EQ(kb.call("POST", "/api/v1/config/llm/llm_missing/activate")["code"], 404);
    EXPECT_EQ(kb.data("GET", "/api/v1/config/llm/latest")["id"], second["id"]);
    json act = kb.data("POST", "/api/v1/config/llm/" + first["id"].get<std::string>() + "/activate");
    EXPECT_EQ(act["active"], true);
    EXPECT_EQ(act["api_key_masked"], "sk-a****ijkl");  // read back through the sealed columns
    // Deleting the active configuration leaves the remaining one as latest but does not activate
    // it.
    EXPECT_TRUE(kb.data("DELETE", "/api/v1/config/llm/" + first["id"].get<std::string>()).is_null());
    json latest = kb.data("GET", "/api/v1/config/llm/latest");
    EXPECT_EQ(latest["id"], second["id"]);
    EXPECT_EQ(latest["active"], false);

    // A missing model is refused with 400 before the missing api_key is checked, whose refusal
    // comes back as 500 with its own msg.
    json refused = kb.call("POST", "/api/v1/config/llm", {{"provider", "openai"}, {"model", "m"}});
    EXPECT_EQ(refused["code"], 500);
    EXPECT_EQ(refused["msg"], "api_key is required");
    EXPECT_EQ(kb.call("POST", "/api/v1/config/llm", {{"provider", "openai"}})["code"], 400);
    // The plain key must never appear in the service's standard error output either.
    EXPECT_EQ(kb.stderr_text().find(key), std::string::npos);
}

// Writes seal keys and reads open them; neither may crash the service or mix up the keys.
TEST(KnowledgeRoutes, ConcurrentConfigurationWritesAndReads) {
    KbService kb;
    kb.set_master_key();
    constexpr int kWriters = 32;
    constexpr int kReaders = 16;
    std::vector<json> created(kWriters);
    std::vector<std::string> read_failures(kReaders);
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        // Each writer's key is "<n>-writer-key-<n>" with n from 1000 to 1031, so its mask is
        // n****n, e.g. "1000****1000", and differs for every writer. Exceptions are stored as a
        // code -1 reply so no thread throws.
        threads.emplace_back([&, w] {
            try {
                created[w] = kb.call("POST", "/api/v1/config/llm",
                                     {{"provider", "openai"},
                                      {"api_key", std::to_string(1000 + w) + "-writer-key-" + std::to_string(1000 + w)},
                                      {"model", "m"},
                                      {"embed_model", "e"}});
            } catch (const std::exception& e) {
                created[w] = {{"code", -1}, {"msg", e.what()}};
            }
        });
    }
    for (int r = 0; r < kReaders; ++r) {
        // Each reader lists configurations three times while writers run; any non-200 reply or
        // exception is kept as that reader's failure text.
        threads.emplace_back([&, r] {
            for (int i = 0; i < 3; ++i) {
                try {
                    json all = kb.call("GET", "/api/v1/config/llm");
                    if (all["code"] != 200) read_failures[r] = all.dump();
                } catch (const std::exception& e) {
                    read_failures[r] = e.what();
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    std::set<std::string> masks;
    for (int w = 0; w < kWriters; ++w) {
        ASSERT_EQ(created[w]["code"], 200) << "writer " << w << ": " << created[w].dump() << "\n" << kb.stderr_text();
        masks.insert(created[w]["data"]["api_key_masked"].get<std::string>());
    }
    // 32 distinct masks show no two concurrent writes sealed or returned the same key.
    EXPECT_EQ(masks.size(), static_cast<std::size_t>(kWriters));
    for (int r = 0; r < kReaders; ++r) EXPECT_EQ(read_failures[r], "") << "reader " << r;

    json all = kb.data("GET", "/api/v1/config/llm");
    ASSERT_EQ(all.size(), static_cast<std::size_t>(kWriters));
    int active = 0;
    std::set<std::string> listed;
    for (const auto& c : all) {
        active += c["active"].get<bool>() ? 1 : 0;
        listed.insert(c["api_key_masked"].get<std::string>());
    }
    // After all writes exactly one configuration is active, and the listed masks match those the
    // writers received.
    EXPECT_EQ(active, 1);
    EXPECT_EQ(listed, masks);
}

TEST(KnowledgeRoutes, GatedUntilTheMasterKeyAndBlankMeansUnicodeWhiteSpace) {
    KbService kb;
    const std::string ideographic = "\u3000\u3000";  // U+3000 only
    const std::string a = kb.data("POST", "/api/v1/knowledge-bases", {{"name", "a"}})["id"].get<std::string>();
    struct Route {
        const char* method;
        std::string path;
    };
    const Route gated[] = {
        {"POST", "/api/v1/config/llm"},          {"GET", "/api/v1/config/llm"},
        {"GET", "/api/v1/config/llm/latest"},    {"GET", "/api/v1/config/llm/llm_x"},
        {"POST", "/api/v1/config/llm/llm_x/activate"}, {"DELETE", "/api/v1/config/llm/llm_x"},
    };
    for (const auto& r : gated) {
        // POST routes get an empty object body and the rest none, so each 425 comes from the gate
        // and not from body parsing.
        json reply = kb.call(r.method, r.path, r.method == std::string("POST") ? json::object() : json(nullptr));
        EXPECT_EQ(reply["code"], 425) << r.method << " " << r.path;
        EXPECT_EQ(reply["msg"], "master key not set; call POST /api/v1/config/master-key first");
    }
    // A key of only ideographic spaces counts as blank and is refused with 400.
    EXPECT_EQ(kb.call("POST", "/api/v1/config/master-key", {{"key", ideographic}})["code"], 400);
    kb.set_master_key();
    kb.data("POST", "/api/v1/config/llm", {{"provider", "mock"}, {"model", "m"}, {"embed_model", "e"}});
    // Content made of ideographic spaces plus a newline and a space is blank too, as is an
    // ideographic-space query.
    EXPECT_EQ(kb.call("POST", "/api/v1/knowledge-bases/" + a + "/articles", {{"content", ideographic + "\n "}})["code"],
              400);
    EXPECT_EQ(kb.call("POST", "/api/v1/knowledge-bases/" + a + "/search", {{"query", ideographic}})["code"], 400);
    // A top_k beyond 32 bits is clamped, not refused.
    EXPECT_EQ(kb.call("POST", "/api/v1/knowledge-bases/" + a + "/search",
                      {{"query", "x"}, {"top_k", 5'000'000'000LL}})["code"],
              200);
}

}  // namespace
