#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/pool.hpp"
#include "document/splitter.hpp"
#include "errors/error.hpp"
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
    nlohmann::ordered_json to_json() const;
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
    nlohmann::ordered_json to_json() const;
};

struct ChunkRow {
    std::string id;
    std::string article_id;
    std::string content;
    int chunk_index = 0;
    int token_count = 0;
    std::string created_at;
    nlohmann::ordered_json to_json() const;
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

// At start, before serving: no import runs yet, so an article still "processing" was cut off by the
// end of the last run. It becomes "failed" (a re-import then replaces it). Returns how many.
Result<int> fail_interrupted_imports(db::Pool& pool);

// Trimmed, empties and exact repeats dropped, first occurrence order kept.
std::vector<std::string> normalize_tags(const std::vector<std::string>& tags);
// A JSON array of strings, else no tags.
std::vector<std::string> parse_tags(const std::string& text);

class ArticleRepo {
public:
    ArticleRepo(std::shared_ptr<db::Pool> pool, std::shared_ptr<Embedder> embedder,
                std::shared_ptr<vec::Repo> vectors)
        : pool_(std::move(pool)), embedder_(std::move(embedder)), vectors_(std::move(vectors)) {}

    // Parse, duplicate check, store, split, store chunks, embed, index, mark done. A failed chunk
    // store or embedding marks the article "failed"; a later import of the same content replaces it.
    // `ctx` bounds the embedding: a client that leaves ends it.
    Imported import(const ImportRequest& req, const RequestContext& ctx = {});
    Result<Article> get(const std::string& id);
    // Whether the feed already imported the item: its key as `source_guid` or its link as
    // `source_url`, among that feed's articles only.
    Result<bool> exists_by_source(const std::string& feed_id, const std::string& key, const std::string& link);
    Result<Listed<Article>> list(const std::string& kb_id, int limit, std::int64_t offset);
    Result<std::string> status(const std::string& id);
    Result<std::vector<ChunkRow>> chunks(const std::string& id);
    // The article, its chunks and their vectors in one transaction.
    Status remove(const std::string& id);
    Result<std::vector<std::vector<float>>> embed_texts(const std::vector<std::string>& texts,
                                                        const RequestContext& ctx = {});

private:
    Status update_status(const std::string& id, const std::string& status);
    // All chunks in one transaction; `ids` and `texts` in chunk order, empty on failure.
    Status insert_chunks(const std::string& article_id, const std::vector<document::Chunk>& pieces,
                         std::vector<std::string>& ids, std::vector<std::string>& texts);
    Status embed_chunks(const std::vector<std::string>& ids, const std::vector<std::string>& texts,
                        const RequestContext& ctx);

    std::shared_ptr<db::Pool> pool_;
    std::shared_ptr<Embedder> embedder_;
    std::shared_ptr<vec::Repo> vectors_;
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
