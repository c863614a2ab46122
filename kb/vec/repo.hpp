#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "db/pool.hpp"
#include "errors/error.hpp"

namespace qv::kb::vec {

// A writer's vectors were made before the table was made anew: they are of the model before.
extern const Error kIndexReplaced;

struct Hit {
    std::string chunk_id;
    double distance = 0;  // L2
};

// The vector index over the vec0 table `vec_chunks`: one vector per chunk id, one dimension for all.
class Repo {
public:
    static constexpr int kDefaultDim = 1536;
    // Hits of one search are clamped to this many.
    static constexpr int kMaxK = 4096;

    Repo(std::shared_ptr<db::Pool> pool, int default_dim = kDefaultDim);

    int dim() const { return dim_.load(); }
    // Refreshes the dimension from the table, then compares it with the model's (0 or less: 1536).
    // An index that holds no vectors is made anew with the model's dimension instead of refusing it.
    Status ensure_dim(int model_dim);
    // For readers, which change nothing: true when a query of `query_dim` values fits the index,
    // false when it does not but the index holds no vectors (so nothing could be found), else the
    // dimension error that ensure_dim gives.
    Result<bool> searchable(int query_dim);
    Status upsert_batch(std::span<const std::string> ids, std::span<const std::vector<float>> vecs);
    // As upsert_batch, on `db` inside the caller's write transaction (after its own `ensure_dim`), so
    // the vectors commit together with the caller's rows. With `enough`, asked after each vector, the
    // batch may end early (not in a table of the older form). The vectors written, the first ones of
    // `ids`.
    Result<std::size_t> write_batch(SQLite::Database& db, std::span<const std::string> ids,
                                    std::span<const std::vector<float>> vecs,
                                    const std::function<bool()>& enough = {});
    Status upsert(const std::string& id, std::span<const float> vec);
    Status delete_by_chunk_ids(std::span<const std::string> ids);
    // Drops the table and creates it empty with `dim` (0 or less: 1536).
    Status recreate_table(int dim);
    // Counts the tables made by recreate_table: a writer reads it before it asks for its vectors.
    std::uint64_t generation() const { return generation_.load(); }
    // The one place the table's size is decided, on the writer inside the caller's transaction:
    // vectors of `dim` values fit a table of that size; a table without vectors takes their size,
    // unless it was made anew since `since` (kIndexReplaced), so that the last configuration's
    // rebuild keeps its size; else the dimension error of ensure_dim.
    Status fit(SQLite::Database& db, int dim, std::uint64_t since);
    // Up to k hits (0 or less: 5), nearest first.
    Result<std::vector<Hit>> search(std::span<const float> query, int k);
    // The dimension in the table's definition, or nullopt when it cannot be read.
    std::optional<int> table_dim();

private:
    Result<bool> holds_vectors();
    // `dim` from the table's definition; an unreadable one leaves it.
    void refresh_dim();

    std::shared_ptr<db::Pool> pool_;
    std::atomic<int> dim_;
    std::atomic<std::uint64_t> generation_{0};
};

// What readers of the table need to know of its definition.
struct TableShape {
    std::optional<int> dim;  // nullopt when the definition names none
    bool keyed = true;
    bool partitioned = false;
};
// The shape of the table as it is defined now (no table: keyed, not partitioned, no dimension). The
// definition is read on every call, by a statement kept with the connection, and each definition
// text is parsed once per process.
TableShape table_shape(db::Pool::Lease& conn);

// Removes the vectors of `ids` on `db`, inside the caller's transaction. Tables of this service's
// form find each id by its key. In a table of the old form chunk_id is a plain column that every
// lookup scans, so there all ids go in one statement: one scan for the whole list.
void delete_vectors(SQLite::Database& db, std::span<const std::string> ids);
// Whether the table keys its rows by chunk id (this service's form).
bool keyed_table(SQLite::Database& db);
// Whether the table also holds each vector's knowledge base as its partition key, so that a search
// in one base reads that base's vectors only. Tables made before it keep working without.
bool partitioned_table(SQLite::Database& db);

// 32-bit floats, little-endian, nothing between them.
std::string encode(std::span<const float> vec);

}  // namespace qv::kb::vec
