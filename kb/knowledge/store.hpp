#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "db/pool.hpp"
#include "document/splitter.hpp"
#include "errors/error.hpp"
#include "json/codec.hpp"
#include "util/guarded.hpp"
#include "util/request_context.hpp"
#include "vec/repo.hpp"

namespace qv::kb::knowledge {

extern const Error kArticleNotFound;        // "article not found"
extern const Error kDuplicateContent;       // "duplicate content"
extern const Error kKnowledgeBaseNotFound;  // "knowledge base not found"

// Times are stored and sent as RFC 3339 text in UTC with microseconds, so text order is time order.
std::string now_text();

struct Base {
    std::string id;
    std::string name;
    std::string description;
    std::string created_at;
    std::string updated_at;
};

struct Article {
    std::string id;
    std::string knowledge_base_id;
    std::string title;
    std::string content;
    std::string content_type;
    long long word_count = 0;
    std::string content_hash;
    std::string status;
    std::string feed_id;
    std::string source_url;
    std::string source_guid;
    std::optional<std::string> published_at;
    std::vector<std::string> tags;
    std::string created_at;
    std::string updated_at;
    // Why a "failed" article failed, as the error read; empty otherwise.
    std::string error_message;
};

struct ArticleStatus {
    std::string status;
    std::string error_message;
};

struct ChunkRow {
    std::string id;
    std::string article_id;
    std::string content;
    int chunk_index = 0;
    int token_count = 0;
    std::string created_at;
};

template <class T>
struct Listed {
    std::vector<T> rows;
    std::int64_t total = 0;
};

// One vector per text, in order, all of one length; provider calls end with `ctx`.
class Embedder {
public:
    virtual ~Embedder() = default;
    virtual Result<std::vector<std::vector<float>>> embed_batch(const std::vector<std::string>& texts,
                                                                const RequestContext& ctx) = 0;
};

struct ImportRequest {
    std::string knowledge_base_id;
    std::string title;
    std::string content;
    std::string content_type;
    document::SplitConfig split;
    std::string feed_id;
    std::string source_url;
    std::string source_guid;
    std::optional<std::string> published_at;
    std::vector<std::string> tags;
};

// What an import leaves: the article (the stored one, or the existing one for a duplicate) and the
// failure, either of which may be absent.
struct Imported {
    std::optional<Article> article;
    std::optional<Error> error;
};

// Trimmed, empties and exact repeats dropped, first occurrence order kept.
std::vector<std::string> normalize_tags(const std::vector<std::string>& tags);
// A JSON array of strings, else no tags.
std::vector<std::string> parse_tags(const std::string& text);

// The articles an index rebuild embeds, as a condition on `articles`: those "done", and those that
// failed or stayed "processing" for want of vectors, which have their chunks and become "done".
inline constexpr std::string_view kRebuiltArticles =
    "status = 'done' OR (status IN ('failed', 'processing') "
    "AND EXISTS (SELECT 1 FROM article_chunks c WHERE c.article_id = articles.id))";

// Vectors written in one write at most: a write that comes to wait ends the batch early, so a small
// write waits for one vector's insert and a commit, not for the batch.
inline constexpr std::size_t kVectorBatch = 32;
// Chunks written in one write at most, for the same reason: a few milliseconds of inserts. They go
// from the highest down, chunk 0 last, so a stored chunk 0 says the article's chunks are whole.
inline constexpr std::size_t kChunkBatch = 256;

// The articles whose import runs now in this service: every article store of the service shares
// one, so the rebuild leaves them to their import, and a "processing" article outside it was left
// so by an import that ended.
using RunningImports = Guarded<std::unordered_set<std::string>>;

class ArticleRepo {
public:
    ArticleRepo(std::shared_ptr<db::Pool> pool, std::shared_ptr<Embedder> embedder,
                std::shared_ptr<vec::Repo> vectors, std::shared_ptr<RunningImports> running)
        : pool_(std::move(pool)),
          embedder_(std::move(embedder)),
          vectors_(std::move(vectors)),
          running_(std::move(running)) {}

