// KNN search through the vector index module against the raw vec0 query on the same table.
#include <SQLiteCpp/Statement.h>
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <random>

#include "db/pool.hpp"
#include "vec/repo.hpp"

namespace {

using namespace qv::kb;
// Every stored vector and the query have this many floats, drawn uniformly from -1 to 1.
constexpr int kDim = 1536;

// One benchmark data set: a temporary directory with its database, the pool and repo over it, and
// the query vector. The destructor drops the repo, then the pool, and only then removes the
// directory, so this table holds no reference to either while its files are deleted; the empty
// check leaves a Table without a directory alone.
struct Table {
    Table() = default;
    Table(Table&&) = default;
    ~Table() {
        repo.reset();
        pool.reset();
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }
    std::filesystem::path dir;
    std::shared_ptr<db::Pool> pool;
    std::unique_ptr<vec::Repo> repo;
    std::vector<float> query;
};

// Builds the table for a row count on its first request and caches it in the static map, so the
// two benchmarks with the same argument share one data set and its build runs outside their timed
// loops. The fixed seed gives the same rows and query on every run.
Table& table(int rows) {
    static std::map<int, Table> tables;
    auto it = tables.find(rows);
    if (it != tables.end()) return it->second;
    Table t;
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-bench-vec-XXXXXX").string();
    // mkdtemp rewrites the trailing X's of tmpl in place and creates that directory.
    t.dir = ::mkdtemp(tmpl.data());
    t.pool = *db::open(t.dir / "kb.db");
    t.repo = std::make_unique<vec::Repo>(t.pool);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-1, 1);
    std::vector<std::string> ids;
    std::vector<std::vector<float>> vecs;
    for (int i = 0; i < rows; ++i) {
        ids.push_back("chk_" + std::to_string(i));
        std::vector<float> v(kDim);
        for (auto& x : v) x = u(rng);
        vecs.push_back(std::move(v));
        // Rows go to the repo in batches of at most 1,000: 10,000 rows make ten full batches,
        // 2,500 rows would make 1,000, 1,000 and 500.
        if (ids.size() == 1000 || i + 1 == rows) {
            if (!t.repo->upsert_batch(ids, vecs)) std::abort();
            ids.clear();
            vecs.clear();
        }
    }
    // The query is drawn after the rows from the same generator, so it differs between row counts.
    t.query.resize(kDim);
    for (auto& x : t.query) x = u(rng);
    // std::map nodes do not move on later insertions, so the returned reference stays valid for
    // both benchmarks.
    return tables.emplace(rows, std::move(t)).first->second;
}

// Times the repo's search for the 10 nearest rows to the same query each iteration.
void BM_IndexSearch(benchmark::State& state) {
    Table& t = table(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto hits = t.repo->search(t.query, 10);
        benchmark::DoNotOptimize(hits);
    }
}

// Holds one lease and one prepared statement for the whole benchmark, so each iteration times only
// binding, stepping through the up to 10 rows and resetting.
void BM_RawVec0Search(benchmark::State& state) {
    Table& t = table(static_cast<int>(state.range(0)));
    auto lease = t.pool->acquire();
    const std::string blob = vec::encode(t.query);
    SQLite::Statement q(*lease, "SELECT chunk_id, distance FROM vec_chunks WHERE embedding MATCH ? AND k = ? ORDER BY distance");
    for (auto _ : state) {
        q.bind(1, blob.data(), static_cast<int>(blob.size()));
        q.bind(2, 10);
        int n = 0;
        while (q.executeStep()) ++n;
        // The reset lets the same prepared statement run again from the start in the next
        // iteration.
        q.reset();
        benchmark::DoNotOptimize(n);
    }
}

}  // namespace

// Registered first, this benchmark runs first and builds both tables, which the index benchmark
// then reuses.
BENCHMARK(BM_RawVec0Search)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndexSearch)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
