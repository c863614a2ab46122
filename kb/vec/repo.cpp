/*
 * Keeps chunk embeddings in the vec0 virtual table vec_chunks, sized to the vectors in use. The
 * table's definition is read from sqlite_master and matched with RE2 to learn its dimension,
 * whether chunk_id is its key, and whether it is partitioned by knowledge base; writes pick their
 * statements from that. dim_ caches the dimension, and generation_ counts rebuilds made by
 * recreate_table. fit refuses to replace the table when the generation it was given is stale or
 * when the table holds vectors. Each write runs through in_transaction on the pool's writer, and
 * the caller's steps commit it.
 */
#include "vec/repo.hpp"

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include <bit>
#include <cstring>
#include <mutex>
#include <type_traits>
#include <unordered_map>

namespace qv::kb::vec {

// Returned by fit when generation_ has moved past the value its caller passed, that is when
// recreate_table ran in between.
const Error kIndexReplaced = Error::sentinel("vector index made anew while embedding");

// encode copies float bytes as they lie in memory, which gives the stored little-endian format
// only on little-endian hosts.
static_assert(std::endian::native == std::endian::little, "vectors are stored little-endian");

namespace {

// Builds the message shown when the index and the model differ in vector size, naming both sizes.
std::string fmt_dim_mismatch(int index_dim, int model_dim) {
    return "当前知识库向量维度不一致，请重建索引（当前索引 " + std::to_string(index_dim) + " 维，当前模型 " +
           std::to_string(model_dim) + " 维）";
}

// Runs `steps` inside a write transaction on the writer; the steps commit it themselves.
template <class Steps>
auto in_transaction(db::Pool& pool, Steps&& steps) -> std::invoke_result_t<Steps, SQLite::Database&, SQLite::Transaction&> {
    // A failure of try_write is wrapped as 'begin tx: '. Steps that return without committing
    // leave the transaction to roll back when tx goes out of scope.
    auto lease = pool.try_write();
    if (!lease) return fail_wrap("begin tx: ", lease.error());
    SQLite::Database& db = **lease;
    // Held in an optional so that a failing BEGIN can be caught on its own, before any step runs.
    std::optional<SQLite::Transaction> tx;
    try {
        // Immediate: a write transaction that read first could not take the write lock once another
        // writer committed (WAL snapshots), and would fail with "database is locked".
        tx.emplace(db, SQLite::TransactionBehavior::IMMEDIATE);
    } catch (const std::exception& e) {
        return fail_wrap("begin tx: ", Error(e.what()));
    }
    return steps(db, *tx);
}

}  // namespace

namespace {
// nullopt when the table does not exist.
std::optional<std::string> table_sql(SQLite::Database& db) {
    SQLite::Statement q(db, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'vec_chunks'");
    if (!q.executeStep()) return std::nullopt;
    return q.getColumn(0).getString();
}

// The base of a vector is its chunk's; a vector without a chunk row goes to the partition ''.
constexpr const char* kInsertPartitioned =
    "INSERT INTO vec_chunks(chunk_id, knowledge_base_id, embedding) VALUES (?1, COALESCE((SELECT "
    "a.knowledge_base_id FROM article_chunks c JOIN articles a ON a.id = c.article_id WHERE c.id = ?1), ''), ?2)";
// For a table without the partition column. It keeps ?1 for the id and ?2 for the blob, so the
// same bindings serve both forms.
constexpr const char* kInsertPlain = "INSERT INTO vec_chunks(chunk_id, embedding) VALUES (?1, ?2)";

// Case-insensitive search for 'embedding float[N]' in the table's SQL: 'embedding FLOAT[768]'
// gives 768, and a definition without it gives nullopt.
std::optional<int> dim_in(const std::string& sql) {
    static const RE2 dim(R"((?i)embedding\s+float\[(\d+)\])");
    if (int d = 0; RE2::PartialMatch(sql, dim, &d)) return d;
    return std::nullopt;
}

// The current form: chunk_id as primary key and knowledge base as partition key, so table_shape,
// keyed_table and partitioned_table all see it as keyed and partitioned.
std::string create_table_sql(int dim) {
    return "CREATE VIRTUAL TABLE vec_chunks USING vec0(chunk_id TEXT PRIMARY KEY, "
           "knowledge_base_id TEXT PARTITION KEY, embedding float[" + std::to_string(dim) + "])";
}
}  // namespace

// Reads the definition through the lease and parses it once per distinct SQL text, keeping results
// in a process-wide map under a mutex. A missing table gives TableShape{} and is not cached.
TableShape table_shape(db::Pool::Lease& conn) {
    std::string sql;
    {
        auto q = conn.statement("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'vec_chunks'");
        if (!q->executeStep()) return TableShape{};
        sql = q->getColumn(0).getString();
    }
    static std::mutex mutex;
    static std::unordered_map<std::string, TableShape> parsed;
    std::lock_guard lock(mutex);
    if (auto it = parsed.find(sql); it != parsed.end()) return it->second;
    static const RE2 keyed(R"((?i)chunk_id\s+text\s+primary\s+key)");
    static const RE2 partitioned(R"((?i)knowledge_base_id\s+text\s+partition\s+key)");
    TableShape shape;
    shape.keyed = RE2::PartialMatch(sql, keyed);
    shape.partitioned = RE2::PartialMatch(sql, partitioned);
    shape.dim = dim_in(sql);
    // A handful of definitions exist in a process's life; a bound keeps a pathological one harmless.
    if (parsed.size() < 64) parsed.emplace(std::move(sql), shape);
    return shape;
}

// A missing table counts as keyed, so writes prepare a per-id delete; partitioned_table treats a
// missing table as unpartitioned instead.
bool keyed_table(SQLite::Database& db) {
    auto sql = table_sql(db);
    if (!sql) return true;
    static const RE2 keyed(R"((?i)chunk_id\s+text\s+primary\s+key)");
    return RE2::PartialMatch(*sql, keyed);
}

bool partitioned_table(SQLite::Database& db) {
    auto sql = table_sql(db);
    if (!sql) return false;
    static const RE2 partitioned(R"((?i)knowledge_base_id\s+text\s+partition\s+key)");
    return RE2::PartialMatch(*sql, partitioned);
}

// Old-form tables, without chunk_id as key, delete in one statement over a JSON array of the ids,
// so the table is scanned once. Keyed tables delete id by id, and an error names the id that
// failed.
void delete_vectors(SQLite::Database& db, std::span<const std::string> ids) {
    if (ids.empty()) return;
    if (!keyed_table(db)) {
        SQLite::Statement del(db, "DELETE FROM vec_chunks WHERE chunk_id IN (SELECT value FROM json_each(?))");
        del.bind(1, nlohmann::json(std::vector<std::string>(ids.begin(), ids.end())).dump());
        del.exec();
        return;
    }
    SQLite::Statement del(db, "DELETE FROM vec_chunks WHERE chunk_id = ?");
    for (const auto& id : ids) {
        try {
            del.bind(1, id);
            del.exec();
            del.reset();
        } catch (const std::exception& e) {
            throw std::runtime_error("del vec " + id + ": " + e.what());
        }
    }
}

// Raw float bytes: with 4-byte floats, three elements give a 12-byte blob. An empty span gives an
// empty string without calling memcpy.
std::string encode(std::span<const float> vec) {
    std::string out(vec.size() * sizeof(float), '\0');
    if (!vec.empty()) std::memcpy(out.data(), vec.data(), out.size());
    return out;
}

// A default below 1 falls back to kDefaultDim; the dimension of an existing table then overrides
// it.
Repo::Repo(std::shared_ptr<db::Pool> pool, int default_dim)
    : pool_(std::move(pool)), dim_(default_dim < 1 ? kDefaultDim : default_dim) {
    refresh_dim();
}

// Any exception reads as an unknown dimension, the same as a missing table.
std::optional<int> Repo::table_dim() {
    try {
        auto conn = pool_->acquire();
        return table_shape(conn).dim;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void Repo::refresh_dim() {
    // Only a positive size replaces dim_, so a missing table, or one whose SQL names no size,
    // keeps the cached value.
    if (auto d = table_dim(); d && *d > 0) dim_.store(*d);
}

// When the cached size already matches, no transaction is taken. Otherwise fit runs inside a write
// transaction with the generation read there. A model size of zero or less means kDefaultDim.
Status Repo::ensure_dim(int model_dim) {
    refresh_dim();
    if (model_dim <= 0) model_dim = kDefaultDim;
    if (dim_.load() == model_dim) return {};
    return in_transaction(*pool_, [&](SQLite::Database& db, SQLite::Transaction& tx) -> Status {
        if (auto st = fit(db, model_dim, generation_.load()); !st) return st;
        try {
            tx.commit();
        } catch (const std::exception& e) {
            return fail_wrap("adopt vec dim: ", Error(e.what()));
        }
        return {};
    });
}

// Gives true when the query size matches the table, and false when the sizes differ but the table
// holds no vectors. When vectors of another size exist it fails with the mismatch message.
Result<bool> Repo::searchable(int query_dim) {
    refresh_dim();
    if (dim_.load() == query_dim) return true;
    auto held = holds_vectors();
    if (!held) return fail_wrap("read vec_chunks: ", held.error());
    if (!*held) return false;
    return fail(fmt_dim_mismatch(dim_.load(), query_dim));
}

Result<bool> Repo::holds_vectors() {
    try {
        auto conn = pool_->acquire();
        SQLite::Statement any(*conn, "SELECT EXISTS(SELECT 1 FROM vec_chunks)");
        return any.executeStep() && any.getColumn(0).getInt() != 0;
    } catch (const std::exception& e) {
        return fail(Error(e.what()));
    }
}

// Runs inside the caller's write transaction. An unchanged size only updates dim_. Otherwise the
// table is dropped and created at the new size, but only while the generation still equals since
// and the table holds no vectors. A table whose SQL names no size counts as size 0.
Status Repo::fit(SQLite::Database& db, int dim, std::uint64_t since) {
    try {
        const auto sql = table_sql(db);
        const int current = sql ? dim_in(*sql).value_or(0) : 0;
        if (current == dim) {
            dim_.store(dim);
            return {};
        }
        if (generation_.load() != since) return fail(kIndexReplaced);
        bool held = false;
        if (sql) {
            // Finished before the drop: a table with a statement still reading it cannot go.
            SQLite::Statement any(db, "SELECT EXISTS(SELECT 1 FROM vec_chunks)");
            held = any.executeStep() && any.getColumn(0).getInt() != 0;
        }
        // An index without vectors has nothing to protect: it takes the size of the model that writes first.
        if (held) return fail(fmt_dim_mismatch(current > 0 ? current : dim_.load(), dim));
        db.exec("DROP TABLE IF EXISTS vec_chunks");
        db.exec(create_table_sql(dim));
    } catch (const std::exception& e) {
        return fail_wrap("adopt vec dim: ", Error(e.what()));
    }
    dim_.store(dim);
    return {};
}

// The first vector's size sets the table size through ensure_dim, in its own transaction before
// the batch one. write_batch then rejects any vector of another size, and the batch rolls back
// because its commit is never reached.
Status Repo::upsert_batch(std::span<const std::string> ids, std::span<const std::vector<float>> vecs) {
    if (ids.size() != vecs.size()) return fail("ids and vecs length mismatch");
    if (ids.empty()) return {};
    if (auto ok = ensure_dim(static_cast<int>(vecs[0].size())); !ok) return ok;
    return in_transaction(*pool_, [&](SQLite::Database& db, SQLite::Transaction& tx) -> Status {
        // No enough callback is passed, so every vector of the batch is written.
        if (auto st = write_batch(db, ids, vecs); !st) return fail(st.error());
        try {
            tx.commit();
        } catch (const std::exception& e) {
            return fail(e.what());
        }
        return {};
    });
}

// Writes the vectors in order inside the caller's transaction and returns how many it wrote. On a
// keyed table each id is deleted and then inserted, and enough, checked after each insert, can
// stop the batch early. On an old-form table all ids are deleted up front and enough is not
// consulted. A vector whose size differs from dim_ stops the batch with an error.
Result<std::size_t> Repo::write_batch(SQLite::Database& db, std::span<const std::string> ids,
                                      std::span<const std::vector<float>> vecs, const std::function<bool()>& enough) {
    if (ids.size() != vecs.size()) return fail("ids and vecs length mismatch");
    // Read once, so every vector of the batch is checked against the same size.
    const int d = dim_.load();
    std::optional<SQLite::Statement> del, ins;
    bool keyed = true;
    try {
        keyed = keyed_table(db);
        if (keyed) del.emplace(db, "DELETE FROM vec_chunks WHERE chunk_id = ?");
    } catch (const std::exception& e) {
        return fail_wrap("prepare del: ", Error(e.what()));
    }
    if (!keyed) {
        // One scan of an old-form table for the whole batch, not one per vector.
        try {
            delete_vectors(db, ids);
        } catch (const std::exception& e) {
            return fail_wrap("del vec[0]: ", Error(e.what()));
        }
    }
    try {
        // The insert form follows whether the table has the partition column.
        ins.emplace(db, partitioned_table(db) ? kInsertPartitioned : kInsertPlain);
    } catch (const std::exception& e) {
        return fail_wrap("prepare ins: ", Error(e.what()));
    }
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const auto& v = vecs[i];
        if (static_cast<int>(v.size()) != d) {
            return fail("vec[" + std::to_string(i) + "] dim " + std::to_string(v.size()) + " != repo dim " +
                        std::to_string(d));
        }
        const std::string blob = encode(v);
        try {
            if (del) {
                del->bind(1, ids[i]);
                del->exec();
                del->reset();
            }
        } catch (const std::exception& e) {
            return fail_wrap("del vec[" + std::to_string(i) + "]: ", Error(e.what()));
        }
        try {
            ins->bind(1, ids[i]);
            ins->bind(2, blob.data(), static_cast<int>(blob.size()));
            ins->exec();
            ins->reset();
        } catch (const std::exception& e) {
            return fail_wrap("ins vec[" + std::to_string(i) + "]: ", Error(e.what()));
        }
        // An old-form table lost the whole batch's vectors to the one delete above: all go back now.
        if (keyed && enough && enough()) return i + 1;
    }
    return ids.size();
}

// ensure_dim and the size check run before the write transaction. Deleting the id and then
// inserting replaces any earlier vector for it in either table form.
Status Repo::upsert(const std::string& id, std::span<const float> vec) {
    if (auto ok = ensure_dim(static_cast<int>(vec.size())); !ok) return ok;
    const int d = dim_.load();
    if (static_cast<int>(vec.size()) != d) {
        return fail("vec dim " + std::to_string(vec.size()) + " != repo dim " + std::to_string(d));
    }
    const std::string blob = encode(vec);
    return in_transaction(*pool_, [&](SQLite::Database& db, SQLite::Transaction& tx) -> Status {
        try {
            SQLite::Statement del(db, "DELETE FROM vec_chunks WHERE chunk_id = ?");
            del.bind(1, id);
            del.exec();
        } catch (const std::exception& e) {
            return fail_wrap("delete prev vec: ", Error(e.what()));
        }
        try {
            SQLite::Statement ins(db, partitioned_table(db) ? kInsertPartitioned : kInsertPlain);
            ins.bind(1, id);
            ins.bind(2, blob.data(), static_cast<int>(blob.size()));
            ins.exec();
        } catch (const std::exception& e) {
            return fail_wrap("insert vec: ", Error(e.what()));
        }
        try {
            tx.commit();
        } catch (const std::exception& e) {
            return fail(e.what());
        }
        return {};
    });
}

// An empty id list does nothing and takes no writer.
Status Repo::delete_by_chunk_ids(std::span<const std::string> ids) {
    if (ids.empty()) return {};
    return in_transaction(*pool_, [&](SQLite::Database& db, SQLite::Transaction& tx) -> Status {
        try {
            delete_vectors(db, ids);
        } catch (const std::exception& e) {
            return fail(e.what());
        }
        try {
            tx.commit();
        } catch (const std::exception& e) {
            return fail(e.what());
        }
        return {};
    });
}

// Drops the table and creates it empty at dim, or at kDefaultDim when dim is not positive, so
// vectors of every size are lost.
Status Repo::recreate_table(int dim) {
    if (dim <= 0) dim = kDefaultDim;
    return in_transaction(*pool_, [&](SQLite::Database& db, SQLite::Transaction& tx) -> Status {
        try {
            db.exec("DROP TABLE IF EXISTS vec_chunks");
        } catch (const std::exception& e) {
            return fail_wrap("drop vec_chunks: ", Error(e.what()));
        }
        try {
            db.exec(create_table_sql(dim));
        } catch (const std::exception& e) {
            return fail_wrap("create vec_chunks: ", Error(e.what()));
        }
        try {
            tx.commit();
        } catch (const std::exception& e) {
            return fail_wrap("commit: ", Error(e.what()));
        }
        // dim_ changes only after a successful commit.
        dim_.store(dim);
        // Still the writer's: no write after this one can miss it.
        ++generation_;
        return {};
    });
}

// The query must match the cached size exactly. k becomes 5 when not positive and is capped at
// kMaxK. vec0 answers the MATCH with the k nearest rows, read in ascending distance.
Result<std::vector<Hit>> Repo::search(std::span<const float> query, int k) {
    const int d = dim_.load();
    if (static_cast<int>(query.size()) != d) {
        return fail("query dim " + std::to_string(query.size()) + " != repo dim " + std::to_string(d));
    }
    if (k <= 0) k = 5;
    if (k > kMaxK) k = kMaxK;
    const std::string blob = encode(query);
    std::vector<Hit> hits;
    try {
        auto conn = pool_->acquire();
        SQLite::Statement q(*conn,
                            "SELECT chunk_id, distance FROM vec_chunks WHERE embedding MATCH ? AND k = ? "
                            "ORDER BY distance");
        q.bind(1, blob.data(), static_cast<int>(blob.size()));
        q.bind(2, k);
        while (q.executeStep()) {
            hits.push_back(Hit{q.getColumn(0).getString(), q.getColumn(1).getDouble()});
        }
    } catch (const std::exception& e) {
        return fail_wrap("knn query: ", Error(e.what()));
    }
    return hits;
}

}  // namespace qv::kb::vec
