/*
 * Finds the chunks of one knowledge base nearest to a query vector and fills them with their
 * article data. search_in_base encodes the query and asks the vec_chunks index through nearest;
 * hydrate_hits then joins the hit ids to article_chunks and articles, keeping index order and
 * dropping chunks of other bases. A partitioned table is asked within the base, while an
 * unpartitioned one is asked ever wider and at last scanned whole by scan_base. hydrate_in_kb and
 * hydrate_materials_in_kb fill given chunk ids restricted to a base, and LazyEmbedder reads the
 * current configuration on each batch.
 */
#include "knowledge/search.hpp"

#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <map>
#include <optional>
#include <unordered_map>

#include "text/whitespace.hpp"
#include "db/step.hpp"
#include "util/time_text.hpp"
#include "util/log.hpp"
#include "vec/repo.hpp"

namespace qv::kb::knowledge {

namespace {
// Keeps the provider's text as the error's detail when there is one.
Error from_embedding(const embedding::Error& e) {
    if (e.provider) return Error::with_detail(e.text, *e.provider);
    return Error(e.text);
}
}  // namespace

// Example: 0 or -3 gives 5, 10 stays 10, and anything above vec::Repo::kMaxK is cut to it.
int clamp_top_k(std::int64_t top_k) {
    if (top_k <= 0) return 5;
    return static_cast<int>(std::min<std::int64_t>(top_k, vec::Repo::kMaxK));
}

std::optional<std::vector<std::string>> parse_search_tags(const std::string& text) {
    using Tags = std::optional<std::vector<std::string>>;
    // Whitespace-only text gives an empty list without parsing.
    if (qv::text::trim(text).empty()) return std::vector<std::string>{};
    // A stored text that is not an array of strings gives no tags rather than a failed search.
    auto tags = json::read<Tags>(text, {.policy = json::Policy::Lenient});
    if (!tags) return std::vector<std::string>{};
    return std::move(*tags);
}

namespace {

// Column order read by scan_hit, indexes 0 to 8; scan_base appends its distance as column 9.
constexpr const char* kHitColumns =
    "SELECT c.id, c.article_id, a.title, c.content, c.chunk_index, c.created_at, COALESCE(a.source_url, ''), "
    "a.published_at, COALESCE(a.tags, '[]')";

// The distance comes from the caller: the index's value in hydrate_hits, the computed one in
// scan_base. A NULL published_at leaves the field unset.
SearchResult scan_hit(SQLite::Statement& q, double distance) {
    SearchResult r;
    r.distance = distance;
    r.chunk_id = q.getColumn(0).getString();
    r.article_id = q.getColumn(1).getString();
    r.title = q.getColumn(2).getString();
    r.content = q.getColumn(3).getString();
    r.chunk_index = q.getColumn(4).getInt();
    r.created_at = q.getColumn(5).isNull() ? std::string() : rfc3339_text(q.getColumn(5).getString());
    r.source_url = q.getColumn(6).getString();
    if (!q.getColumn(7).isNull()) r.published_at = rfc3339_text(q.getColumn(7).getString());
    r.tags = parse_search_tags(q.getColumn(8).getString());
    return r;
}

// Every chunk of the base ranked by its distance: exact whatever the share of the base in the index.
std::vector<SearchResult> scan_base(SQLite::Database& db, const std::string& kb_id, const std::string& blob, int k) {
    // ?1 is compared with every embedding of the base; ties in distance are broken by c.rowid, so
    // equal distances come out in a stable order.
    SQLite::Statement q(db, std::string(kHitColumns) +
                                ", vec_distance_l2(v.embedding, ?1) AS d "
                                "FROM articles a JOIN article_chunks c ON c.article_id = a.id "
                                "CROSS JOIN vec_chunks v ON v.chunk_id = c.id "
                                "WHERE a.knowledge_base_id = ?2 ORDER BY d, c.rowid LIMIT ?3");
    q.bind(1, blob.data(), static_cast<int>(blob.size()));
    q.bind(2, kb_id);
    q.bind(3, k);
    std::vector<SearchResult> out;
    while (q.executeStep()) out.push_back(scan_hit(q, q.getColumn(9).getDouble()));
    return out;
}

}  // namespace

namespace {

constexpr const char* kNearestInBase =
    "SELECT chunk_id, distance FROM vec_chunks WHERE embedding MATCH ? AND k = ? AND knowledge_base_id = ? "
    "ORDER BY distance";
constexpr const char* kNearest = "SELECT chunk_id, distance FROM vec_chunks WHERE embedding MATCH ? AND k = ? ORDER BY distance";
// Hydrations of up to this many hits keep their statement (one text per count) with the connection.
constexpr std::size_t kKeptHydrationSize = 64;

// The index's nearest `k` to the query, nearest first; with `kb_id`, within that base's partition.
std::vector<std::pair<std::string, double>> nearest(db::Pool::Lease& conn, const std::string& blob, int k,
                                                    const std::string* kb_id) {
    // The statement is taken from the connection, and the choice between the two texts sets how
    // many parameters are bound below.
    auto knn = conn.statement(kb_id != nullptr ? kNearestInBase : kNearest);
    knn->bind(1, blob.data(), static_cast<int>(blob.size()));
    knn->bind(2, k);
    if (kb_id != nullptr) knn->bind(3, *kb_id);
    std::vector<std::pair<std::string, double>> hits;
    hits.reserve(static_cast<std::size_t>(k));
    while (knn->executeStep()) hits.emplace_back(knn->getColumn(0).getString(), knn->getColumn(1).getDouble());
    return hits;
}

// The hits that belong to the base, filled in one query, in hit order, at most `k`.
std::vector<SearchResult> hydrate_hits(db::Pool::Lease& conn, const std::string& kb_id,
                                       const std::vector<std::pair<std::string, double>>& hits, int k) {
    std::vector<SearchResult> out;
    if (hits.empty()) return out;
    std::string marks;
    // One placeholder per hit, duplicates included; the base id is bound after them.
    for (std::size_t i = 0; i < hits.size(); ++i) marks += i ? ",?" : "?";
    const std::string sql = std::string(kHitColumns) +
                            // Chunks first, found by their ids: led by the base's index instead,
                            // the plan reads every chunk of the base.
                            " FROM article_chunks c CROSS JOIN articles a ON a.id = c.article_id "
                            "WHERE c.id IN (" + marks + ") AND a.knowledge_base_id = ?";
    // Indexed by hit position, so results keep the index's nearest-first order whatever order
    // SQLite returns rows in.
    std::vector<std::optional<SearchResult>> rows(hits.size());
    auto fill = [&](SQLite::Statement& q) {
        int n = 1;
        for (const auto& h : hits) q.bind(n++, h.first);
        q.bind(n, kb_id);
        std::unordered_map<std::string_view, std::size_t> at;
        at.reserve(hits.size());
        // emplace keeps the first position of a repeated id; the loop below copies that row to
        // later positions. The keys view into `hits`, which outlives the map.
        for (std::size_t i = 0; i < hits.size(); ++i) at.emplace(hits[i].first, i);
        while (q.executeStep()) {
            auto it = at.find(q.getColumn(0).getText());
            if (it == at.end()) continue;
            rows[it->second] = scan_hit(q, hits[it->second].second);
        }
    };
    // Up to 64 hits reuse a statement kept by its text, one per hit count, so this function adds
    // at most 64 texts; larger ones are prepared once and dropped.
    if (hits.size() <= kKeptHydrationSize) {
        auto q = conn.statement(sql);
        fill(*q);
    } else {
        SQLite::Statement q(*conn, sql);
        fill(q);
    }
    // An id the index gave twice (a table of the old form, not keyed by chunk) is filled at each place.
    for (std::size_t i = 0; i < hits.size(); ++i) {
        if (!rows[i]) {
            // Only earlier positions are searched, and the copy takes this position's own
            // distance.
            for (std::size_t j = 0; j < i; ++j) {
                if (rows[j] && hits[j].first == hits[i].first) {
                    rows[i] = *rows[j];
                    rows[i]->distance = hits[i].second;
                    break;
                }
            }
        }
        if (!rows[i]) continue;
        out.push_back(std::move(*rows[i]));
        // Stops at k even when more hits belong to the base.
        if (static_cast<int>(out.size()) == k) break;
    }
    return out;
}

}  // namespace

Result<std::vector<SearchResult>> search_in_base(db::Pool& pool, const std::string& kb_id,
                                                 std::span<const float> query, std::int64_t top_k,
                                                 double threshold) {
    const int k = clamp_top_k(top_k);
    std::vector<SearchResult> out;
    try {
        auto conn = pool.acquire();
        const std::string blob = vec::encode(query);
        // The partitioned path needs one query: everything it returns already belongs to the base.
        if (vec::table_shape(conn).partitioned) {
            // The base's own partition answers its k nearest at once.
            std::vector<std::pair<std::string, double>> hits;
            if (auto st = db::step("knn query: ", [&] { hits = nearest(conn, blob, k, &kb_id); }); !st)
                return fail(st.error());
            out = hydrate_hits(conn, kb_id, hits, k);
        } else {
            // A table without partitions answers nearest neighbours of all bases together, at about the
            // same cost for any k, so the first ask is generous. It widens until k of them belong to this
            // base or the index is exhausted; when even the widest ask falls short, the base's own chunks
            // are ranked.
            for (int ask = std::min(vec::Repo::kMaxK, std::max(k * 16, 256));;
                 ask = std::min(vec::Repo::kMaxK, ask * 4)) {
                std::vector<std::pair<std::string, double>> hits;
                if (auto st = db::step("knn query: ", [&] { hits = nearest(conn, blob, ask, nullptr); }); !st)
                    return fail(st.error());
                // Fewer rows than asked means the whole index was returned, so a wider ask finds
                // nothing new.
                const bool exhausted = static_cast<int>(hits.size()) < ask;
                out = hydrate_hits(conn, kb_id, hits, k);
                // Hits come nearest first, so once the farthest one is past the threshold, a wider
                // ask adds only hits the filter below would drop.
                const bool beyond_threshold = threshold > 0 && !hits.empty() && hits.back().second > threshold;
                if (static_cast<int>(out.size()) == k || exhausted || beyond_threshold) break;
                // Example with kMaxK large: k = 5 asks 256, then 1024, then 4096, until capped;
                // only a short answer at kMaxK falls back to the full scan.
                if (ask == vec::Repo::kMaxK) {
                    out = scan_base(*conn, kb_id, blob, k);
                    break;
                }
            }
        }
    } catch (const std::exception& e) {
        return fail_wrap("hydrate: ", Error(e.what()));
    }
    // A threshold of zero or below keeps every hit.
    if (threshold > 0) {
        std::erase_if(out, [threshold](const SearchResult& r) { return r.distance > threshold; });
    }
    return out;
}

namespace {
// One placeholder per id; the ids are bound first, the base last.
std::string in_list(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
    return out;
}
// The ids take parameters 1 to n and the base takes n + 1, matching in_list's placeholders
// followed by the base's.
void bind_ids(SQLite::Statement& q, const std::vector<std::string>& ids, const std::string& kb_id) {
    int n = 1;
    for (const auto& id : ids) q.bind(n++, id);
    q.bind(n, kb_id);
}
}  // namespace

// Ids that are missing or belong to another base are simply absent from the map; a repeated id
// yields one entry.
Result<std::map<std::string, std::string>> hydrate_in_kb(db::Pool& pool, const std::string& kb_id,
                                                         const std::vector<std::string>& ids) {
    std::map<std::string, std::string> out;
    if (ids.empty()) return out;
    try {
        auto conn = pool.acquire();
        SQLite::Statement q(*conn, "SELECT c.id, c.content FROM article_chunks c JOIN articles a ON a.id = c.article_id "
                                   "WHERE c.id IN (" + in_list(ids.size()) + ") AND a.knowledge_base_id = ?");
        bind_ids(q, ids, kb_id);
        while (q.executeStep()) out[q.getColumn(0).getString()] = q.getColumn(1).getString();
    } catch (const std::exception& e) {
        return fail_wrap("hydrate: ", Error(e.what()));
    }
    return out;
}

// Same selection as hydrate_in_kb, keyed by chunk id, with the article fields each material
// carries.
Result<std::map<std::string, AssistMaterial>> hydrate_materials_in_kb(db::Pool& pool, const std::string& kb_id,
                                                                      const std::vector<std::string>& ids) {
    std::map<std::string, AssistMaterial> out;
    if (ids.empty()) return out;
    try {
        auto conn = pool.acquire();
        SQLite::Statement q(*conn,
                            "SELECT c.id, a.title, c.content, COALESCE(a.source_url, ''), a.published_at, "
                            "COALESCE(a.tags, '[]') FROM article_chunks c JOIN articles a ON a.id = c.article_id "
                            "WHERE c.id IN (" + in_list(ids.size()) + ") AND a.knowledge_base_id = ?");
        bind_ids(q, ids, kb_id);
        while (q.executeStep()) {
            AssistMaterial m;
            m.chunk_id = q.getColumn(0).getString();
            m.title = q.getColumn(1).getString();
            m.content = q.getColumn(2).getString();
            m.source_url = q.getColumn(3).getString();
            if (!q.getColumn(4).isNull()) m.published_at = rfc3339_text(q.getColumn(4).getString());
            m.tags = parse_search_tags(q.getColumn(5).getString());
            out[m.chunk_id] = std::move(m);
        }
    } catch (const std::exception& e) {
        return fail_wrap("hydrate materials: ", Error(e.what()));
    }
    return out;
}

Result<std::vector<std::vector<float>>> LazyEmbedder::embed_batch(const std::vector<std::string>& texts,
                                                                   const RequestContext& ctx) {
    // Reads the configuration on each batch, so a change of configuration applies to the next
    // call.
    auto cfg = configs_->latest();
    if (!cfg) {
        if (!cfg.error().is(kConfigNotFound)) return fail(cfg.error());
        log_line("[kb] llm config not set, embedding skipped");
        // With no configuration, each text gets a zero vector of kDefaultDim, so indexing goes on;
        // any other error fails the batch.
        return std::vector<std::vector<float>>(texts.size(), std::vector<float>(vec::Repo::kDefaultDim, 0.0f));
    }
    const auto settings = cfg->embedding_settings();
    auto client = embedding::new_client(&settings, ctx);
    if (!client) return fail(from_embedding(client.error()));
    auto vecs = (*client)->embed_batch(texts);
    if (!vecs) return fail(from_embedding(vecs.error()));
    // The dimension is measured from the first vector, and an empty result leaves the stored one
    // alone.
    if (!vecs->empty()) keep_model_dim(*configs_, *cfg, vecs->front().size());
    return std::move(*vecs);
}

}  // namespace qv::kb::knowledge
