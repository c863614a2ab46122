#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "errors/error.hpp"
#include "knowledge/search.hpp"
#include "llm/chat.hpp"
#include "prompt/store.hpp"
#include "util/request_context.hpp"

// The writing assistant: one editor request (a task on the current manuscript, optionally with
// knowledge-base materials) becomes one chat answer. Built per request from the configuration
// current at that moment; it keeps no state and writes nothing.
namespace qv::kb::generation {

using knowledge::AssistMaterial;

// Embeds the retrieval query.
class QueryEmbedder {
public:
    virtual ~QueryEmbedder() = default;
    virtual Result<std::vector<float>> embed(const RequestContext& ctx, const std::string& text) = 0;
};

// The materials of one knowledge base nearest to a vector, nearest first, with their distances.
class MaterialSearcher {
public:
    virtual ~MaterialSearcher() = default;
    virtual Result<std::vector<AssistMaterial>> nearest(const RequestContext& ctx, const std::string& kb_id,
                                                        std::span<const float> query, int k) = 0;
};

struct AssistInput {
    std::string knowledge_base_id;
    std::string task;
    std::string action;
    std::string title;
    std::string content;
    std::string context;
    std::string goal;
    std::string tone;
    std::vector<AssistMaterial> materials;
    std::string query;
    int top_k = 0;
};

struct AssistIssue {
    std::string type;
    std::string severity;
    std::string excerpt;
    std::string message;
    std::string suggestion;
    std::vector<std::string> material_ids;
};

struct AssistOutput {
    std::string content;
    std::vector<AssistIssue> issues;                           // left out when empty
    std::optional<std::vector<AssistMaterial>> used_materials;  // null when no material step ran
};

// A piece of the answer as it arrives; an error stops the stream (the client went away).
using DeltaSink = std::function<Status(const std::string& delta)>;

class Service {
public:
    static constexpr int kDefaultMaxContext = 6000;
    static constexpr int kDefaultTopK = 5;

    Service(std::shared_ptr<QueryEmbedder> embedder, std::shared_ptr<MaterialSearcher> searcher,
            std::shared_ptr<llm::ChatClient> chat, std::shared_ptr<const prompt::Repo> templates, int max_context,
            int top_k);

    Result<AssistOutput> assist(const RequestContext& ctx, const AssistInput& in) const;
    // Streams the answer; returns the materials the prompt used (null when none were looked for).
    Result<std::optional<std::vector<AssistMaterial>>> assist_stream(const RequestContext& ctx,
                                                                     const DeltaSink& on_delta,
                                                                     const AssistInput& in) const;

    // Exposed for tests: the steps of a request.
    struct Prepared {
        std::string user_message;
        std::optional<std::vector<AssistMaterial>> materials;
    };
    Result<Prepared> prepare(const RequestContext& ctx, const AssistInput& in) const;
    Result<std::optional<std::vector<AssistMaterial>>> retrieve(const RequestContext& ctx,
                                                                const AssistInput& in) const;
    std::vector<AssistMaterial> trim_to_budget(std::vector<AssistMaterial> materials) const;

    // The humanizing rewrite: a recast, then a rewrite guided by the author's own earlier writing.
    Result<std::string> humanize(const RequestContext& ctx, const DeltaSink* on_delta, const AssistInput& in) const;
    std::vector<AssistMaterial> collect_style_samples(const RequestContext& ctx, const AssistInput& in) const;

private:
    std::shared_ptr<QueryEmbedder> embedder_;
    std::shared_ptr<MaterialSearcher> searcher_;
    std::shared_ptr<llm::ChatClient> chat_;
    std::shared_ptr<const prompt::Repo> templates_;
    int max_context_;
    int top_k_;
};

// Task "rewrite" (as sent) with the action "降低 AI 痕迹" (trimmed).
bool is_humanize_rewrite(const AssistInput& in);
// The validation error of a request, or nothing.
Status validate_assist_input(const AssistInput& in);
float assist_temperature(const std::string& task);
// A diagnose answer as findings; none when it is not a JSON object with issues.
std::vector<AssistIssue> parse_diagnose_issues(std::string_view answer);

// The style samples of the humanizing rewrite: the first `count` materials with content, trimmed and
// cut to 400 code points.
std::vector<AssistMaterial> style_samples(const std::vector<AssistMaterial>& materials, std::size_t count);
std::string build_humanize_rewrite_prompt(const std::string& recast, const std::vector<AssistMaterial>& samples,
                                          const AssistInput& in);

}  // namespace qv::kb::generation

template <>
struct qv::json::Record<qv::kb::generation::AssistIssue> {
    using T = qv::kb::generation::AssistIssue;
    static constexpr std::string_view name = "AssistIssue";
    static inline const auto fields = std::tuple{
        defaulted("type", &T::type),
        defaulted("severity", &T::severity),
        defaulted("excerpt", &T::excerpt),
        defaulted("message", &T::message),
        defaulted("suggestion", &T::suggestion),
        defaulted("material_ids", &T::material_ids),
    };
};

template <>
struct qv::json::Record<qv::kb::generation::AssistOutput> {
    using T = qv::kb::generation::AssistOutput;
    static constexpr std::string_view name = "AssistOutput";
    static inline const auto fields = std::tuple{
        required("content", &T::content),
        defaulted("issues", &T::issues).when_not_empty(),
        optional("used_materials", &T::used_materials),
    };
};
