#include "knowledge/startup_repairs.hpp"

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include "knowledge/feed.hpp"
#include "knowledge/store.hpp"
#include "vec/repo.hpp"

namespace qv::kb::knowledge {

const char* const kInterruptedImport = "导入未完成：处理这篇文章时服务已退出，请重新导入";

namespace {
// The database's user version once the stored keys were stripped.
constexpr int kCredentialsStripped = 1;
}  // namespace

Result<int> fail_interrupted_imports(db::Pool& pool) {
    try {
        auto conn = pool.write();
        SQLite::Transaction tx(*conn, SQLite::TransactionBehavior::IMMEDIATE);
        // A large article's vectors go in batches: those written before the end would be found
        // as if the article were whole. So do its chunks, the batch with chunk 0 last: without
        // chunk 0 they are a part, which a rebuild would take for the whole.
        std::vector<std::string> partial;
        {
            SQLite::Statement q(*conn,
                                "SELECT c.id FROM article_chunks c JOIN articles a ON a.id = c.article_id "
                                "WHERE a.status = 'processing'");
            while (q.executeStep()) partial.push_back(q.getColumn(0).getString());
        }
        vec::delete_vectors(*conn, partial);
        conn->exec(
            "DELETE FROM article_chunks WHERE article_id IN (SELECT a.id FROM articles a WHERE a.status = 'processing' "
            "AND NOT EXISTS (SELECT 1 FROM article_chunks c WHERE c.article_id = a.id AND c.chunk_index = 0))");
        SQLite::Statement up(*conn,
                             "UPDATE articles SET status = 'failed', error_message = ?, updated_at = ? "
                             "WHERE status = 'processing'");
        up.bind(1, kInterruptedImport);
        up.bind(2, now_text());
        const int failed = up.exec();
        tx.commit();
        return failed;
    } catch (const std::exception& e) {
        return fail_wrap("update status: ", Error(e.what()));
    }
}

Result<int> strip_stored_credentials(db::Pool& pool) {
    int changed = 0;
    try {
        auto conn = pool.write();
        SQLite::Transaction tx(*conn, SQLite::TransactionBehavior::IMMEDIATE);
        if (conn->execAndGet("PRAGMA user_version").getInt() >= kCredentialsStripped) return 0;
        struct Row {
            std::string id, guid, url;
        };
        std::vector<Row> rows;
        {
            // Every article row is read, with the columns past its content: 0.4 s on a 535 MB database.
            SQLite::Statement q(*conn,
                                "SELECT id, COALESCE(source_guid, ''), COALESCE(source_url, '') FROM articles "
                                "WHERE source_guid LIKE '%@%' OR source_url LIKE '%@%'");
            while (q.executeStep()) rows.push_back({q.getColumn(0).getString(), q.getColumn(1).getString(),
                                                    q.getColumn(2).getString()});
        }
        SQLite::Statement up(*conn, "UPDATE articles SET source_guid = NULLIF(?, ''), source_url = NULLIF(?, '') WHERE id = ?");
        for (const auto& r : rows) {
            const std::string guid = without_credentials(r.guid);
            const std::string url = without_credentials(r.url);
            if (guid == r.guid && url == r.url) continue;
            up.bind(1, guid);
            up.bind(2, url);
            up.bind(3, r.id);
            up.exec();
            up.reset();
            ++changed;
        }
        conn->exec("PRAGMA user_version = " + std::to_string(kCredentialsStripped));
        tx.commit();
    } catch (const std::exception& e) {
        return fail_wrap("strip stored credentials: ", Error(e.what()));
    }
    return changed;
}

}  // namespace qv::kb::knowledge
