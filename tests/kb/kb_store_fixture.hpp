/*
 * Builds a real database pool in a temporary folder, one knowledge base and an ArticleRepo wired
 * to a ZeroEmbedder, a vec::Repo on the same pool and a RunningImports. Setup failures are
 * rethrown as runtime_error carrying the error text, so a broken fixture fails the test at
 * construction.
 */
#pragma once

#include <SQLiteCpp/Statement.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "db/pool.hpp"
#include "fixtures/test_paths.hpp"
#include "knowledge/store.hpp"
#include "vec/repo.hpp"

namespace qv::test {

// A real database on a temporary folder with a base, and an article store whose embedder gives
// zero vectors of the index's length.
struct KbStore {
    // Returns one vector per input text, each kDefaultDim zeros, ignoring the request context; an
    // empty input gives an empty batch.
    class ZeroEmbedder final : public kb::knowledge::Embedder {
    public:
        kb::Result<std::vector<std::vector<float>>> embed_batch(const std::vector<std::string>& texts,
                                                                const kb::RequestContext&) override {
            return std::vector<std::vector<float>>(texts.size(), std::vector<float>(kb::vec::Repo::kDefaultDim, 0.0f));
        }
    };

    // Declared before pool, so members are destroyed in reverse order: the pool is released before
    // the temporary folder goes away.
    TempDir dir;
    std::shared_ptr<kb::db::Pool> pool;
    std::shared_ptr<kb::knowledge::ArticleRepo> articles;
    std::string base_id;

    KbStore() {
        auto p = kb::db::open(dir.path() / "kb.db");
        if (!p) throw std::runtime_error(p.error().text());
        pool = *p;
        articles = std::make_shared<kb::knowledge::ArticleRepo>(
            pool, std::make_shared<ZeroEmbedder>(), std::make_shared<kb::vec::Repo>(pool),
            std::make_shared<kb::knowledge::RunningImports>());
        auto base = kb::knowledge::Repo(pool).create("base", "");
        if (!base) throw std::runtime_error(base.error().text());
        base_id = base->id;
    }
    // Runs the query and returns column 0 of the first row as a 64-bit integer, so it is meant for
    // a single scalar result such as SELECT COUNT(*).
    long long count(const std::string& sql) {
        auto c = pool->acquire();
        SQLite::Statement q(*c, sql);
        q.executeStep();
        return q.getColumn(0).getInt64();
    }
};

}  // namespace qv::test
