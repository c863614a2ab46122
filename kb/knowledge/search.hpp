#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "db/pool.hpp"
#include "errors/error.hpp"
#include "knowledge/llm_config.hpp"
#include "knowledge/store.hpp"

namespace qv::kb::knowledge {

inline constexpr const char* kNoLlmConfig = "未配置 LLM；请先 POST /api/v1/config/llm";

struct SearchResult {
    std::string chunk_id;
    std::string article_id;
    std::string title;
    std::string content;
    int chunk_index = 0;
    double distance = 0;
    std::string created_at;
    std::string source_url;
    std::optional<std::string> published_at;
    std::optional<std::vector<std::string>> tags = std::vector<std::string>{};  // null as stored
};

// 0 or less asks for 5; more than the index can answer in one query is cut to 4096.
int clamp_top_k(std::int64_t top_k);

// The `k` chunks of one knowledge base nearest to `query` (L2), nearest first, equal distances in
// the index's order; with `threshold` > 0 those farther than it are dropped. Chunks of other bases never
// take places among the k.
Result<std::vector<SearchResult>> search_in_base(db::Pool& pool, const std::string& kb_id,
                                                 std::span<const float> query, std::int64_t top_k,
                                                 double threshold);

// An empty or blank text gives no tags; a JSON array of strings its strings; `null` stays null; anything
// else no tags.
std::optional<std::vector<std::string>> parse_search_tags(const std::string& text);

// A chunk handed to the writing assistant; `distance` is filled by the caller from its hit.
struct AssistMaterial {
    std::string chunk_id;
    std::string title;
    std::string content;
    double distance = 0;
    std::string source_url;
    std::optional<std::string> published_at;
    std::optional<std::vector<std::string>> tags = std::vector<std::string>{};
};

// Chunk id -> text for the ids that belong to the base; others are simply absent. No query for no ids.
Result<std::map<std::string, std::string>> hydrate_in_kb(db::Pool& pool, const std::string& kb_id,
                                                         const std::vector<std::string>& ids);
Result<std::map<std::string, AssistMaterial>> hydrate_materials_in_kb(db::Pool& pool, const std::string& kb_id,
                                                                      const std::vector<std::string>& ids);

// Resolves the current configuration on every call, so a change applies at the next batch. With no
// configuration it answers zero vectors of 1536, letting articles be stored before any provider is set.
class LazyEmbedder final : public Embedder {
public:
    explicit LazyEmbedder(std::shared_ptr<LlmConfigRepo> configs) : configs_(std::move(configs)) {}
    Result<std::vector<std::vector<float>>> embed_batch(const std::vector<std::string>& texts,
                                                        const RequestContext& ctx) override;

private:
    std::shared_ptr<LlmConfigRepo> configs_;
};

}  // namespace qv::kb::knowledge

template <>
struct qv::json::Record<qv::kb::knowledge::SearchResult> {
    using T = qv::kb::knowledge::SearchResult;
    static constexpr std::string_view name = "searchResult";
    static inline const auto fields = std::tuple{
        required("chunk_id", &T::chunk_id),
        required("article_id", &T::article_id),
        required("title", &T::title),
        required("content", &T::content),
        required("chunk_index", &T::chunk_index),
        required("distance", &T::distance),
        required("created_at", &T::created_at),
        required("source_url", &T::source_url),
        optional("published_at", &T::published_at).when_present(),
        required("tags", &T::tags),
    };
};

// Also the request's form of a material, where every key may be missing.
template <>
struct qv::json::Record<qv::kb::knowledge::AssistMaterial> {
    using T = qv::kb::knowledge::AssistMaterial;
    static constexpr std::string_view name = "AssistMaterial";
    static inline const auto fields = std::tuple{
        defaulted("chunk_id", &T::chunk_id),
        defaulted("title", &T::title),
        defaulted("content", &T::content),
        defaulted("distance", &T::distance),
        defaulted("source_url", &T::source_url),
        optional("published_at", &T::published_at).when_present(),
        defaulted("tags", &T::tags),
    };
};
