/*
 * Runs the knowledge store against a real SQLite database in a temporary directory. It covers
 * knowledge bases and articles, chunking and embedding on import, vector search and hydration,
 * startup repair of interrupted imports, and the LLM configuration repository with its encrypted
 * keys. The Store fixture opens one pool and hands it to the vector, base and article
 * repositories, so rows written through any of them, or through raw SQL via exec, are seen by all.
 * Many tests make the database refuse one step with a trigger that raises ABORT, then check the
 * reported error text and that the enclosing transaction left nothing behind. Configuration tests
 * set a process-wide master key with cryptic::init_master_key and clear it with cryptic::purge at
 * the end.
 */
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "cryptic/crypto.hpp"
#include "db/pool.hpp"
#include "embedding/mock_client.hpp"
#include "knowledge/llm_config.hpp"
#include "fixtures/test_paths.hpp"
#include "knowledge/search.hpp"
#include "knowledge/startup_repairs.hpp"
#include "knowledge/store.hpp"
#include "util/time_text.hpp"
#include "vec/repo.hpp"

namespace {

using namespace qv::kb;
using qv::test::TempDir;

// Vectors of 1536 with one non-zero entry picked by the text's length, counting its calls.
class CountingEmbedder final : public knowledge::Embedder {
public:
    // Counts embed_batch invocations, not texts. It is atomic because the simultaneous-import test
    // calls it from six threads at once.
    std::atomic<int> calls{0};
    Result<std::vector<std::vector<float>>> embed_batch(const std::vector<std::string>& texts,
                                                        const RequestContext&) override {
        ++calls;
        std::vector<std::vector<float>> out;
        for (const auto& t : texts) {
            std::vector<float> v(vec::Repo::kDefaultDim, 0.0f);
            // The entry is the byte length modulo 1536: "Short text." (11 bytes) sets entry 11,
            // and a 1537-byte text wraps to entry 1. Texts of equal length get identical vectors,
            // so distances say nothing about content.
            v[t.size() % v.size()] = 1.0f;
            out.push_back(std::move(v));
        }
        return out;
    }
};

// The directory is declared first so it is constructed before the pool that needs its path and
// destroyed after every member that holds the database open.
struct Store {
    TempDir dir;
    std::shared_ptr<db::Pool> pool;
    std::shared_ptr<vec::Repo> vectors;
    std::shared_ptr<CountingEmbedder> embedder = std::make_shared<CountingEmbedder>();
    std::unique_ptr<knowledge::Repo> bases;
    std::unique_ptr<knowledge::ArticleRepo> articles;

    Store() {
        // A constructor cannot return a Result, so a failed open becomes an exception that fails
        // the test that built the Store.
        auto p = db::open(dir.path() / "kb.db");
        if (!p) throw std::runtime_error(p.error().text());
        pool = *p;
        vectors = std::make_shared<vec::Repo>(pool);
        bases = std::make_unique<knowledge::Repo>(pool);
        // Each Store gets its own RunningImports, shared only with this ArticleRepo. Tests that
        // need another repository to see running imports build both with one instance.
        articles = std::make_unique<knowledge::ArticleRepo>(pool, embedder, vectors,
                                                            std::make_shared<knowledge::RunningImports>());
    }
    // Steps once and reads column 0 as a 64-bit integer. It is meant for single-row aggregates
    // such as COUNT(*) or MAX.
    long long count(const std::string& sql) {
        auto c = pool->acquire();
        SQLite::Statement q(*c, sql);
        q.executeStep();
        return q.getColumn(0).getInt64();
    }
    void exec(const std::string& sql) {
        auto c = pool->acquire();
        c->exec(sql);
    }
    knowledge::Article add(const std::string& kb, const std::string& content) {
        knowledge::ImportRequest r;
        r.knowledge_base_id = kb;
        r.content = content;
        r.content_type = "text";
        // Fixed split settings keep chunk counts stable across runs; with them kLong yields more
        // than two chunks, as the first test asserts.
        r.split = {60, 10};
        auto out = articles->import(r);
        // Throws instead of returning the error so callers get a plain Article and can chain on
        // its id.
        if (out.error) throw std::runtime_error(out.error->text());
        return *out.article;
    }
};

// Four sentences, long enough to split into several chunks under the 60/10 and 40/0 splits used
// here; it is also the shared text in the duplicate-content tests.
const std::string kLong =
    "The first sentence is here. The second sentence follows it. A third one makes the text longer. "
    "And a fourth closes the paragraph.";

TEST(KnowledgeStore, DeletingABaseTakesFeedsArticlesChunksAndVectorsTogether) {
    Store s;
    auto a = s.bases->create("a", "");
    auto b = s.bases->create("b", "");
    ASSERT_TRUE(a && b);
    s.add(a->id, kLong);
    s.add(a->id, "Short text.");
    s.add(b->id, kLong);
    // The feed row is inserted by hand; its disappearance with the base shows that base removal
    // reaches feeds.
    s.exec("INSERT INTO feeds(id, knowledge_base_id, url) VALUES ('feed_1', '" + a->id + "', 'https://x.test/rss')");
    // Each chunk has exactly one vector, so the chunk count of base a's two articles is the
    // expected drop in vec_chunks after a is removed.
    const long long chunks_a = s.count("SELECT COUNT(*) FROM article_chunks c JOIN articles a ON a.id = c.article_id "
                                       "WHERE a.knowledge_base_id = '" + a->id + "'");
    ASSERT_GT(chunks_a, 2);
    const long long vectors_before = s.count("SELECT COUNT(*) FROM vec_chunks");

    // A refusal at the last statement leaves everything as it was.
    s.exec("CREATE TRIGGER refuse BEFORE DELETE ON knowledge_bases BEGIN SELECT RAISE(ABORT, 'refused'); END");
    // The trigger fires only on the final delete from knowledge_bases. Because vectors, feeds and
    // articles are all still intact afterwards, the earlier deletes must share one transaction
    // with it.
    auto refused = s.bases->remove(a->id);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().text().starts_with("delete kb: ")) << refused.error().text();
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM vec_chunks"), vectors_before);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM feeds"), 1);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM articles"), 3);

    s.exec("DROP TRIGGER refuse");
    ASSERT_TRUE(s.bases->remove(a->id));
    // Only base a's chunks lose their vectors; base b keeps its one kLong article, so one article
    // remains.
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM vec_chunks"), vectors_before - chunks_a);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM feeds"), 0);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM articles"), 1);
    // Removing an id that is already gone reports kKnowledgeBaseNotFound instead of succeeding
    // silently.
    EXPECT_TRUE(s.bases->remove(a->id).error().is(knowledge::kKnowledgeBaseNotFound));
    EXPECT_TRUE(s.bases->get(b->id));
}

