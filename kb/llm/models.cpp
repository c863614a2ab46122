/*
 * Builds a provider's model-list address, fetches that list through the shared provider exchange,
 * and sorts the returned ids into chat, embedding and image lists by substrings of their
 * lowercased names. discover_models calls models_endpoint for the address, exchange for the reply,
 * and classify_models on the ids taken from the reply's "data" array. The provider "mock" returns
 * before any key check or network call, and to_json writes the four lists under keys in a fixed
 * order.
 */
#include "llm/models.hpp"

#include <algorithm>
#include <set>

#include "embedding/client.hpp"
#include "http/url.hpp"
#include "llm/errors.hpp"
#include "text/ascii.hpp"
#include "text/whitespace.hpp"

namespace qv::kb::llm {

namespace {

using nlohmann::json;

// Plain substring test, so "embed" also matches "embedding"; callers pass an already lowercased
// id, which is what makes the matching case-insensitive.
bool has_any(const std::string& id, std::initializer_list<std::string_view> words) {
    return std::ranges::any_of(words, [&](std::string_view w) { return id.find(w) != std::string::npos; });
}

// Each provider's public OpenAI-compatible endpoint.
const char* default_base(const std::string& provider) {
    if (provider == "qwen") return "https://dashscope.aliyuncs.com/compatible-mode/v1";
    if (provider == "openai") return "https://api.openai.com/v1";
    if (provider == "deepseek") return "https://api.deepseek.com/v1";
    if (provider == "siliconflow") return "https://api.siliconflow.cn/v1";
    // Any other provider gets nullptr, so models_endpoint fails with "base_url is required" when
    // no base_url is given.
    return nullptr;
}

}  // namespace

nlohmann::ordered_json ModelDiscoveryResult::to_json() const {
    auto list = [](const std::vector<std::string>& ids) {
        nlohmann::ordered_json a = nlohmann::ordered_json::array();
        for (const auto& id : ids) a.push_back(id);
        return a;
    };
    // ordered_json keeps keys in insertion order, so the output always lists chat, embedding,
    // image, then raw.
    return {{"chat_models", list(chat_models)},
            {"embedding_models", list(embedding_models)},
            {"image_models", list(image_models)},
            {"raw_models", list(raw_models)}};
}

Result<std::string> models_endpoint(const std::string& provider, const std::string& base_url) {
    std::string base = embedding::normalize_base_url(base_url);
    // A base that normalizes to empty falls back to the provider's fixed address; for an unknown
    // provider this is an error rather than a guess.
    if (base.empty()) {
        const char* fallback = default_base(provider);
        if (fallback == nullptr) return fail("base_url is required");
        base = fallback;
    }
    auto url = http::parse_url(base);
    if (!url) return fail("base_url is invalid");
    std::string path = url->path;
    while (!path.empty() && path.back() == '/') path.pop_back();
    if (path.empty()) path = "/v1";
    url->path = path + "/models";
    // Any query or fragment of the base would otherwise follow the new path, so both are dropped.
    url->query.clear();
    url->fragment.clear();
    return http::to_string(*url);
}

ModelDiscoveryResult classify_models(const std::vector<std::string>& ids) {
    ModelDiscoveryResult out;
    // std::set removes duplicates and orders ids by byte comparison, so raw_models comes out
    // sorted; ids that trim to empty are dropped.
    std::set<std::string> unique;
    for (const auto& id : ids) {
        const std::string t(text::trim(id));
        if (!t.empty()) unique.insert(t);
    }
    out.raw_models.assign(unique.begin(), unique.end());
    for (const auto& id : out.raw_models) {
        const std::string low = text::ascii_lower(id);
        // The test order decides the class: "bge-reranker" lands in embedding because "bge" is
        // tested before the exclusion list, while "whisper-1" matches nothing and appears only in
        // raw_models.
        if (has_any(low, {"embedding", "embed", "bge", "gte", "e5-", "text-embedding"})) {
            out.embedding_models.push_back(id);
        } else if (has_any(low, {"dall-e", "flux", "kolors", "stable-diffusion", "sdxl", "sd3", "wanx", "seedream",
                                 "image"})) {
            out.image_models.push_back(id);
        } else if (!has_any(low, {"rerank", "whisper", "tts", "dall-e", "image", "video", "audio", "speech",
                                  "transcribe", "ocr", "moderation"})) {
            out.chat_models.push_back(id);
        }
    }
    return out;
}

Result<ModelDiscoveryResult> discover_models(const RequestContext& ctx, const std::string& provider,
                                             const std::string& api_key, const std::string& base_url,
                                             const DiscoveryOptions& options) {
    // The mock lists need no key or base_url; raw_models repeats all three names.
    if (provider == "mock") {
        return ModelDiscoveryResult{{"mock-chat"}, {"mock-embedding"}, {"mock-image"},
                                    {"mock-chat", "mock-embedding", "mock-image"}};
    }
    // The key is trimmed before the blank check, and the trimmed key is the one sent.
    const std::string key(text::trim(api_key));
    if (key.empty()) return fail("api_key is required");
    auto address = models_endpoint(provider, base_url);
    if (!address) return fail(address.error());
    ProviderEndpoint endpoint{.provider = provider, .api_key = key, .limits = options.limits, .proxy = options.proxy};
    // request_limit (15 s by default) stays the total timeout only when the context has no shorter
    // remaining time; otherwise the transport replaces it with the time left.
    http::Request req{.url = *address, .total_timeout = options.request_limit};
    req.add_header("Accept", "application/json");
    auto reply = exchange(ctx, endpoint, std::move(req));
    if (!reply) return fail(reply.error());
    // exchange returns replies of any status, so a non-2xx reply becomes a failure here that
    // carries only the status code.
    if (!reply->success()) {
        return fail(wrap_provider_error(provider, Error("models request failed: status " +
                                                        std::to_string(reply->head.status))));
    }
    // Exceptions are off, so malformed JSON yields a discarded value instead of throwing.
    json doc = json::parse(reply->body, nullptr, false);
    // "data" is read only from an object; a missing key gives null, which counts as an empty list,
    // while any other non-array type fails.
    const json data = doc.is_object() ? doc.value("data", json()) : json();
    if (doc.is_discarded() || !doc.is_object() || !(data.is_null() || data.is_array())) {
        return fail("parse models response: not a model list");
    }
    std::vector<std::string> ids;
    // Entries that are not objects, lack a string "id", or trim to empty are skipped without
    // error.
    for (const json& m : data.is_array() ? data : json::array()) {
        if (m.is_object() && m.contains("id") && m["id"].is_string()) {
            const std::string id(text::trim(m["id"].get<std::string>()));
            if (!id.empty()) ids.push_back(id);
        }
    }
    // An empty list, whether "data" was missing or every entry was skipped, is a failure rather
    // than an empty result.
    if (ids.empty()) return fail("models response is empty");
    return classify_models(ids);
}

}  // namespace qv::kb::llm
