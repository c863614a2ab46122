#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <optional>
#include <set>
#include <thread>

#include "db/pool.hpp"
#include "fixtures/test_paths.hpp"
#include "vec/repo.hpp"

namespace {

using namespace qv::kb;
using qv::test::TempDir;

// Turns the result of db::open into a shared pool, or throws with the error's text, so a failed
// open stops the test with a readable message instead of reaching into an empty result.
std::shared_ptr<db::Pool> open_db(const std::filesystem::path& p) {
    auto pool = db::open(p);
    if (!pool) throw std::runtime_error(pool.error().text());
    return *pool;
}

std::set<std::string> names(db::Pool& pool, const char* type) {
    auto c = pool.acquire();
    // Leaves out SQLite's own objects and the tables whose names start with vec_chunks_.
    // vec_chunks itself stays: it has 10 characters and the pattern needs at least 11. The type
    // argument is pasted into the SQL text.
    SQLite::Statement q(*c, std::string("SELECT name FROM sqlite_master WHERE type = '") + type +
                                "' AND name NOT LIKE 'sqlite_%' AND name NOT LIKE 'vec_chunks_%'");
    std::set<std::string> out;
    while (q.executeStep()) out.insert(q.getColumn(0).getString());
    return out;
}

long long scalar(db::Pool& pool, const std::string& sql) {
    auto c = pool.acquire();
    SQLite::Statement q(*c, sql);
    q.executeStep();
    return q.getColumn(0).getInt64();
}

// Returns the marker <null> both when no row comes back and when the value is SQL NULL, so checks
// can compare NULL results as plain strings.
std::string text(db::Pool& pool, const std::string& sql) {
    auto c = pool.acquire();
    SQLite::Statement q(*c, sql);
    if (!q.executeStep() || q.getColumn(0).isNull()) return "<null>";
    return q.getColumn(0).getString();
}

// The first line starts with -- and is dropped whole, its semicolon included. After CREATE's
// semicolon, the text up to the next one trims to "-- tail"; it survives because that comment does
// not begin its line. The last statement needs no closing semicolon.
TEST(Migrations, SplitDropsCommentLinesAndCutsAtSemicolons) {
    const auto stmts = db::split_statements("-- a; comment\nCREATE TABLE a(x); -- tail\n  \n;UPDATE a SET x = 1\n");
    ASSERT_EQ(stmts.size(), 3u);
    EXPECT_EQ(stmts[0], "CREATE TABLE a(x)");
    EXPECT_EQ(stmts[1], "-- tail");
    EXPECT_EQ(stmts[2], "UPDATE a SET x = 1");
}

// Pins the embedded set to ten files, forty statements after splitting, and the names at both
// ends, so adding or reordering a migration means changing these numbers.
TEST(Migrations, TenFilesWithFortyStatements) {
    auto files = db::embedded_migrations();
    ASSERT_EQ(files.size(), 10u);
    std::size_t count = 0;
    for (const auto& f : files) count += db::split_statements(f.text()).size();
    EXPECT_EQ(count, 40u);
    EXPECT_STREQ(files[0].name, "001_init.sql");
    EXPECT_STREQ(files[8].name, "009_article_error.sql");
    EXPECT_STREQ(files[9].name, "010_article_lookup.sql");
}

// Seeds rows the way an earlier schema would have left them, then reopens to see what re-running
// the migrations fills in. A third open checks that a chosen active row is left alone.
TEST(Migrations, FromEmptyAndRerunGiveTheSchema) {
    TempDir dir;
    const auto path = dir.path() / "kb.db";
    {
        auto pool = open_db(path);
        EXPECT_EQ(names(*pool, "table"), (std::set<std::string>{"knowledge_bases", "articles", "article_chunks",
                                                                 "llm_configs", "prompt_templates", "generations",
                                                                 "feeds", "vec_chunks"}));
        EXPECT_EQ(names(*pool, "index"),
                  (std::set<std::string>{"idx_articles_kb", "idx_articles_status", "idx_chunks_article",
                                         "idx_generations_kb", "idx_generations_type", "idx_generations_created",
                                         "idx_feeds_kb", "idx_feeds_due", "idx_articles_feed", "idx_articles_feed_guid",
                                         "idx_articles_kb_hash", "idx_articles_kb_url"}));
        // 23 and 16 are the column totals after all ten files have run.
        EXPECT_EQ(scalar(*pool, "SELECT count(*) FROM pragma_table_info('llm_configs')"), 23);
        EXPECT_EQ(scalar(*pool, "SELECT count(*) FROM pragma_table_info('articles')"), 16);
        // Each setting is read back through a pooled connection: WAL journaling, foreign-key
        // enforcement and a 5000 ms busy timeout.
        EXPECT_EQ(text(*pool, "PRAGMA journal_mode"), "wal");
        EXPECT_EQ(scalar(*pool, "PRAGMA foreign_keys"), 1);
        EXPECT_EQ(scalar(*pool, "PRAGMA busy_timeout"), 5000);
        // Two chat-only rows written by an older version, none active.
        auto c = pool->acquire();
        // Row 'old' has no embedding settings; row 'new' has its own embed_provider and key but no
        // embed_base_url. Neither row sets active.
        c->exec("INSERT INTO llm_configs(id, provider, api_key, api_key_salt, api_key_nonce, base_url, model, created_at,"
                " embed_provider, embed_api_key, embed_base_url) VALUES"
                " ('old', 'openai', 'k1', 's1', 'n1', 'http://a', 'm', '2024-01-01 00:00:00', NULL, NULL, NULL),"
                " ('new', 'qwen', 'k2', 's2', 'n2', NULL, 'm', '2025-01-01 00:00:00', 'mine', 'ek', NULL)");
    }
    auto pool = open_db(path);  // the re-run
    // 'old' gets the chat provider, key, salt, nonce and base URL copied into its embedding
    // columns. If any part were NULL, the || chain would read as <null>.
    EXPECT_EQ(text(*pool, "SELECT embed_provider || '/' || embed_api_key || '/' || embed_api_key_salt || '/' ||"
                          " embed_api_key_nonce || '/' || embed_base_url FROM llm_configs WHERE id = 'old'"),
              "openai/k1/s1/n1/http://a");
    // 'new' keeps its own provider and key, but its salt is filled from the chat salt s2.
    EXPECT_EQ(text(*pool, "SELECT embed_provider || '/' || embed_api_key || '/' || embed_api_key_salt FROM llm_configs"
                          " WHERE id = 'new'"),
              "mine/ek/s2");
    // Its embed_base_url stays NULL; this row's chat base_url was NULL as well.
    EXPECT_EQ(text(*pool, "SELECT embed_base_url FROM llm_configs WHERE id = 'new'"), "<null>");
    // Exactly one row ends up active: 'new', which is both the later-created row and the one with
    // its own embedding settings.
    EXPECT_EQ(text(*pool, "SELECT group_concat(id) FROM llm_configs WHERE active = 1"), "new");
    {
        auto c = pool->acquire();
        c->exec("UPDATE llm_configs SET active = CASE id WHEN 'old' THEN 1 ELSE 0 END");
    }
    // The pool is dropped so the next open runs the migrations again on a file where one row is
    // already active.
    pool.reset();
    pool = open_db(path);
    // Once a row is active, a re-run keeps that choice instead of picking again.
    EXPECT_EQ(text(*pool, "SELECT group_concat(id) FROM llm_configs WHERE active = 1"), "old");
}

// A migration that fails on its second statement makes open fail, with the file and statement
// named. t3, made before the failure, stays; t4, after it, is never made.
TEST(Migrations, FailingStatementNamesFileAndKeepsEarlierStatements) {
    TempDir dir;
    static const unsigned char good[] = "CREATE TABLE t1(x);\nCREATE TABLE t2(y);\n";
    // The failing INSERT spans two lines, and the error quotes only its first line, "INSERT INTO
    // missing".
    static const unsigned char bad[] = "CREATE TABLE t3(z);\nINSERT INTO missing\n VALUES (1);\nCREATE TABLE t4(w);\n";
    // The end pointers subtract one to leave out each literal's terminating NUL.
    const db::EmbeddedFile files[] = {{"002_bad.sql", bad, bad + sizeof bad - 1}, {"001_ok.sql", good, good + sizeof good - 1}};
    auto pool = db::open(dir.path() / "kb.db", files);
    ASSERT_FALSE(pool.has_value());
    EXPECT_TRUE(pool.error().text().starts_with("migrations: exec 002_bad.sql: stmt \"INSERT INTO missing\": "))
        << pool.error().text();
    // Reopening with the embedded migrations works on the same file, and t3 is still there.
    auto again = open_db(dir.path() / "kb.db");
    EXPECT_EQ(names(*again, "table").count("t3"), 1u);
    EXPECT_EQ(names(*again, "table").count("t4"), 0u);
}

// A long import commits one batch after another with no pause between them, while the log is
// copied back into the file beside it: the log must still begin again from its start now and then,
// not grow by all that the import writes, even when the copying falls behind.
TEST(Checkpoints, TheLogStaysBoundedWhileWritesFollowEachOther) {
    TempDir dir;
    const auto path = dir.path() / "kb.db";
    auto pool = open_db(path);
    pool->write()->exec("CREATE TABLE filler(b BLOB)");
    // 640 writes of 256 KiB push 160 MiB through the log, so staying under the 72 MiB limit below
    // needs the log to restart more than once.
    constexpr int kWrites = 640;  // 160 MiB of log, at 256 KiB a write
    for (int i = 0; i < kWrites; ++i) {
        auto w = pool->write();
        // Each insert runs under a db::UnsyncedCommits guard on its own lease, one batch after
        // another.
        db::UnsyncedCommits unsynced(*w);
        w->exec("INSERT INTO filler(b) VALUES (randomblob(262144))");
    }
    EXPECT_EQ(scalar(*pool, "SELECT count(*) FROM filler"), kWrites);
    // SQLite keeps the log's file at the largest it grew to.
    const auto log_bytes = std::filesystem::file_size(path.string() + "-wal");
    // 72 << 20 is 72 MiB, under half of the 160 MiB written.
    EXPECT_LT(log_bytes, 72u << 20) << "the log grew to " << (log_bytes >> 20) << " MiB";
}

// A long write asks after each step whether another write waits for its turn, and ends its batch
// early for it; it must not see itself, nor a write that already had its turn.
TEST(WriteTurns, TheTurnsHolderSeesAWriteThatWaits) {
    TempDir dir;
    auto pool = open_db(dir.path() / "kb.db");
    // The first lease is kept in an optional so reset can release it at a chosen moment.
    std::optional<db::Pool::Lease> held(pool->write());
    // The holder alone must not count as a write that waits.
    EXPECT_FALSE(pool->write_waits());
    std::atomic<bool> second_ran{false};
    std::thread second([&] {
        auto w = pool->write();
        second_ran = true;
        // By the time the second thread gets its turn, the write it waited behind has finished, so
        // nothing should be reported waiting.
        EXPECT_FALSE(pool->write_waits()) << "no one waits behind the second write";
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!pool->write_waits() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_TRUE(pool->write_waits());
    EXPECT_FALSE(second_ran);
    // Releasing the first lease hands the turn over; join then waits for the second thread's own
    // checks.
    held.reset();
    second.join();
    EXPECT_TRUE(second_ran);
}

std::vector<float> unit(int dim, int hot, float scale = 1.0f) {
    std::vector<float> v(static_cast<std::size_t>(dim), 0.0f);
    v[static_cast<std::size_t>(hot)] = scale;
    return v;
}

TEST(VectorIndex, DimensionFollowsTheTable) {
    TempDir dir;
    auto pool = open_db(dir.path() / "kb.db");
    vec::Repo repo(pool);
    // A freshly migrated file starts the index at 1536 values.
    EXPECT_EQ(repo.dim(), 1536);
    EXPECT_TRUE(repo.ensure_dim(1536));
    EXPECT_TRUE(repo.ensure_dim(0));
    // Empty, the index has nothing to keep: it takes the first size it is given.
    ASSERT_TRUE(repo.ensure_dim(768));
    EXPECT_EQ(repo.dim(), 768);
    // dim is the repository's view and table_dim is what the table declares; both move to 768.
    EXPECT_EQ(repo.table_dim(), 768);
    ASSERT_TRUE(repo.upsert("c0", unit(768, 0)));
    // Holding a vector, it refuses another size, also through a second repository on the same file.
    auto wrong = repo.ensure_dim(1024);
    ASSERT_FALSE(wrong);
    // The message carries the index's 768 and the requested 1024, in that order.
    EXPECT_EQ(wrong.error().text(), "当前知识库向量维度不一致，请重建索引（当前索引 768 维，当前模型 1024 维）");
    vec::Repo beside(pool);
    // A second Repo on the same pool refuses 1536 as well, so the refusal does not depend on one
    // object's state.
    EXPECT_FALSE(beside.ensure_dim(1536));
    // The refused upsert writes nothing: the count stays at the single 768-value row.
    EXPECT_FALSE(repo.upsert("c1", unit(1536, 0)));
    EXPECT_EQ(scalar(*pool, "SELECT count(*) FROM vec_chunks"), 1);
    EXPECT_EQ(repo.dim(), 768);

    // recreate_table changes the size even while vectors exist; the empty search after the 1024
    // recreate shows the old rows are gone.
    ASSERT_TRUE(repo.recreate_table(1536));
    ASSERT_TRUE(repo.upsert("c1", unit(1536, 0)));
    ASSERT_TRUE(repo.recreate_table(1024));
    EXPECT_EQ(repo.dim(), 1024);
    EXPECT_TRUE(repo.search(unit(1024, 0), 5)->empty());
    pool.reset();
    auto reopened = open_db(dir.path() / "kb.db");
    vec::Repo again(reopened);
    // A Repo on a reopened pool reads 1024 from the table itself.
    EXPECT_EQ(again.dim(), 1024);
    ASSERT_TRUE(again.upsert("c2", unit(1024, 0)));
    auto now_wrong = again.ensure_dim(1536);
    ASSERT_FALSE(now_wrong);
    EXPECT_EQ(now_wrong.error().text(), "当前知识库向量维度不一致，请重建索引（当前索引 1024 维，当前模型 1536 维）");
}

TEST(VectorIndex, InsertReplaceDeleteSearch) {
    TempDir dir;
    auto pool = open_db(dir.path() / "kb.db");
    vec::Repo repo(pool);
    ASSERT_TRUE(repo.recreate_table(8));
    // k 0 on an empty table gives an empty list, not an error.
    EXPECT_TRUE(repo.search(unit(8, 0), 0)->empty());

    // 'a' appears twice in one batch; its later vector, hot at 0, is the one kept.
    std::vector<std::string> ids = {"a", "b", "c", "a"};
    std::vector<std::vector<float>> vecs = {unit(8, 1), unit(8, 2), unit(8, 3), unit(8, 0)};
    ASSERT_TRUE(repo.upsert_batch(ids, vecs));
    EXPECT_EQ(scalar(*pool, "SELECT count(*) FROM vec_chunks"), 3) << "the second vector of 'a' replaced the first";

    auto hits = repo.search(unit(8, 0), 2);
    ASSERT_TRUE(hits);
    ASSERT_EQ(hits->size(), 2u);
    EXPECT_EQ((*hits)[0].chunk_id, "a");
    EXPECT_DOUBLE_EQ((*hits)[0].distance, 0.0);
    // b and c are both sqrt(2) from the query, so only the second hit's distance is checked, not
    // which of the two it is.
    EXPECT_NEAR((*hits)[1].distance, std::sqrt(2.0), 1e-6);

    // Moving b to 0.5 at index 0 puts it 0.5 from the query, between a at 0 and c at sqrt(2).
    ASSERT_TRUE(repo.upsert("b", unit(8, 0, 0.5f)));
    hits = repo.search(unit(8, 0), 0);
    ASSERT_TRUE(hits);
    EXPECT_EQ(hits->size(), 3u) << "k 0 means 5, and only 3 rows exist";
    EXPECT_EQ((*hits)[0].chunk_id, "a");
    EXPECT_EQ((*hits)[1].chunk_id, "b");
    EXPECT_NEAR((*hits)[1].distance, 0.5, 1e-6);

    // An id with no row does not make the delete fail.
    std::vector<std::string> gone = {"b", "nothing-here"};
    ASSERT_TRUE(repo.delete_by_chunk_ids(gone));
    hits = repo.search(unit(8, 0), 10);
    ASSERT_TRUE(hits);
    ASSERT_EQ(hits->size(), 2u);
    // With b gone, c comes second; asking for k 10 with two rows returns just those two.
    EXPECT_EQ((*hits)[1].chunk_id, "c");
}

TEST(VectorIndex, WrongDimensionsAreRefusedAndABatchIsAllOrNothing) {
    TempDir dir;
    auto pool = open_db(dir.path() / "kb.db");
    vec::Repo repo(pool);
    ASSERT_TRUE(repo.recreate_table(4));
    std::vector<std::string> ids = {"x", "y", "z"};
    // The third vector has 3 values. The error names its position 2 and both sizes, and the two
    // valid rows before it are not kept.
    std::vector<std::vector<float>> vecs = {unit(4, 0), unit(4, 1), unit(3, 2)};
    auto r = repo.upsert_batch(ids, vecs);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "vec[2] dim 3 != repo dim 4");
    EXPECT_EQ(scalar(*pool, "SELECT count(*) FROM vec_chunks"), 0);

    std::vector<std::string> two = {"x", "y"};
    // Two ids with one vector fail the length check; first(1) passes a view of only the first
    // vector.
    EXPECT_EQ(repo.upsert_batch(two, std::span(vecs).first(1)).error().text(), "ids and vecs length mismatch");
    // Holding a vector, the index refuses another size (empty, it would take it).
    ASSERT_TRUE(repo.upsert("w", unit(4, 0)));
    EXPECT_FALSE(repo.upsert("x", unit(5, 0)));
    // A query of the wrong size is an error, not an empty result.
    EXPECT_EQ(repo.search(unit(5, 0), 3).error().text(), "query dim 5 != repo dim 4");
    // An empty batch succeeds.
    EXPECT_TRUE(repo.upsert_batch({}, {}));
}

TEST(VectorIndex, TableOfTheOlderFormKeepsWorking) {
    TempDir dir;
    auto pool = open_db(dir.path() / "kb.db");
    {
        auto c = pool->acquire();
        // Replaces the migrated table with a vec0 table that declares chunk_id as plain TEXT and
        // holds 4 values, so Repo has to read its size from whatever table is there.
        c->exec("DROP TABLE vec_chunks");
        c->exec("CREATE VIRTUAL TABLE vec_chunks USING vec0(chunk_id TEXT, embedding float[4])");
    }
    vec::Repo repo(pool);
    EXPECT_EQ(repo.dim(), 4);
    std::vector<std::string> ids = {"p", "q"};
    std::vector<std::vector<float>> vecs = {unit(4, 0), unit(4, 1)};
    ASSERT_TRUE(repo.upsert_batch(ids, vecs));
    // Upserting p again replaces its row in this form too, so the search finds two rows, not
    // three.
    ASSERT_TRUE(repo.upsert("p", unit(4, 2)));
    auto hits = repo.search(unit(4, 2), 5);
    ASSERT_TRUE(hits);
    ASSERT_EQ(hits->size(), 2u);
    EXPECT_EQ((*hits)[0].chunk_id, "p");
    std::vector<std::string> del = {"q"};
    ASSERT_TRUE(repo.delete_by_chunk_ids(del));
    EXPECT_EQ(repo.search(unit(4, 2), 5)->size(), 1u);
}

}  // namespace