TEST(KnowledgeStore, BlankTextIsStoredWithoutChunksOrEmbedding) {
    Store s;
    auto a = s.bases->create("a", "");
    // Whitespace-only content trims to empty: the article is stored as done under the title
    // "untitled", and the embedder is never called because no chunk exists to embed.
    auto art = s.add(a->id, "   ");
    EXPECT_EQ(art.title, "untitled");
    EXPECT_EQ(art.content, "");
    EXPECT_EQ(art.status, "done");
    EXPECT_EQ(s.embedder->calls.load(), 0);
    auto rows = s.articles->chunks(art.id);
    ASSERT_TRUE(rows);
    EXPECT_TRUE(rows->empty());
}

TEST(KnowledgeStore, FeedFieldsAndNormalisedTagsRoundTrip) {
    Store s;
    auto a = s.bases->create("a", "");
    knowledge::ImportRequest r;
    r.knowledge_base_id = a->id;
    r.content = "Feed item body.";
    r.feed_id = "feed_9";
    r.source_url = "https://x.test/item";
    r.source_guid = "guid-1";
    r.published_at = "2026-01-02T03:04:05Z";
    // Expected normalisation: each tag is trimmed, empties are dropped, and repeats are dropped
    // keeping the first, case-sensitively. " a","a","","b ","A" therefore becomes "a","b","A".
    r.tags = {" a", "a", "", "b ", "A"};
    auto out = s.articles->import(r);
    ASSERT_FALSE(out.error) << out.error->text();
    auto got = s.articles->get(out.article->id);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->tags, (std::vector<std::string>{"a", "b", "A"}));
    // Feed fields must survive JSON serialisation of the stored article, not only the struct.
    auto j = nlohmann::json::parse(qv::json::write(*got));
    EXPECT_EQ(j["feed_id"], "feed_9");
    EXPECT_EQ(j["source_guid"], "guid-1");
    EXPECT_EQ(j["published_at"], "2026-01-02T03:04:05Z");

    // Zero query vector, top 5, threshold 0. A threshold of 0 applies no distance cut-off; the
    // widening test below still gets a hit at distance 10 with it.
    auto hits = knowledge::search_in_base(*s.pool, a->id, std::vector<float>(1536, 0.0f), 5, 0);
    ASSERT_TRUE(hits);
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_EQ((*hits)[0].tags, (std::vector<std::string>{"a", "b", "A"}));
    EXPECT_EQ((*hits)[0].source_url, "https://x.test/item");
}

TEST(KnowledgeStore, ListPagesNewestFirst) {
    Store s;
    auto a = s.bases->create("a", "");
    std::vector<std::string> ids;
    // ids holds creation order, so ids[11] is the newest article.
    for (int i = 0; i < 12; ++i) ids.push_back(s.add(a->id, "Text number " + std::to_string(i) + ".").id);
    // A limit of 0 falls back to 10 rows, while total still counts all 12.
    auto first = s.articles->list(a->id, 0, 0);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->total, 12);
    EXPECT_EQ(first->rows.size(), 10u);
    // With page size 2 and offset 2, newest-first order skips ids[11] and ids[10], leaving ids[9]
    // then ids[8].
    auto page = s.articles->list(a->id, 2, 2);
    ASSERT_TRUE(page);
    ASSERT_EQ(page->rows.size(), 2u);
    EXPECT_EQ(page->rows[0].id, ids[9]);
    EXPECT_EQ(page->rows[1].id, ids[8]);
    // An unknown base gives an empty page with total 0, not an error.
    auto none = s.articles->list("kb_other", 10, 0);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->total, 0);
    EXPECT_TRUE(none->rows.empty());
}

TEST(KnowledgeStore, HydrationKeepsToOneBase) {
    Store s;
    auto a = s.bases->create("a", "");
    auto b = s.bases->create("b", "");
    auto in_a = s.add(a->id, "Alpha text.");
    auto in_b = s.add(b->id, "Beta text.");
    // Each short text fits in one chunk; index 0 takes that chunk's id.
    const std::string ca = (*s.articles->chunks(in_a.id))[0].id;
    const std::string cb = (*s.articles->chunks(in_b.id))[0].id;

    // Only ids whose chunk belongs to base a come back. cb lives in base b and chk_missing does
    // not exist, and both are dropped without an error.
    auto texts = knowledge::hydrate_in_kb(*s.pool, a->id, {ca, cb, "chk_missing"});
    ASSERT_TRUE(texts);
    EXPECT_EQ(*texts, (std::map<std::string, std::string>{{ca, "Alpha text."}}));
    // The same filtering holds for materials, here seen from base b, so only cb remains.
    auto mats = knowledge::hydrate_materials_in_kb(*s.pool, b->id, {ca, cb});
    ASSERT_TRUE(mats);
    ASSERT_EQ(mats->size(), 1u);
    EXPECT_EQ(mats->at(cb).title, in_b.title);
    EXPECT_EQ(mats->at(cb).tags, std::vector<std::string>{});
    // An unset published_at is omitted from the JSON, not written as empty or null.
    EXPECT_EQ(qv::json::write(mats->at(cb)).find("published_at"), std::string::npos);
    EXPECT_TRUE(knowledge::hydrate_in_kb(*s.pool, a->id, {})->empty());
}

