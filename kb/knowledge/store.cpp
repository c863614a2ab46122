/*
 * Stores articles, their chunks and their vectors, and the knowledge bases that hold them, on a
 * pooled SQLite database. An import parses and splits the text, then in one write checks for a
 * duplicate, clears failed or stuck predecessors, and inserts the article as "processing" with its
 * last batch of chunks. The remaining chunk batches follow in separate writes, highest index
 * first, and embed_and_store then embeds and writes the vectors batch by batch, marking the
 * article "done" with the last. The importing() set of article ids is shared state: import adds an
 * id, embed_and_store's guard removes it, and exists_by_source, import and rebuild_ids read it to
 * tell a running import from one a stopped service left behind.
 */
#include "knowledge/store.hpp"

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "crypto/random.hpp"
#include "db/step.hpp"
#include "util/log.hpp"
#include "util/time_text.hpp"
#include "document/parser.hpp"
#include "text/whitespace.hpp"

namespace qv::kb::knowledge {

// Sentinels that callers test with is(), as embed_and_store does with kArticleNotFound;
// kDuplicateContent is returned beside the existing article, not instead of it.
const Error kArticleNotFound = Error::sentinel("article not found");
const Error kDuplicateContent = Error::sentinel("duplicate content");
const Error kKnowledgeBaseNotFound = Error::sentinel("knowledge base not found");

namespace {

Error db_error(const std::exception& e) { return Error(e.what()); }

// A NULL column reads as an empty string, so callers cannot tell an absent text from an empty one.
std::string text_or_empty(const SQLite::Column& c) { return c.isNull() ? std::string() : c.getString(); }

// The inverse of text_or_empty: an empty string is stored as NULL. A NULL source_url then matches
// no row in an equality test, which the import's duplicate query relies on.
void bind_text_or_null(SQLite::Statement& st, int i, const std::string& v) {
    if (v.empty()) st.bind(i);
    else st.bind(i, v);
}

std::string tags_json(const std::vector<std::string>& tags) { return json::write(tags); }

// One list feeds both the insert and the reads, so the 15 names here stay matched to the 15
// placeholders of the insert in import.
#define QV_ARTICLE_COLUMNS                                                                           \
    "id, knowledge_base_id, title, content, content_type, word_count, content_hash, status, feed_id, " \
    "source_url, source_guid, published_at, tags, created_at, updated_at"
constexpr const char* kArticleColumns = QV_ARTICLE_COLUMNS;
// Read beside the columns above, never inserted: an article starts without a failure.
constexpr const char* kArticleReadColumns = QV_ARTICLE_COLUMNS ", error_message";
#undef QV_ARTICLE_COLUMNS

// Reads by position, so the query must select kArticleReadColumns in that order; column 15 is
// error_message. A NULL word_count reads as 0, and NULL or malformed tags as no tags.
Article scan_article(SQLite::Statement& q) {
    Article a;
    a.id = q.getColumn(0).getString();
    a.knowledge_base_id = q.getColumn(1).getString();
    a.title = q.getColumn(2).getString();
    a.content = q.getColumn(3).getString();
    a.content_type = text_or_empty(q.getColumn(4));
    a.word_count = q.getColumn(5).isNull() ? 0 : q.getColumn(5).getInt64();
    a.content_hash = text_or_empty(q.getColumn(6));
    a.status = text_or_empty(q.getColumn(7));
    a.feed_id = text_or_empty(q.getColumn(8));
    a.source_url = text_or_empty(q.getColumn(9));
    a.source_guid = text_or_empty(q.getColumn(10));
    if (!q.getColumn(11).isNull()) a.published_at = rfc3339_text(q.getColumn(11).getString());
    a.tags = parse_tags(q.getColumn(12).isNull() ? "[]" : q.getColumn(12).getString());
    a.created_at = rfc3339_text(text_or_empty(q.getColumn(13)));
    a.updated_at = rfc3339_text(text_or_empty(q.getColumn(14)));
    a.error_message = text_or_empty(q.getColumn(15));
    return a;
}

// Expects id, name, description, created_at, updated_at in that order, as both base queries select
// them.
Base scan_base(SQLite::Statement& q) {
    return Base{q.getColumn(0).getString(), q.getColumn(1).getString(), text_or_empty(q.getColumn(2)),
                rfc3339_text(text_or_empty(q.getColumn(3))), rfc3339_text(text_or_empty(q.getColumn(4)))};
}


// The ids the chunk query selects, read inside the caller's transaction.
Result<std::vector<std::string>> chunk_ids(SQLite::Database& db, const char* query, const std::string& key) {
    // The statement is built inside db::step so a prepare or bind exception becomes an error
    // result; optional lets it outlive the lambda.
    std::vector<std::string> ids;
    std::optional<SQLite::Statement> q;
    if (auto st = db::step("query chunk ids: ", [&] {
            q.emplace(db, query);
            q->bind(1, key);
        });
        !st)
        return fail(st.error());
    // One row per step, each step guarded on its own; a query with no rows gives an empty list.
    for (;;) {
        bool more = false;
        if (auto st = db::step("scan chunk id: ", [&] {
                more = q->executeStep();
                if (more) ids.push_back(q->getColumn(0).getString());
            });
            !st)
            return fail(st.error());
        if (!more) return ids;
    }
}

// The article with its chunks and their vectors, on the caller's connection and transaction, so
// rows and vectors go together. `removed` tells whether an article row was there.
Status remove_rows(SQLite::Database& db, const std::string& id, bool& removed) {
    // The chunk ids are read before their rows go, because the vector cleanup at the end needs
    // them. When no article row exists, `removed` stays false, yet its chunks and vectors are
    // still deleted.
    auto ids = chunk_ids(db, "SELECT id FROM article_chunks WHERE article_id = ?", id);
    if (!ids) return fail(ids.error());
    if (auto st = db::step("delete chunks: ", [&] {
            SQLite::Statement dc(db, "DELETE FROM article_chunks WHERE article_id = ?");
            dc.bind(1, id);
            dc.exec();
        });
        !st)
        return st;
    if (auto st = db::step("delete article: ", [&] {
            SQLite::Statement da(db, "DELETE FROM articles WHERE id = ?");
            da.bind(1, id);
            removed = da.exec() > 0;
        });
        !st)
        return st;
    // Vectors go last, in the same transaction as the rows, so a failure here rolls the row
    // deletions back too.
    return db::step("vec cleanup: ", [&] { vec::delete_vectors(db, *ids); });
}

// The chunks of batch `b`; batch 0 holds chunk 0.
std::span<const document::Chunk> chunk_batch(const std::vector<document::Chunk>& pieces, std::size_t b) {
    // A batch past the end is an empty span, not an overrun. Were kChunkBatch 100 with 250 pieces,
    // batch 2 starts at 200 and holds 50; batch 3 starts at min(250, 300) = 250 and holds none.
    const std::size_t at = std::min(pieces.size(), b * kChunkBatch);
    return {pieces.data() + at, std::min(kChunkBatch, pieces.size() - at)};
}

// Zero or a negative limit gives 10; there is no upper bound.
int clamp_limit(int limit) { return limit <= 0 ? 10 : limit; }

// A failure keeps its reason with the status; any other status clears it.
void set_status(SQLite::Database& db, const std::string& id, const std::string& status,
                const std::string& reason = {}) {
    // An empty reason binds NULL, so setting any status without a reason clears the error_message.
    SQLite::Statement st(db, "UPDATE articles SET status = ?, error_message = ?, updated_at = ? WHERE id = ?");
    st.bind(1, status);
    bind_text_or_null(st, 2, reason);
    st.bind(3, now_text());
    st.bind(4, id);
    st.exec();
}

}  // namespace

// UTC to the microsecond. The seconds come from strftime and the fraction from the remainder: us %
// 1000000 = 500000 prints as ".500000", always six digits, then "Z".
std::string now_text() {
    const auto now = std::chrono::system_clock::now();
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    const std::time_t secs = static_cast<std::time_t>(us / 1000000);
    std::tm tm{};
    ::gmtime_r(&secs, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    return fmt::format("{}.{:06}Z", buf, us % 1000000);
}

// Trims each tag, drops blanks and keeps the first of any repeat, in input order: [" a", "a", "",
// "b "] gives ["a", "b"]. The repeat check is linear per tag.
std::vector<std::string> normalize_tags(const std::vector<std::string>& tags) {
    std::vector<std::string> out;
    for (const auto& raw : tags) {
        std::string t(qv::text::trim(raw));
        if (t.empty()) continue;
        if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(std::move(t));
    }
    return out;
}

// Lenient read; any failure to read an array of strings yields no tags rather than an error.
std::vector<std::string> parse_tags(const std::string& text) {
    auto tags = json::read<std::vector<std::string>>(text, {.policy = json::Policy::Lenient});
    if (!tags) return {};
    return std::move(*tags);
}

// ---- articles ----

Result<bool> ArticleRepo::exists_by_source(const std::string& feed_id, const std::string& key,
                                           const std::string& link) {
    // No feed, or neither guid nor link, cannot identify an item, so it answers false without a
    // query.
    if (feed_id.empty() || (key.empty() && link.empty())) return false;
    // An article that failed (say, embedded before the master key came), or that an import which
    // ended left "processing", does not make its item known: the next fetch imports it again, and
    // the import replaces it.
    std::string sql = "SELECT id, COALESCE(status, '') FROM articles WHERE feed_id = ? AND (";
    // Only the keys given become clauses, and the binds below follow the same order, so
    // placeholder numbers stay aligned.
    if (!key.empty()) sql += "source_guid = ?";
    if (!key.empty() && !link.empty()) sql += " OR ";
    if (!link.empty()) sql += "source_url = ?";
    sql += ")";
    try {
        auto conn = pool_->acquire();
        SQLite::Statement q(*conn, sql);
        int i = 1;
        q.bind(i++, feed_id);
        if (!key.empty()) q.bind(i++, key);
        if (!link.empty()) q.bind(i++, link);
        // Scans every matching row until one counts as known. A "processing" row counts only while
        // its id is in the importing set.
        while (q.executeStep()) {
            const std::string status = q.getColumn(1).getString();
            if (status == "failed") continue;
            if (status == "processing" && !importing().lock()->contains(q.getColumn(0).getString())) continue;
            return true;
        }
        return false;
    } catch (const std::exception& e) {
        return fail(db_error(e).wrap("check article source: "));
    }
}

// The result pairs an optional article with an optional error: a duplicate carries both, a failure
// after the article was stored carries the article or not depending on where it failed.
Imported ArticleRepo::import(const ImportRequest& req, const RequestContext& ctx) {
    if (req.knowledge_base_id.empty()) return {std::nullopt, Error("knowledge_base_id is required")};
    // Parsing can be cut short through ctx.cancel, which then surfaces as a parse error.
    auto doc = document::parse(req.content, req.content_type, req.title, ctx.cancel);
    if (!doc) return {std::nullopt, Error(doc.error()).wrap("parse: ")};

    Article a;
    a.id = "art_" + crypto::uuid_v4();
    a.knowledge_base_id = req.knowledge_base_id;
    a.title = doc->title;
    a.content = doc->body;
    a.content_type = doc->content_type;
    a.word_count = doc->word_count;
    a.content_hash = doc->content_hash;
    a.status = "processing";
    a.feed_id = req.feed_id;
    a.source_url = req.source_url;
    a.source_guid = req.source_guid;
    a.published_at = req.published_at;
    a.tags = normalize_tags(req.tags);
    // The raw now_text form is what gets stored; the reply's form is converted just before the
    // insert runs.
    a.created_at = a.updated_at = now_text();

    // The chunk list fixes the batch count and the indexes used to fill ids and texts below.
    const auto pieces = document::split(a.content, document::with_size_floor(req.split));
    // In chunk order, filled as the batches are written.
    std::vector<std::string> ids(pieces.size());
    std::vector<std::string> texts(pieces.size());
    // Ceiling division, at least 1, so an article with no chunks still has a last batch (empty)
    // and batches - 1 never wraps around.
    const std::size_t batches = std::max<std::size_t>(1, (pieces.size() + kChunkBatch - 1) / kChunkBatch);
    std::optional<Error> chunk_error;

    // Check and insert in one write, so two imports of the same content cannot both pass. A
    // duplicate is an article that made it or is being imported now; one that failed, or stayed
    // "processing" with no import running, gives way to the new import, and so does such an article
    // of the same address, whose page may read differently now. The last batch of chunks shares the
    // commit, the rest follow in writes of their own from the highest down, chunk 0 last, so an
    // article whose chunk 0 is stored has all of them; when they fail, the article stays, "failed". The
    // import answers only after the vectors' commit, whose sync makes these durable too, so they do
    // not wait for the disk.
    std::optional<std::string> existing;
    try {
        auto conn = pool_->write();
        db::UnsyncedCommits unsynced(*conn);
        // IMMEDIATE takes the write lock at the start, so no other write can slip between the
        // duplicate check and the insert.
        SQLite::Transaction tx(*conn, SQLite::TransactionBehavior::IMMEDIATE);
        std::vector<std::string> given_way;
        try {
            // Each half through its own index; no address binds NULL, which matches none.
            SQLite::Statement q(
                *conn,
                "SELECT id, status, content_hash = ?2 FROM articles WHERE rowid IN ("
                "SELECT rowid FROM articles WHERE knowledge_base_id = ?1 AND content_hash = ?2 UNION "
                "SELECT rowid FROM articles WHERE knowledge_base_id = ?1 AND source_url = ?3) "
                "ORDER BY time_order(created_at)");
            // ?1 and ?2 are reused in both halves of the union; ?3 is the address, NULL when none.
            q.bind(1, req.knowledge_base_id);
            q.bind(2, doc->content_hash);
            bind_text_or_null(q, 3, a.source_url);
            // Rows come oldest first, so the oldest live article with the same content becomes
            // `existing`. A live article matching only by address is neither a duplicate nor
            // removed; it stays beside the new one.
            while (q.executeStep()) {
                std::string id = q.getColumn(0).getString();
                const std::string status = text_or_empty(q.getColumn(1));
                const bool stuck = status == "processing" && !importing().lock()->contains(id);
                if (status == "failed" || stuck) given_way.push_back(std::move(id));
                else if (!existing && q.getColumn(2).getInt() == 1)
                    existing = std::move(id);
            }
            // Predecessors are removed only when this import goes ahead; with a duplicate found,
            // nothing is written and the rows stay as they were.
            if (!existing) {
                for (const auto& id : given_way) {
                    bool removed = false;
                    // Thrown so the outer catch reports it as "find by hash"; the transaction's
                    // destructor then rolls back any rows already removed.
                    if (auto st = remove_rows(*conn, id, removed); !st) throw std::runtime_error(st.error().text());
                }
            }
        } catch (const std::exception& e) {
            return {std::nullopt, db_error(e).wrap("find by hash: ")};
        }
        if (!existing) {
            SQLite::Statement ins(*conn, std::string("INSERT INTO articles(") + kArticleColumns +
                                             ") VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
            ins.bind(1, a.id);
            ins.bind(2, a.knowledge_base_id);
            ins.bind(3, a.title);
            ins.bind(4, a.content);
            ins.bind(5, a.content_type);
            ins.bind(6, static_cast<std::int64_t>(a.word_count));
            ins.bind(7, a.content_hash);
            ins.bind(8, a.status);
            bind_text_or_null(ins, 9, a.feed_id);
            bind_text_or_null(ins, 10, a.source_url);
            bind_text_or_null(ins, 11, a.source_guid);
            // No publication time stores NULL rather than an empty text.
            if (a.published_at) ins.bind(12, *a.published_at);
            else ins.bind(12);
            ins.bind(13, tags_json(a.tags));
            ins.bind(14, a.created_at);
            ins.bind(15, a.updated_at);
            // The reply reads as every later read of the row.
            a.created_at = a.updated_at = rfc3339_text(a.created_at);
            ins.exec();
            // The savepoint lets a failed chunk batch be undone while the article row survives, to
            // be committed as "failed" with the reason.
            conn->exec("SAVEPOINT chunks");
            // Batch batches - 1 is the last one, holding the highest indexes.
            if (auto st = insert_chunks(*conn, a.id, chunk_batch(pieces, batches - 1), ids, texts); !st) {
                chunk_error = st.error();
                conn->exec("ROLLBACK TO chunks");
                set_status(*conn, a.id, "failed", chunk_error->text());
            }
            conn->exec("RELEASE chunks");
            // Known as running before any other import can see the row.
            if (!chunk_error) importing().lock()->insert(a.id);
            try {
                tx.commit();
            } catch (...) {
                importing().lock()->erase(a.id);
                throw;
            }
        }
    } catch (const std::exception& e) {
        return {std::nullopt, db_error(e).wrap("insert article: ")};
    }
    // The existing article is read after the transaction ends without writing anything, and
    // returned together with kDuplicateContent.
    if (existing) {
        auto found = get(*existing);
        if (!found) return {std::nullopt, found.error().wrap("find by hash: ")};
        return {std::move(*found), kDuplicateContent};
    }
    // The article was committed as "failed" with this reason; the reply carries only the error.
    if (chunk_error) return {std::nullopt, *chunk_error};
    // Every piece before the last batch remains. On failure the id is dropped from the running set
    // here, because embed_and_store's guard never runs.
    if (auto st = write_remaining_chunks(a.id, pieces, (batches - 1) * kChunkBatch, ids, texts); !st) {
        importing().lock()->erase(a.id);
        return {std::nullopt, st.error()};
    }

    // From here the running mark is released by embed_and_store on every way out.
    return embed_and_store(std::move(a), ids, texts, ctx);
}

// Writes pieces [0, count) in turns, each its own transaction, from the top down. A turn may write
// fewer than a batch when insert_chunks stops for waiting writers: with left = 250 and a batch of
// 100, a turn covers pieces 150 to 249, and if it stops after 30 (249 down to 220), left becomes
// 220 and the next turn starts at 120.
Status ArticleRepo::write_remaining_chunks(const std::string& article_id, const std::vector<document::Chunk>& pieces,
                                           std::size_t count, std::vector<std::string>& ids,
                                           std::vector<std::string>& texts) {
    std::optional<Error> failure;
    for (std::size_t left = count; left > 0 && !failure;) {
        {
            auto lease = pool_->try_write();
            if (!lease) {
                failure = lease.error().wrap("insert article: ");
                break;
            }
            SQLite::Database& db = **lease;
            db::UnsyncedCommits unsynced(db);
            try {
                SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
                SQLite::Statement q(db, "SELECT 1 FROM articles WHERE id = ?");
                q.bind(1, article_id);
                // Deleted meanwhile: nothing is left to mark.
                if (!q.executeStep()) return fail_wrap("update status: ", kArticleNotFound);
                const std::size_t from = left - std::min(left, kChunkBatch);
                auto wrote = insert_chunks(db, article_id, {pieces.data() + from, left - from}, ids, texts,
                                           [&] { return pool_->write_waits(); });
                if (!wrote) {
                    failure = wrote.error();
                    break;
                }
                tx.commit();
                left -= *wrote;
            } catch (const std::exception& e) {
                failure = db_error(e).wrap("insert article: ");
            }
        }
        // Out of the turn, as for the vectors.
        if (!failure) pool_->sync_log();
    }
    if (!failure) return {};
    // The chunks written so far go with the failure, as one write would have taken none.
    try {
        auto conn = pool_->write();
        SQLite::Transaction tx(*conn, SQLite::TransactionBehavior::IMMEDIATE);
        SQLite::Statement dc(*conn, "DELETE FROM article_chunks WHERE article_id = ?");
        dc.bind(1, article_id);
        dc.exec();
        set_status(*conn, article_id, "failed", failure->text());
        tx.commit();
    } catch (const std::exception& e) {
        log_line("[kb] article " + article_id + " left processing: " + db_error(e).text());
    }
    return fail(*failure);
}

// The embedding and the vectors of an article just stored "processing"; "done" or "failed" when it
// returns, unless even that write failed (then the next start fails it).
Imported ArticleRepo::embed_and_store(Article a, const std::vector<std::string>& ids,
                                      const std::vector<std::string>& texts, const RequestContext& ctx) {
    // Clears the running mark on every return and on exceptions, so the id stays marked from
    // import's commit until this method ends.
    struct Running {
        ArticleRepo& repo;
        std::string id;
        ~Running() { repo.importing().lock()->erase(id); }
    } running{*this, a.id};
    // The returned article says "failed" even when recording that status fails; the failure is
    // then only logged.
    auto fail_with = [&](Error e) -> Imported {
        if (auto st = update_status(a.id, "failed", e.text()); !st) {
            log_line("[kb] article " + a.id + " left processing: " + st.error().text());
        }
        a.status = "failed";
        a.error_message = e.text();
        return {std::move(a), std::move(e)};
    };
    try {
        // Batch by batch, each embedded, then written in a write of its own, so another write waits
        // for one batch at most; the article is "done" with the last. When a rebuild made the table
        // anew meanwhile, the vectors are of the model before it: all are made again with the current one.
        const bool embeds = embedder_ && vectors_ && !ids.empty();
        // At most three passes (attempts 0, 1 and 2), repeated only when the index was replaced;
        // each pass embeds every chunk again.
        for (int attempt = 0;; ++attempt) {
            // Taken before embedding, so fit can tell whether the index was rebuilt while this
            // pass ran.
            const std::uint64_t since = vectors_ ? vectors_->generation() : 0;
            Status written = embeds ? Status{} : write_vectors(a.id, {}, {}, true, since);
            // Stops at the first failed write; `written` then holds its error.
            for (std::size_t at = 0; embeds && at < ids.size() && written; at += kVectorBatch) {
                const std::size_t end = std::min(ids.size(), at + kVectorBatch);
                const std::vector<std::string> batch_ids(ids.begin() + at, ids.begin() + end);
                auto made = embed_chunks(batch_ids, {texts.begin() + at, texts.begin() + end}, ctx);
                if (!made) return fail_with(made.error().wrap("embed: "));
                // Only the final batch is flagged last, so the status turns "done" only with the
                // last vectors.
                written = write_vectors(a.id, batch_ids, *made, end == ids.size(), since);
            }
            if (written) break;
            // Deleted meanwhile: nothing is left to mark.
            if (written.error().is(kArticleNotFound))
                return {std::nullopt, written.error().wrap("update status: ")};
            // Any error other than a replaced index, or that error on the third pass, fails the
            // article.
            if (!written.error().is(vec::kIndexReplaced) || attempt == 2) return fail_with(written.error());
        }
    } catch (const std::exception& e) {
        return fail_with(Error(e.what()));
    }
    a.status = "done";
    return {std::move(a), std::nullopt};
}

// Vectors already made, written through the same batched path as an import; with no ids it only
// marks the article done. Generation 0 is passed for the empty case, where fit is never called.
Status ArticleRepo::store_vectors(const std::string& article_id, const std::vector<std::string>& ids,
                                  const std::vector<std::vector<float>>& vecs) {
    if (ids.size() != vecs.size()) return fail("ids and vecs length mismatch");
    if (ids.empty()) return write_vectors(article_id, {}, {}, true, 0);
    const std::uint64_t since = vectors_ ? vectors_->generation() : 0;
    for (std::size_t at = 0; at < ids.size(); at += kVectorBatch) {
        const std::size_t end = std::min(ids.size(), at + kVectorBatch);
        if (auto st = write_vectors(article_id, {ids.begin() + at, ids.begin() + end},
                                    {vecs.begin() + at, vecs.begin() + end}, end == ids.size(), since);
            !st)
            return st;
    }
    return {};
}

// Repeats turns until the span is written, since a turn may stop early. A final turn that wrote
// everything synced on its own commit, so it returns without another sync.
Status ArticleRepo::write_vectors(const std::string& article_id, std::span<const std::string> ids,
                                  std::span<const std::vector<float>> vecs, bool last, std::uint64_t since) {
    for (;;) {
        auto wrote = write_vectors_turn(article_id, ids, vecs, last, since);
        if (!wrote) return fail(wrote.error());
        ids = ids.subspan(*wrote);
        vecs = vecs.subspan(*wrote);
        if (last && ids.empty()) return {};
        // Synced here, outside the turn, what the article's last commit would sync for them
        // anyway: the next synced commit, perhaps a small paste's, is not left to wait for it.
        pool_->sync_log();
        if (ids.empty()) return {};
    }
}

// One write turn: checks the article still exists, fits the index to the vectors' dimension,
// writes what it can, and marks the article done only when this is the last span and all of it was
// written. Returns how many vectors were written.
Result<std::size_t> ArticleRepo::write_vectors_turn(const std::string& article_id, std::span<const std::string> ids,
                                                    std::span<const std::vector<float>> vecs, bool last,
                                                    std::uint64_t since) {
    auto lease = pool_->try_write();
    if (!lease) return fail_wrap("begin tx: ", lease.error());
    SQLite::Database& db = **lease;
    // Only the last batch's commit waits for the disk; it makes the ones before it durable too (a
    // last batch cut short syncs once more).
    std::optional<db::UnsyncedCommits> unsynced;
    // The last span's commit is left synced; every earlier one skips the wait for the disk.
    if (!last) unsynced.emplace(db);
    std::optional<SQLite::Transaction> tx;
    if (auto st = db::step("begin tx: ", [&] { tx.emplace(db, SQLite::TransactionBehavior::IMMEDIATE); }); !st) return fail(st.error());
    bool present = false;
    if (auto st = db::step("find article: ", [&] {
            SQLite::Statement q(db, "SELECT 1 FROM articles WHERE id = ?");
            q.bind(1, article_id);
            present = q.executeStep();
        });
        !st)
        return fail(st.error());
    if (!present) return fail(kArticleNotFound);
    std::size_t wrote = 0;
    if (!ids.empty()) {
        if (!vectors_) return fail("embed: vector index not configured");
        // The dimension is that of the first vector; the span is non-empty here, and embed_chunks
        // checks one vector per text.
        if (auto st = vectors_->fit(db, static_cast<int>(vecs.front().size()), since); !st) {
            if (st.error().is(vec::kIndexReplaced)) return fail(st.error());
            return fail_wrap("embed: ensure vec dim: ", st.error());
        }
        // write_batch may stop short when other writes are waiting; the remainder is written in
        // the next turn.
        auto n = vectors_->write_batch(db, ids, vecs, [&] { return pool_->write_waits(); });
        if (!n) return fail_wrap("embed: ", n.error());
        wrote = *n;
    }
    auto done = db::step("mark done: ", [&] {
        if (last && wrote == ids.size()) {
            // An article done already keeps its time: only its vectors were made again.
            SQLite::Statement up(db,
                                 "UPDATE articles SET status = 'done', error_message = NULL, updated_at = ? "
                                 "WHERE id = ? AND status <> 'done'");
            up.bind(1, now_text());
            up.bind(2, article_id);
            up.exec();
        }
        tx->commit();
    });
    if (!done) return fail(done.error());
    return wrote;
}

// Articles matching kRebuiltArticles, oldest first, minus those whose import is running, since
// those write their own vectors.
Result<std::vector<std::string>> ArticleRepo::rebuild_ids() {
    std::vector<std::string> ids;
    try {
        auto conn = pool_->acquire();
        SQLite::Statement q(*conn, "SELECT id FROM articles WHERE " + std::string(kRebuiltArticles) +
                                       " ORDER BY time_order(created_at) ASC");
        while (q.executeStep()) ids.push_back(q.getColumn(0).getString());
    } catch (const std::exception& e) {
        return fail_wrap("query done articles: ", db_error(e));
    }
    auto running = importing().lock();
    std::erase_if(ids, [&](const std::string& id) { return running->contains(id); });
    return ids;
}

// Writes the pieces in reverse and records each chunk's id and text in the slot of its index, so
// ids and texts must be as long as the whole chunk list. With `enough` set, at least one row is
// written before it can stop, and the return tells how many.
Result<std::size_t> ArticleRepo::insert_chunks(SQLite::Database& db, const std::string& article_id,
                                               std::span<const document::Chunk> pieces,
                                               std::vector<std::string>& ids, std::vector<std::string>& texts,
                                               const std::function<bool()>& enough) {
    if (pieces.empty()) return 0;
    std::optional<SQLite::Statement> ins;
    if (auto st = db::step("prepare chunk insert: ", [&] {
            ins.emplace(db, "INSERT INTO article_chunks(id, article_id, content, chunk_index, token_count, "
                            "created_at) VALUES (?,?,?,?,?,?)");
        });
        !st)
        return fail(st.error());
    // All chunks of one call share a creation time.
    const std::string at = now_text();
    std::size_t wrote = 0;
    // The last first: cut short anywhere, the chunks stored are the last ones, chunk 0 never
    // before the others.
    for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
        const document::Chunk& c = *it;
        std::string id = "chk_" + crypto::uuid_v4();
        if (auto st = db::step(fmt::format("insert chunk {}: ", c.index), [&] {
                ins->bind(1, id);
                ins->bind(2, article_id);
                ins->bind(3, c.content);
                ins->bind(4, c.index);
                ins->bind(5, c.token_count);
                ins->bind(6, at);
                ins->exec();
                ins->reset();
            });
            !st)
            return fail(st.error());
        // The chunk's index is its slot; indexes run from 0 to one less than the chunk count.
        ids[static_cast<std::size_t>(c.index)] = std::move(id);
        texts[static_cast<std::size_t>(c.index)] = c.content;
        ++wrote;
        if (enough && enough()) break;
    }
    return wrote;
}

Result<std::vector<std::vector<float>>> ArticleRepo::embed_chunks(const std::vector<std::string>& ids,
                                                                   const std::vector<std::string>& texts,
                                                                   const RequestContext& ctx) {
    // The embedder must return one vector per text; any other count is an error rather than a
    // mismatched write.
    auto vecs = embedder_->embed_batch(texts, ctx);
    if (!vecs) return fail_wrap("embed batch: ", vecs.error());
    if (vecs->size() != ids.size())
        return fail(fmt::format("embed batch: {} vectors for {} texts", vecs->size(), ids.size()));
    return std::move(*vecs);
}

// A single statement on a write connection, outside any explicit transaction.
Status ArticleRepo::update_status(const std::string& id, const std::string& status, const std::string& reason) {
    try {
        auto conn = pool_->write();
        set_status(*conn, id, status, reason);
        return {};
    } catch (const std::exception& e) {
        return fail_wrap("update status: ", db_error(e));
    }
}

Result<Article> ArticleRepo::get(const std::string& id) {
    try {
        auto conn = pool_->acquire();
        SQLite::Statement q(*conn, std::string("SELECT ") + kArticleReadColumns + " FROM articles WHERE id = ?");
        q.bind(1, id);
        // No row gives the sentinel, so callers can tell absence from a database error.
        if (!q.executeStep()) return fail(kArticleNotFound);
        return scan_article(q);
    } catch (const std::exception& e) {
        return fail_wrap("scan article: ", db_error(e));
    }
}

// The total counts all articles of the base, independent of limit and offset. Rows come newest
// first, with rowid breaking ties between equal times; the offset is used as given.
Result<Listed<Article>> ArticleRepo::list(const std::string& kb_id, int limit, std::int64_t offset) {
    Listed<Article> out;
    try {
        auto conn = pool_->acquire();
        {
            SQLite::Statement c(*conn, "SELECT COUNT(*) FROM articles WHERE knowledge_base_id = ?");
            c.bind(1, kb_id);
            c.executeStep();
            out.total = c.getColumn(0).getInt64();
        }
        SQLite::Statement q(*conn, std::string("SELECT ") + kArticleReadColumns +
                                       " FROM articles WHERE knowledge_base_id = ? "
                                       "ORDER BY time_order(created_at) DESC, rowid DESC LIMIT ? OFFSET ?");
        q.bind(1, kb_id);
        q.bind(2, clamp_limit(limit));
        q.bind(3, static_cast<std::int64_t>(offset));
        while (q.executeStep()) out.rows.push_back(scan_article(q));
    } catch (const std::exception& e) {
        return fail_wrap("query articles: ", db_error(e));
    }
    return out;
}

Result<ArticleStatus> ArticleRepo::status(const std::string& id) {
    try {
        auto conn = pool_->acquire();
        SQLite::Statement q(*conn, "SELECT status, error_message FROM articles WHERE id = ?");
        q.bind(1, id);
        // A missing article is the sentinel; a NULL status or message reads as empty.
        if (!q.executeStep()) return fail(kArticleNotFound);
        return ArticleStatus{text_or_empty(q.getColumn(0)), text_or_empty(q.getColumn(1))};
    } catch (const std::exception& e) {
        return fail(db_error(e));
    }
}

// Ordered by chunk index; a NULL token count reads as 0.
Result<std::vector<ChunkRow>> ArticleRepo::chunks(const std::string& id) {
    std::vector<ChunkRow> out;
    try {
        auto conn = pool_->acquire();
        SQLite::Statement q(*conn,
                            "SELECT id, article_id, content, chunk_index, token_count, created_at FROM article_chunks "
                            "WHERE article_id = ? ORDER BY chunk_index");
        q.bind(1, id);
        while (q.executeStep()) {
            out.push_back(ChunkRow{q.getColumn(0).getString(), q.getColumn(1).getString(), q.getColumn(2).getString(),
                                   q.getColumn(3).getInt(), q.getColumn(4).isNull() ? 0 : q.getColumn(4).getInt(),
                                   rfc3339_text(text_or_empty(q.getColumn(5)))});
        }
    } catch (const std::exception& e) {
        return fail_wrap("query chunks: ", db_error(e));
    }
    return out;
}

// IMMEDIATE as well, so reading the chunk ids and deleting them see the same rows.
Status ArticleRepo::remove(const std::string& id) {
    auto lease = pool_->try_write();
    if (!lease) return fail_wrap("begin tx: ", lease.error());
    SQLite::Database& db = **lease;
    // Immediate: the chunk ids read first must still be those deleted, and a concurrent import's
    // write must wait for this one rather than fail on a lock upgrade.
    std::optional<SQLite::Transaction> tx;
    if (auto st = db::step("begin tx: ", [&] { tx.emplace(db, SQLite::TransactionBehavior::IMMEDIATE); }); !st) return st;
    bool removed = false;
    if (auto st = remove_rows(db, id, removed); !st) return st;
    // Absence is known only after the deletes ran, so returning without commit is what undoes
    // them.
    if (!removed) return fail(kArticleNotFound);  // the transaction rolls back
    return db::step("commit: ", [&] { tx->commit(); });
}

// Embeds arbitrary texts without storing anything; fails when no embedder was given.
Result<std::vector<std::vector<float>>> ArticleRepo::embed_texts(const std::vector<std::string>& texts,
                                                                  const RequestContext& ctx) {
    if (!embedder_) return fail("embedder not configured");
    return embedder_->embed_batch(texts, ctx);
}

// ---- knowledge bases ----

Result<Base> Repo::create(const std::string& name, const std::string& description) {
    // The stored times are the raw now_text form; the returned base carries the converted form in
    // both fields.
    if (name.empty()) return fail("name is required");
    const std::string at = now_text();
    Base b{"kb_" + crypto::uuid_v4(), name, description, rfc3339_text(at), ""};
    b.updated_at = b.created_at;
    try {
        auto conn = pool_->write();
        SQLite::Statement ins(*conn,
                              "INSERT INTO knowledge_bases(id, name, description, created_at, updated_at) "
                              "VALUES (?,?,?,?,?)");
        ins.bind(1, b.id);
        ins.bind(2, b.name);
        ins.bind(3, b.description);
        ins.bind(4, at);
        ins.bind(5, at);
        ins.exec();
    } catch (const std::exception& e) {
        return fail_wrap("insert kb: ", db_error(e));
    }
    return b;
}

Result<Base> Repo::get(const std::string& id) {
    try {
        auto conn = pool_->acquire();
        SQLite::Statement q(*conn,
                            "SELECT id, name, description, created_at, updated_at FROM knowledge_bases WHERE id = ?");
        q.bind(1, id);
        if (!q.executeStep()) return fail(kKnowledgeBaseNotFound);
        return scan_base(q);
    } catch (const std::exception& e) {
        return fail_wrap("scan kb: ", db_error(e));
    }
}

Result<Listed<Base>> Repo::list(int limit, std::int64_t offset) {
    Listed<Base> out;
    try {
        auto conn = pool_->acquire();
        {
            SQLite::Statement c(*conn, "SELECT COUNT(*) FROM knowledge_bases");
            c.executeStep();
            out.total = c.getColumn(0).getInt64();
        }
        SQLite::Statement q(*conn,
                            "SELECT id, name, description, created_at, updated_at FROM knowledge_bases "
                            "ORDER BY time_order(updated_at) DESC, rowid DESC LIMIT ? OFFSET ?");
        q.bind(1, clamp_limit(limit));
        q.bind(2, static_cast<std::int64_t>(offset));
        while (q.executeStep()) out.rows.push_back(scan_base(q));
    } catch (const std::exception& e) {
        return fail_wrap("query kb: ", db_error(e));
    }
    return out;
}

// Refreshes updated_at; no matching row gives the sentinel, and the reply is read back from the
// database.
Result<Base> Repo::update(const std::string& id, const std::string& name, const std::string& description) {
    if (name.empty()) return fail("name is required");
    try {
        auto conn = pool_->write();
        SQLite::Statement up(*conn, "UPDATE knowledge_bases SET name = ?, description = ?, updated_at = ? WHERE id = ?");
        up.bind(1, name);
        up.bind(2, description);
        up.bind(3, now_text());
        up.bind(4, id);
        if (up.exec() == 0) return fail(kKnowledgeBaseNotFound);
    } catch (const std::exception& e) {
        return fail_wrap("update kb: ", db_error(e));
    }
    return get(id);
}

// Everything in one transaction: chunk ids first, then chunks, articles, feeds and the base row.
// Vectors are deleted only once the base proved to exist; a missing base returns before commit, so
// the transaction rolls back and nothing is deleted.
Status Repo::remove(const std::string& id) {
    auto lease = pool_->try_write();
    if (!lease) return fail_wrap("begin tx: ", lease.error());
    SQLite::Database& db = **lease;
    std::optional<SQLite::Transaction> tx;
    if (auto st = db::step("begin tx: ", [&] { tx.emplace(db, SQLite::TransactionBehavior::IMMEDIATE); }); !st) return st;
    auto ids = chunk_ids(db,
                         "SELECT c.id FROM article_chunks c JOIN articles a ON a.id = c.article_id "
                         "WHERE a.knowledge_base_id = ?",
                         id);
    if (!ids) return fail(ids.error());
    bool removed = false;
    if (auto st = db::step("delete kb: ", [&] {
            // Feeds go with their base, so a base with a feed can be deleted as the dialog promises.
            for (const char* sql : {"DELETE FROM article_chunks WHERE article_id IN "
                                    "(SELECT id FROM articles WHERE knowledge_base_id = ?)",
                                    "DELETE FROM articles WHERE knowledge_base_id = ?",
                                    "DELETE FROM feeds WHERE knowledge_base_id = ?"}) {
                SQLite::Statement st(db, sql);
                st.bind(1, id);
                st.exec();
            }
            SQLite::Statement del(db, "DELETE FROM knowledge_bases WHERE id = ?");
            del.bind(1, id);
            removed = del.exec() > 0;
        });
        !st)
        return st;
    if (!removed) return fail(kKnowledgeBaseNotFound);
    // The ids were read before their rows were deleted, so the vectors can still be found.
    if (auto st = db::step("vec cleanup: ", [&] { vec::delete_vectors(db, *ids); }); !st) return st;
    return db::step("commit: ", [&] { tx->commit(); });
}

}  // namespace qv::kb::knowledge