    // Parse, duplicate check, store, split, store chunks, embed, index, mark done. A failed chunk
    // store or embedding marks the article "failed"; a later import of the same content replaces it,
    // as it replaces one left "processing" by no running import. `ctx` bounds the embedding: a client
    // that leaves ends it.
    Imported import(const ImportRequest& req, const RequestContext& ctx = {});
    // The vectors of the article's chunks, in writes of kVectorBatch, and its "done" with the last,
    // while the article is there: kArticleNotFound when it went meanwhile (its chunks and their
    // vectors with it), and no further vector is written. `ids` and `vecs` pair up; with none, only
    // the status changes. An article "done" already keeps its `updated_at`.
    Status store_vectors(const std::string& article_id, const std::vector<std::string>& ids,
                         const std::vector<std::vector<float>>& vecs);
    // What an index rebuild embeds (`kRebuiltArticles`), oldest first, less the articles an import
    // is embedding now, which end "done" or "failed" by themselves.
    Result<std::vector<std::string>> rebuild_ids();
    Result<Article> get(const std::string& id);
    // Whether the feed already imported the item: its key as `source_guid` or its link as
    // `source_url`, among that feed's articles only.
    Result<bool> exists_by_source(const std::string& feed_id, const std::string& key, const std::string& link);
    Result<Listed<Article>> list(const std::string& kb_id, int limit, std::int64_t offset);
    Result<ArticleStatus> status(const std::string& id);
    Result<std::vector<ChunkRow>> chunks(const std::string& id);
    // The article, its chunks and their vectors in one transaction.
    Status remove(const std::string& id);
    Result<std::vector<std::vector<float>>> embed_texts(const std::vector<std::string>& texts,
                                                        const RequestContext& ctx = {});

private:
    Imported embed_and_store(Article a, const std::vector<std::string>& ids, const std::vector<std::string>& texts,
                             const RequestContext& ctx);
    Status update_status(const std::string& id, const std::string& status, const std::string& reason = {});
    // The chunks `pieces` on `db`, inside the caller's transaction, the last one first; their ids
    // and texts go to `ids` and `texts` at their chunk index. With `enough`, asked after each
    // chunk, they may end early. How many were stored, the last ones of `pieces`.
    Result<std::size_t> insert_chunks(SQLite::Database& db, const std::string& article_id,
                                      std::span<const document::Chunk> pieces, std::vector<std::string>& ids,
                                      std::vector<std::string>& texts, const std::function<bool()>& enough = {});
    // The first `count` chunks of an article stored "processing", from the highest down, kChunkBatch
    // in a write, fewer when another write comes to wait; on a failure the article is "failed"
    // without chunks.
    Status write_remaining_chunks(const std::string& article_id, const std::vector<document::Chunk>& pieces,
                                  std::size_t count, std::vector<std::string>& ids, std::vector<std::string>& texts);
    // One batch of an article's vectors, with its "done" when it is the `last`; the table's size is
    // fitted to them, as of the index's generation `since`. In one write, unless another write
    // comes to wait for it: then in as many as it takes.
    Status write_vectors(const std::string& article_id, std::span<const std::string> ids,
                         std::span<const std::vector<float>> vecs, bool last, std::uint64_t since);
    // The first of those vectors in one write, up to a write that comes to wait; how many.
    Result<std::size_t> write_vectors_turn(const std::string& article_id, std::span<const std::string> ids,
                                           std::span<const std::vector<float>> vecs, bool last,
                                           std::uint64_t since);
    // One vector per chunk text.
    Result<std::vector<std::vector<float>>> embed_chunks(const std::vector<std::string>& ids,
                                                         const std::vector<std::string>& texts,
                                                         const RequestContext& ctx);

    std::shared_ptr<db::Pool> pool_;
    std::shared_ptr<Embedder> embedder_;
    std::shared_ptr<vec::Repo> vectors_;
    std::shared_ptr<RunningImports> running_;
    RunningImports& importing() { return *running_; }
};

class Repo {
public:
    explicit Repo(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)) {}
    Result<Base> create(const std::string& name, const std::string& description);
    Result<Base> get(const std::string& id);
    Result<Listed<Base>> list(int limit, std::int64_t offset);
    Result<Base> update(const std::string& id, const std::string& name, const std::string& description);
    // The base with its feeds, articles, chunks and vectors, in one transaction.
    Status remove(const std::string& id);

private:
    std::shared_ptr<db::Pool> pool_;
};

}  // namespace qv::kb::knowledge

template <>
struct qv::json::Record<qv::kb::knowledge::Base> {
    using T = qv::kb::knowledge::Base;
    static constexpr std::string_view name = "Base";
    static inline const auto fields = std::tuple{
        required("id", &T::id),
        required("name", &T::name),
        required("description", &T::description),
        required("created_at", &T::created_at),
        required("updated_at", &T::updated_at),
    };
};

template <>
struct qv::json::Record<qv::kb::knowledge::Article> {
    using T = qv::kb::knowledge::Article;
    static constexpr std::string_view name = "Article";
    static inline const auto fields = std::tuple{
        required("id", &T::id),
        required("knowledge_base_id", &T::knowledge_base_id),
        required("title", &T::title),
        required("content", &T::content),
        required("content_type", &T::content_type),
        required("word_count", &T::word_count),
        required("content_hash", &T::content_hash),
        required("status", &T::status),
        defaulted("feed_id", &T::feed_id).when_not_empty(),
        defaulted("source_url", &T::source_url).when_not_empty(),
        defaulted("source_guid", &T::source_guid).when_not_empty(),
        optional("published_at", &T::published_at).when_present(),
        defaulted("tags", &T::tags).when_not_empty(),
        required("created_at", &T::created_at),
        required("updated_at", &T::updated_at),
        defaulted("error_message", &T::error_message).when_not_empty(),
    };
};

template <>
struct qv::json::Record<qv::kb::knowledge::ChunkRow> {
    using T = qv::kb::knowledge::ChunkRow;
    static constexpr std::string_view name = "ChunkRow";
    static inline const auto fields = std::tuple{
        required("id", &T::id),
        required("article_id", &T::article_id),
        required("content", &T::content),
        required("chunk_index", &T::chunk_index),
        required("token_count", &T::token_count),
        required("created_at", &T::created_at),
    };
};

// A list reply: every row's count and the page, null when the page is empty.
template <class T>
struct qv::json::Codec<qv::kb::knowledge::Listed<T>> {
    static void write(Writer& w, const qv::kb::knowledge::Listed<T>& l) {
        w.begin_object();
        w.key("total");
        w.integer(l.total);
        w.key("list");
        if (l.rows.empty()) {
            w.null();
        } else {
            Codec<std::vector<T>>::write(w, l.rows);
        }
        w.end_object();
    }
};