TEST(KnowledgeStore, SimultaneousImportsOfOneTextStoreItOnce) {
    Store s;
    auto a = s.bases->create("a", "");
    constexpr int kThreads = 6;
    std::atomic<int> stored{0}, duplicates{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // Six threads import the same kLong at once. Exactly one must store it, and each of the
        // other five must get kDuplicateContent rather than some other error.
        threads.emplace_back([&] {
            knowledge::ImportRequest r;
            r.knowledge_base_id = a->id;
            r.content = kLong;
            auto out = s.articles->import(r);
            if (!out.error) ++stored;
            else if (out.error->is(knowledge::kDuplicateContent)) ++duplicates;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(stored.load(), 1);
    EXPECT_EQ(duplicates.load(), kThreads - 1);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM articles"), 1);
}

// Over a table without partitions (made before them) the search widens its index queries.
TEST(KnowledgeStore, SearchFindsABaseBehindMoreNearerChunksThanOneIndexQueryReturns) {
    Store s;
    // Rebuilds vec_chunks without the per-base partition, the older form, so the search cannot
    // limit its index query to one base.
    s.exec("DROP TABLE vec_chunks");
    s.exec("CREATE VIRTUAL TABLE vec_chunks USING vec0(chunk_id TEXT PRIMARY KEY, embedding float[1536])");
    auto near = s.bases->create("near", "");
    auto far = s.bases->create("far", "");
    constexpr int kNear = 4200;  // more than the index hands out at once
    {
        auto c = s.pool->acquire();
        SQLite::Transaction tx(*c);
        c->exec("INSERT INTO articles(id, knowledge_base_id, title, content, status) VALUES ('art_n', '" + near->id +
                "', 't', 'c', 'done'), ('art_f', '" + far->id + "', 'far', 'c', 'done')");
        SQLite::Statement chk(*c, "INSERT INTO article_chunks(id, article_id, content, chunk_index) VALUES (?, ?, ?, ?)");
        SQLite::Statement vec(*c, "INSERT INTO vec_chunks(chunk_id, embedding) VALUES (?, ?)");
        // Writes 4201 chunks and vectors in one transaction: chk_0 to chk_4199 belong to the near
        // base, and chk_far, written last, to the far base.
        for (int i = 0; i <= kNear; ++i) {
            const bool is_far = i == kNear;
            const std::string id = is_far ? "chk_far" : "chk_" + std::to_string(i);
            chk.bind(1, id);
            chk.bind(2, is_far ? "art_f" : "art_n");
            chk.bind(3, is_far ? "far text" : "near text");
            chk.bind(4, i);
            chk.exec();
            chk.reset();
            std::vector<float> v(vec::Repo::kDefaultDim, 0.0f);
            // Near vectors put 0.001*(i%100) in entry 0, from 0 to 0.099, all far nearer the zero
            // query than the far chunk's 10. The 42 chunks with i a multiple of 100 sit at
            // distance exactly 0.
            v[0] = is_far ? 10.0f : 0.001f * static_cast<float>(i % 100);
            const std::string blob = vec::encode(v);
            vec.bind(1, id);
            vec.bind(2, blob.data(), static_cast<int>(blob.size()));
            vec.exec();
            vec.reset();
        }
        tx.commit();
    }
    const std::vector<float> query(vec::Repo::kDefaultDim, 0.0f);
    // The far base's only chunk ranks behind 4200 nearer ones, so it is found only if the search
    // keeps widening its index queries. Its distance from the zero query is 10.
    auto hits = knowledge::search_in_base(*s.pool, far->id, query, 3, 0);
    ASSERT_TRUE(hits) << hits.error().text();
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_EQ((*hits)[0].chunk_id, "chk_far");
    EXPECT_NEAR((*hits)[0].distance, 10.0, 1e-4);
    // A threshold below the base's only chunk leaves nothing.
    EXPECT_TRUE(knowledge::search_in_base(*s.pool, far->id, query, 3, 5.0)->empty());

    // Five of the 42 chunks at distance 0 fill top 5, so every distance is within 1e-6 of zero.
    auto in_near = knowledge::search_in_base(*s.pool, near->id, query, 5, 0);
    ASSERT_TRUE(in_near);
    ASSERT_EQ(in_near->size(), 5u);
    for (const auto& h : *in_near) EXPECT_NEAR(h.distance, 0.0, 1e-6);
}

TEST(KnowledgeStore, SearchTagsParsing) {
    using Tags = std::optional<std::vector<std::string>>;
    // The empty list is a distinct outcome from std::nullopt.
    const Tags none = std::vector<std::string>{};
    // Only the literal "null" yields nullopt. A JSON array of strings yields those strings. Blank
    // text, invalid JSON, a non-array, or an array with any non-string element all yield the empty
    // list.
    const std::pair<const char*, Tags> cases[] = {
        {"", none},   {"  ", none},         {"null", std::nullopt}, {"[\"x\",\"y\"]", std::vector<std::string>{"x", "y"}},
        {"{}", none}, {"not json", none},   {"[1]", none},           {"[\"x\",null]", none},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(knowledge::parse_search_tags(text), want) << text;
    // Zero and negative values become the default of 5; values above 4096 are capped at 4096.
    EXPECT_EQ(knowledge::clamp_top_k(0), 5);
    EXPECT_EQ(knowledge::clamp_top_k(-3), 5);
    EXPECT_EQ(knowledge::clamp_top_k(100000), 4096);
}

// Each step of a multi-statement change names itself when it fails; the database refuses through
// triggers, and nothing of the refused change stays.
TEST(KnowledgeStore, FailingStepsReportTheirOwnTexts) {
    Store s;
    auto a = s.bases->create("a", "");
    ASSERT_TRUE(a);

    // Refuses only the second chunk (chunk_index 1), so the import fails in the middle of its
    // chunk writes.
    s.exec("CREATE TRIGGER no_second BEFORE INSERT ON article_chunks WHEN NEW.chunk_index = 1 "
           "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    knowledge::ImportRequest r;
    r.knowledge_base_id = a->id;
    r.content = kLong;
    // A 40/0 split makes kLong at least two chunks, so chunk 1 exists for the trigger to refuse.
    r.split = {40, 0};
    auto imported = s.articles->import(r);
    ASSERT_TRUE(imported.error);
    // The error names the failing step and the chunk index, followed by the database's message.
    EXPECT_EQ(imported.error->text(), "insert chunk 1: refused");
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM article_chunks"), 0) << "the chunks of the failed transaction";
    // The chunks were rolled back, yet the article row remains marked failed, so the row is
    // committed apart from the chunk transaction.
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM articles WHERE status = 'failed'"), 1);
    s.exec("DROP TRIGGER no_second");

    r.content = "Another text that goes in whole.";
    auto ok = s.articles->import(r);
    ASSERT_FALSE(ok.error) << ok.error->text();
    s.exec("CREATE TRIGGER keep BEFORE DELETE ON articles BEGIN SELECT RAISE(ABORT, 'kept'); END");
    // The article and its chunks are deleted in one transaction, so the refused delete also keeps
    // the one chunk of the short text.
    EXPECT_EQ(s.articles->remove(ok.article->id).error().text(), "delete article: kept");
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM article_chunks"), 1) << "rolled back with the article";
    s.exec("DROP TRIGGER keep");

    // Without vec_chunks the nearest-neighbour step fails, and its error carries the "knn query: "
    // prefix before the database's message.
    s.exec("DROP TABLE vec_chunks");
    const std::vector<float> q(vec::Repo::kDefaultDim, 0.5f);
    auto hits = knowledge::search_in_base(*s.pool, a->id, q, 3, 0);
    ASSERT_FALSE(hits);
    EXPECT_TRUE(hits.error().text().starts_with("knn query: no such table")) << hits.error().text();
}

// The article's first commit skips its own sync; the connection must sync again afterwards, or a
// later configuration or key write on it would be reported before it reached the disk.
TEST(KnowledgeStore, ImportsLeaveEveryConnectionSyncingItsCommits) {
    Store s;
    auto a = s.bases->create("a", "");
    ASSERT_TRUE(a);
    knowledge::ImportRequest r;
    r.knowledge_base_id = a->id;
    r.content = kLong;
    r.split = {40, 0};
    // A successful import goes first, then a failed one, so both the commit path and the rollback
    // path must restore the sync setting.
    ASSERT_FALSE(s.articles->import(r).error);
    s.exec("CREATE TRIGGER no_second BEFORE INSERT ON article_chunks WHEN NEW.chunk_index = 1 "
           "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    r.content = kLong + " again";
    ASSERT_TRUE(s.articles->import(r).error);
    s.exec("DROP TRIGGER no_second");

    // Imports write through the writer alone.
    auto writer = s.pool->write();
    SQLite::Statement q(*writer, "PRAGMA synchronous");
    ASSERT_TRUE(q.executeStep());
    EXPECT_EQ(q.getColumn(0).getInt(), 2) << "FULL";
}

TEST(KnowledgeStore, TopKIsClampedWhateverItsWidth) {
    struct Case {
        std::int64_t in;
        int out;
    };
    // 5'000'000'000 does not fit in 32 bits. Because it is passed as int64 it is clamped to 4096
    // rather than wrapping first.
    for (const Case c : {Case{0, 5}, Case{-7, 5}, Case{3, 3}, Case{4096, 4096}, Case{5'000'000'000LL, 4096}}) {
        EXPECT_EQ(knowledge::clamp_top_k(c.in), c.out) << c.in;
    }
}

// Partitioned by base or not (tables made before the partition), a search answers the same hits.
TEST(KnowledgeStore, SearchAnswersAlikeWithAndWithoutPartitions) {
    Store s;
    auto a = s.bases->create("a", "");
    auto b = s.bases->create("b", "");
    for (int i = 0; i < 12; ++i) {
        // Odd i go to base a and even i to base b, six articles each.
        s.add((i % 2 ? a : b)->id, "Article " + std::to_string(i) + " about rivers, stones and the light of markets.");
    }
    std::vector<std::string> ids;
    std::vector<std::vector<float>> vecs;
    {
        auto c = s.pool->acquire();
        // A freshly created database makes the partitioned form.
        EXPECT_TRUE(vec::partitioned_table(*c));
        SQLite::Statement q(*c, "SELECT id, content FROM article_chunks ORDER BY id");
        while (q.executeStep()) {
            ids.push_back(q.getColumn(0).getString());
            // Vectors from chunk text replace the counting embedder's length-based ones, so
            // distances differ between chunks and the ordering means something.
            vecs.push_back(embedding::mock_vector(q.getColumn(1).getString(), vec::Repo::kDefaultDim));
        }
    }
    // The upsert overwrites the vectors written on import instead of adding rows.
    ASSERT_TRUE(s.vectors->upsert_batch(ids, vecs));
    const auto query = embedding::mock_vector("rivers and stones", vec::Repo::kDefaultDim);
    auto partitioned = knowledge::search_in_base(*s.pool, a->id, query, 4, 0);
    ASSERT_TRUE(partitioned) << partitioned.error().text();
    ASSERT_EQ(partitioned->size(), 4u);

    s.exec("DROP TABLE vec_chunks");
    // The same ids and vectors go into an unpartitioned table, so the only difference between the
    // two searches is the table's form.
    s.exec("CREATE VIRTUAL TABLE vec_chunks USING vec0(chunk_id TEXT PRIMARY KEY, embedding float[1536])");
    ASSERT_TRUE(s.vectors->upsert_batch(ids, vecs));
    {
        auto c = s.pool->acquire();
        EXPECT_FALSE(vec::partitioned_table(*c));
    }
    auto plain = knowledge::search_in_base(*s.pool, a->id, query, 4, 0);
    ASSERT_TRUE(plain) << plain.error().text();
    ASSERT_EQ(plain->size(), partitioned->size());
    // Order and distances must match exactly, not only the set of chunks.
    for (std::size_t i = 0; i < plain->size(); ++i) {
        EXPECT_EQ((*plain)[i].chunk_id, (*partitioned)[i].chunk_id) << i;
        EXPECT_DOUBLE_EQ((*plain)[i].distance, (*partitioned)[i].distance) << i;
    }
    // A rebuild makes the partitioned form again.
    ASSERT_TRUE(s.vectors->recreate_table(vec::Repo::kDefaultDim));
    auto c = s.pool->acquire();
    EXPECT_TRUE(vec::partitioned_table(*c));
}

// A table of the old form keys nothing; deletes and replacements still reach the right rows.
TEST(KnowledgeStore, OldFormVectorTableKeepsWorking) {
    Store s;
    s.exec("DROP TABLE vec_chunks");
    // chunk_id has no PRIMARY KEY here, so the table itself enforces no uniqueness on it.
    s.exec("CREATE VIRTUAL TABLE vec_chunks USING vec0(chunk_id TEXT, embedding float[1536])");
    auto a = s.bases->create("a", "");
    knowledge::ImportRequest r;
    r.knowledge_base_id = a->id;
    r.content = kLong;
    r.split = {40, 0};
    auto first = s.articles->import(r);
    ASSERT_FALSE(first.error) << first.error->text();
    r.content = "A second article.";
    auto second = s.articles->import(r);
    ASSERT_FALSE(second.error);
    const long long chunks = s.count("SELECT COUNT(*) FROM article_chunks");
    ASSERT_GT(chunks, 2);
    // Each chunk gets exactly one vector even without a key.
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM vec_chunks"), chunks);
    ASSERT_TRUE(s.articles->remove(first.article->id));
    // Removing the first article deletes its vectors and leaves only the second article's single
    // chunk.
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM vec_chunks"), 1);
    auto ids = std::vector<std::string>{s.articles->chunks(second.article->id)->at(0).id};
    std::vector<std::vector<float>> v{std::vector<float>(vec::Repo::kDefaultDim, 1.0f)};
    // An upsert for an existing chunk id replaces that row, so the count stays at 1.
    ASSERT_TRUE(s.vectors->upsert_batch(ids, v));
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM vec_chunks"), 1) << "replaced, not added";
}

// Configurations read back from rows of older versions and of other master keys.
TEST(KnowledgeStore, ConfigurationReadsOfOldRowsAndOtherMasterKeys) {
    Store s;
    knowledge::LlmConfigRepo repo(s.pool);
    // The key is sealed under this master key; a different one is set later to check the failure.
    cryptic::init_master_key("first user");
    auto sealed = cryptic::encrypt(std::string_view("sk-old-row-key-0001"));
    ASSERT_TRUE(sealed);
    // Written before the embedding and image columns were filled: they are NULL or empty.
    s.exec("INSERT INTO llm_configs(id, provider, api_key, api_key_salt, api_key_nonce, base_url, model, "
           "embed_model, created_at, image_provider, image_api_key) VALUES ('llm_old', 'openai', '" +
           sealed->ciphertext + "', '" + sealed->salt + "', '" + sealed->nonce +
           "', 'http://a/v1', 'm', 'e', '2024-05-06 07:08:09', '', '')");
    auto old = repo.get("llm_old");
    ASSERT_TRUE(old) << old.error().text();
    // Empty columns fall back: embed_provider to provider, both the embedding and the image key to
    // api_key, and image_base_url to base_url. image_model stays empty.
    EXPECT_EQ(old->embed_provider, "openai");
    EXPECT_EQ(old->embed_api_key, "sk-old-row-key-0001");
    EXPECT_EQ(old->image_api_key, "sk-old-row-key-0001");
    EXPECT_EQ(old->image_base_url, "http://a/v1");
    EXPECT_EQ(old->image_model, "");
    // A stored "YYYY-MM-DD HH:MM:SS" time leaves as RFC 3339 in UTC, with a T and a Z.
    EXPECT_EQ(old->to_json()["created_at"], "2024-05-06T07:08:09Z");

    // Under another master key the stored key fails authentication on decryption. list fails as a
    // whole instead of skipping the row.
    cryptic::init_master_key("second user");
    auto other = repo.get("llm_old");
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().text(), "decrypt api_key: cipher: message authentication failed");
    EXPECT_FALSE(repo.list());
    // Clears the process-wide key so later tests do not inherit it.
    cryptic::purge();
}

// What `latest` keeps between reads is shared by every repository of the database, follows each
// write through any of them, even writes racing reads, and never outlives a change of master key.
TEST(KnowledgeStore, LatestConfigurationFollowsEveryWriteAndTheMasterKey) {
    Store s;
    cryptic::init_master_key("first user");
    // Two repositories over one pool: writes go through a and reads through b, so b's cached
    // latest must come from state the two share.
    knowledge::LlmConfigRepo a(s.pool), b(s.pool);
    // An empty table reports kConfigNotFound rather than an empty configuration.
    ASSERT_FALSE(b.latest());
    EXPECT_TRUE(b.latest().error().is(knowledge::kConfigNotFound));
    auto make = [&](const std::string& key) {
        knowledge::LlmConfig cfg;
        cfg.provider = "openai";
        cfg.api_key = key;
        cfg.model = "m";
        cfg.embed_model = "e";
        auto made = a.create(cfg);
        if (!made) throw std::runtime_error(made.error().text());
        return made->id;
    };
    // Returns the id or the error text, so a failed read shows up in the comparison instead of
    // crashing.
    auto latest_id = [](knowledge::LlmConfigRepo& r) {
        auto cfg = r.latest();
        return cfg ? cfg->id : "error: " + cfg.error().text();
    };
    const std::string first = make("sk-first-key-000001");
    EXPECT_EQ(latest_id(b), first);
    EXPECT_EQ(b.latest()->api_key, "sk-first-key-000001");
    const std::string second = make("sk-second-key-00002");
    EXPECT_EQ(latest_id(b), second) << "a write through another repository";
    // Activating through b changes what a reports, and an older configuration can be made latest
    // this way.
    ASSERT_TRUE(b.activate(first));
    EXPECT_EQ(latest_id(a), first);
    // An unknown id is refused and the current latest stays as it was.
    EXPECT_FALSE(a.activate("llm_missing"));
    EXPECT_EQ(latest_id(b), first) << "a refused activation changes nothing";

    // Ground truth straight from the table, in the order the test expects latest to follow: active
    // rows first, then newest by created_at.
    auto stored_latest = [&] {
        auto c = s.pool->acquire();
        SQLite::Statement q(*c, "SELECT id FROM llm_configs ORDER BY active DESC, created_at DESC LIMIT 1");
        q.executeStep();
        return q.getColumn(0).getString();
    };
    // Each round runs four readers spinning on b.latest() while four writers each activate 20
    // times through a. After the writers join, b's answer must equal the stored row, so no stale
    // cache can survive a read that raced a write.
    for (int round = 0; round < 5; ++round) {
        std::atomic<bool> writing{true};
        std::vector<std::thread> readers;
        for (int r = 0; r < 4; ++r)
            readers.emplace_back([&] {
                while (writing) (void)b.latest();
            });
        std::vector<std::thread> writers;
        for (int w = 0; w < 4; ++w)
            writers.emplace_back([&, w] {
                // (i + w) % 2 alternates the two configurations, and neighbouring writers start on
                // opposite ones.
                for (int i = 0; i < 20; ++i) (void)a.activate((i + w) % 2 ? first : second);
            });
        for (auto& t : writers) t.join();
        writing = false;
        for (auto& t : readers) t.join();
        EXPECT_EQ(latest_id(b), stored_latest()) << "round " << round;
    }

    // Removing the current latest must make b fall back to whatever the table now ranks first.
    ASSERT_TRUE(a.remove(stored_latest()));
    EXPECT_EQ(latest_id(b), stored_latest());
    cryptic::init_master_key("second user");
    // After the master key changes, latest decrypts again and fails, instead of serving a key it
    // decrypted before.
    EXPECT_EQ(latest_id(b), "error: decrypt api_key: cipher: message authentication failed");
    cryptic::purge();
}

TEST(KnowledgeStore, MaskingCountsCodePoints) {
    struct Case {
        const char* key;
        const char* masked;
    };
    // Masking counts code points, not bytes. Keys of 8 code points or fewer become "****"; longer
    // keys keep their first and last four code points around "****", so "123456789" becomes
    // "1234****6789". The 8-character case shows that 24 bytes still count as 8.
    const Case cases[] = {
        {"", "****"},
        {"12345678", "****"},
        {"123456789", "1234****6789"},
        {"密钥密钥密钥密钥", "****"},
        {"密钥一二三四五六七", "密钥一二****四五六七"},
    };
    for (const auto& c : cases) EXPECT_EQ(knowledge::mask_key(c.key), c.masked) << c.key;
}

TEST(KnowledgeStore, TimesLeaveAsRfc3339InUtcWhateverTheRowHolds) {
    struct Case {
        const char* stored;
        const char* out;
    };
    // Offsets are converted to UTC, so 01:30 at +08:00 becomes 17:30 of the previous day, and
    // 23:30 at -01:00 rolls into the next year. Fractions keep their digits; unparsable and empty
    // text pass through unchanged.
    const Case cases[] = {
        {"2024-05-06 07:08:09", "2024-05-06T07:08:09Z"},
        {"2024-05-06T07:08:09.123456Z", "2024-05-06T07:08:09.123456Z"},
        {"2024-05-06 07:08:09.5+00:00", "2024-05-06T07:08:09.5Z"},
        {"2024-05-06T01:30:00+08:00", "2024-05-05T17:30:00Z"},
        {"2024-12-31T23:30:00-01:00", "2025-01-01T00:30:00Z"},
        {"not a time", "not a time"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(qv::kb::rfc3339_text(c.stored), c.out) << c.stored;

    Store s;
    // Only id and name are given, so created_at takes the column default.
    s.exec("INSERT INTO knowledge_bases(id, name) VALUES ('kb_old', 'old')");  // the columns' defaults
    auto old = s.bases->get("kb_old");
    ASSERT_TRUE(old);
    // A 20-character value is the form "YYYY-MM-DDTHH:MM:SSZ", with no fraction.
    EXPECT_EQ(old->created_at.size(), 20u) << old->created_at;
    EXPECT_EQ(old->created_at[10], 'T');
    EXPECT_TRUE(old->created_at.ends_with("Z"));
}

TEST(KnowledgeStore, ImportsCutOffByTheLastRunEndFailed) {
    Store s;
    auto a = s.bases->create("a", "");
    // Rows inserted directly: one left processing as if the last run had stopped, and one done.
    s.exec("INSERT INTO articles(id, knowledge_base_id, title, content, status) VALUES "
           "('art_cut', '" + a->id + "', 't', 'c', 'processing'), ('art_done', '" + a->id + "', 't', 'd', 'done')");
    // Returns how many articles moved from processing to failed, here only art_cut.
    auto n = knowledge::fail_interrupted_imports(*s.pool);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 1);
    EXPECT_EQ(s.articles->status("art_cut")->status, "failed");
    // The failed article gets kInterruptedImport as its message; the done article's message stays
    // empty.
    EXPECT_EQ(s.articles->status("art_cut")->error_message, knowledge::kInterruptedImport);
    EXPECT_EQ(s.articles->status("art_done")->status, "done");
    EXPECT_EQ(s.articles->status("art_done")->error_message, "");
}

// A large article's chunks go in batches, the one holding chunk 0 last: an article cut off before
// it keeps none of its chunks, or a rebuild would take the part for the whole; one cut off after
// it keeps them all, for a rebuild to embed.
TEST(KnowledgeStore, ImportsCutOffBeforeTheirLastChunksKeepNoChunks) {
    Store s;
    auto a = s.bases->create("a", "");
    s.exec("INSERT INTO articles(id, knowledge_base_id, title, content, status) VALUES "
           "('art_part', '" + a->id + "', 't', 'c', 'processing'), ('art_whole', '" + a->id + "', 't', 'c', 'processing')");
    // art_part has only chunks 2048 and 2049, a later batch with no chunk 0. art_whole has chunks
    // 0 and 1, so its final batch was written.
    s.exec("INSERT INTO article_chunks(id, article_id, content, chunk_index, token_count) VALUES "
           "('c1', 'art_part', 'x', 2048, 1), ('c2', 'art_part', 'y', 2049, 1), "
           "('c3', 'art_whole', 'x', 0, 1), ('c4', 'art_whole', 'y', 1, 1)");
    ASSERT_TRUE(knowledge::fail_interrupted_imports(*s.pool));
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM article_chunks WHERE article_id = 'art_part'"), 0);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM article_chunks WHERE article_id = 'art_whole'"), 2);
    EXPECT_EQ(s.articles->status("art_part")->status, "failed");
}

// More chunks than one write takes: every chunk is stored once, in order, with its vector.
TEST(KnowledgeStore, AnArticleOfManyChunkBatchesIsStoredWhole) {
    Store s;
    auto a = s.bases->create("a", "");
    std::string text;
    // Appends sentences until the text reaches 100*(2*kChunkBatch+100) bytes, enough under the
    // 60/10 split to give more than two batches of chunks.
    for (std::size_t i = 0; text.size() < 100 * (knowledge::kChunkBatch * 2 + 100); ++i)
        text += "Sentence number " + std::to_string(i) + " stands alone. ";
    auto art = s.add(a->id, text);
    EXPECT_EQ(art.status, "done");
    const std::string of = " FROM article_chunks WHERE article_id = '" + art.id + "'";
    const long long chunks = s.count("SELECT COUNT(*)" + of);
    EXPECT_GT(chunks, static_cast<long long>(knowledge::kChunkBatch * 2));
    // A distinct count equal to the row count, together with a maximum of count-1, means the
    // indexes run 0 to n-1 with no gap or repeat.
    EXPECT_EQ(s.count("SELECT COUNT(DISTINCT chunk_index)" + of), chunks);
    EXPECT_EQ(s.count("SELECT MAX(chunk_index)" + of), chunks - 1);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM vec_chunks"), chunks);
    auto rows = s.articles->chunks(art.id);
    ASSERT_TRUE(rows);
    std::string joined;
    // chunks() returns rows in index order, so the joined text keeps the sentences in their
    // original order.
    for (const auto& r : *rows) joined += r.content;
    EXPECT_NE(joined.find("Sentence number 0 stands"), std::string::npos);
    EXPECT_LT(joined.find("Sentence number 100 stands"), joined.find("Sentence number 5000 stands"));
}


// Blocks every embedding until released, to hold an import in the middle; tells when the first began.
class HeldEmbedder final : public knowledge::Embedder {
public:
    // Fulfilled by the first call only. std::call_once guards it because a second set_value on a
    // promise throws std::future_error.
    std::promise<void> entered;
    // A shared_future, so every concurrent call can wait on the one release.
    std::shared_future<void> release;
    explicit HeldEmbedder(std::shared_future<void> r) : release(std::move(r)) {}
    Result<std::vector<std::vector<float>>> embed_batch(const std::vector<std::string>& texts,
                                                        const RequestContext&) override {
        std::call_once(first_, [&] { entered.set_value(); });
        release.wait();
        return std::vector<std::vector<float>>(texts.size(), std::vector<float>(vec::Repo::kDefaultDim, 0.5f));
    }

private:
    std::once_flag first_;
};


TEST(KnowledgeStore, AnArticleLeftProcessingGivesWayToItsDuplicateOneBeingImportedDoesNot) {
    Store s;
    auto a = s.bases->create("a", "");
    std::promise<void> go;
    auto held = std::make_shared<HeldEmbedder>(go.get_future().share());
    auto running = std::make_shared<knowledge::RunningImports>();
    // A repository of its own with the held embedder, and with an explicit RunningImports so the
    // rebuild repository below can share it.
    knowledge::ArticleRepo articles(s.pool, held, s.vectors, running);
    knowledge::ImportRequest r;
    r.knowledge_base_id = a->id;
    r.content = kLong;
    // The import runs on its own thread and stops inside embedding, with its article written and
    // registered as running.
    auto first = std::async(std::launch::async, [&] { return articles.import(r); });
    held->entered.get_future().wait();
    // The same text imported while the first import runs is refused as a duplicate and does not
    // replace the running one.
    auto again = articles.import(r);
    ASSERT_TRUE(again.error);
    EXPECT_TRUE(again.error->is(knowledge::kDuplicateContent)) << again.error->text();
    // The rebuild's own repository, given the same running imports, sees the import too and leaves
    // it to end by itself.
    knowledge::ArticleRepo rebuild(s.pool, nullptr, s.vectors, running);
    // rebuild_ids leaves out articles whose import is still running.
    auto listed = rebuild.rebuild_ids();
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->empty()) << listed->size();
    // Releases the held embedding so the first import can finish.
    go.set_value();
    auto done = first.get();
    ASSERT_FALSE(done.error) << done.error->text();

    // An import whose last write failed left it "processing"; no import of it runs any more. As a
    // feed's item it is not known either, so the next fetch imports it again.
    s.exec("UPDATE articles SET status = 'processing', feed_id = 'feed_x', source_guid = 'g1' WHERE id = '" +
           done.article->id + "'");
    // exists_by_source counts only a done article, so the feed's next fetch imports the stranded
    // item again.
    EXPECT_EQ(articles.exists_by_source("feed_x", "g1", ""), false);
    s.exec("UPDATE articles SET status = 'done' WHERE id = '" + done.article->id + "'");
    EXPECT_EQ(articles.exists_by_source("feed_x", "g1", ""), true);
    s.exec("UPDATE articles SET status = 'processing' WHERE id = '" + done.article->id + "'");
    // This import replaces the stranded processing article: it gets a new id, the old row is gone,
    // and every chunk has its vector.
    auto replaced = articles.import(r);
    ASSERT_FALSE(replaced.error) << replaced.error->text();
    EXPECT_NE(replaced.article->id, done.article->id);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM articles"), 1);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM articles WHERE status = 'done'"), 1);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM vec_chunks"), s.count("SELECT COUNT(*) FROM article_chunks"));
}

// The page at an address may read differently when it is imported again after the service died in
// the middle of its import: the failed article of that address is the one imported again. An
// article of the address that made it stays beside a new text of it, as in another base.
TEST(KnowledgeStore, AFailedArticleGivesWayToTheNextImportOfItsAddress) {
    Store s;
    auto a = s.bases->create("a", "");
    auto b = s.bases->create("b", "");
    // Imports one text tagged with a source address into the given base.
    auto from = [&](const std::string& kb, const std::string& url, const std::string& text) {
        knowledge::ImportRequest r;
        r.knowledge_base_id = kb;
        r.content = text;
        r.content_type = "text";
        r.source_url = url;
        return s.articles->import(r);
    };
    auto cut = from(a->id, "https://example.com/p", "First reading of the page.");
    ASSERT_FALSE(cut.error) << cut.error->text();
    // The same address and text in another base; it must survive a re-import in base a.
    auto kept_elsewhere = from(b->id, "https://example.com/p", "First reading of the page.");
    ASSERT_FALSE(kept_elsewhere.error);
    // Marks the first article processing, then lets the startup repair turn it into failed.
    s.exec("UPDATE articles SET status = 'processing' WHERE id = '" + cut.article->id + "'");
    ASSERT_TRUE(knowledge::fail_interrupted_imports(*s.pool));

    // A different text at the same address in base a replaces the failed article, so base a holds
    // one done article.
    auto again = from(a->id, "https://example.com/p", "Second reading of the page, with a new line.");
    ASSERT_FALSE(again.error) << again.error->text();
    EXPECT_EQ(again.article->status, "done");
    const std::string in_a = "SELECT COUNT(*) FROM articles WHERE knowledge_base_id = '" + a->id + "'";
    EXPECT_EQ(s.count(in_a), 1);
    EXPECT_EQ(s.count(in_a + " AND status = 'done'"), 1);
    EXPECT_EQ(s.articles->status(kept_elsewhere.article->id)->status, "done");
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM vec_chunks"), s.count("SELECT COUNT(*) FROM article_chunks"));

    // When the earlier article of the address is done, a new text of it is stored beside it,
    // giving two done articles in base a.
    auto newer = from(a->id, "https://example.com/p", "A third reading, while the second one is done.");
    ASSERT_FALSE(newer.error) << newer.error->text();
    EXPECT_EQ(s.count(in_a + " AND status = 'done'"), 2);
}

// One write serves the import and the rebuild: vectors and "done" together, while the article is there.
TEST(KnowledgeStore, StoringVectorsMarksDoneKeepsADoneArticlesTimeAndSkipsADeletedOne) {
    Store s;
    auto a = s.bases->create("a", "");
    auto art = s.add(a->id, kLong);
    auto chunks = s.articles->chunks(art.id);
    ASSERT_TRUE(chunks);
    ASSERT_FALSE(chunks->empty());
    std::vector<std::string> ids;
    for (const auto& c : *chunks) ids.push_back(c.id);
    const std::vector<std::vector<float>> vecs(ids.size(), std::vector<float>(vec::Repo::kDefaultDim, 0.25f));
    const auto before = s.articles->get(art.id)->updated_at;
    // Storing vectors for an article already done leaves its updated_at unchanged.
    ASSERT_TRUE(s.articles->store_vectors(art.id, ids, vecs));
    EXPECT_EQ(s.articles->get(art.id)->updated_at, before);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM vec_chunks"), static_cast<long long>(ids.size()));

    // The same write on a failed article marks it done and clears its error message.
    s.exec("UPDATE articles SET status = 'failed', error_message = 'x' WHERE id = '" + art.id + "'");
    ASSERT_TRUE(s.articles->store_vectors(art.id, ids, vecs));
    EXPECT_EQ(s.articles->status(art.id)->status, "done");
    EXPECT_EQ(s.articles->status(art.id)->error_message, "");

    // A rebuild read the chunks, then the article was deleted before its vectors were written.
    ASSERT_TRUE(s.articles->remove(art.id));
    // After removal, store_vectors reports kArticleNotFound and writes no vectors for the deleted
    // article.
    auto st = s.articles->store_vectors(art.id, ids, vecs);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(knowledge::kArticleNotFound)) << st.error().text();
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM vec_chunks"), 0);
}

}  // namespace
