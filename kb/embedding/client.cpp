/*
 * Builds the embedding client for one request from stored provider settings. Each
 * embedding-specific field falls back to its chat counterpart, and the result is always wrapped in
 * the caching client.
 */
#include "embedding/client.hpp"

#include "embedding/cached_client.hpp"
#include "embedding/mock_client.hpp"
#include "embedding/openai_client.hpp"

namespace qv::kb::embedding {

namespace {

constexpr int kDefaultDim = 1536;

bool remove_suffix(std::string& text, std::string_view suffix) {
    if (text.size() < suffix.size() ||
        text.compare(text.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return false;
    }
    text.resize(text.size() - suffix.size());
    return true;
}

}  // namespace

std::string normalize_base_url(std::string_view url) {
    std::string out(url);
    while (!out.empty() && out.back() == '/') out.pop_back();
    remove_suffix(out, "/chat/completions");
    remove_suffix(out, "/completions");
    remove_suffix(out, "/embeddings");
    return out;
}

Result<std::unique_ptr<Client>> new_client(const Settings* settings, RequestContext context) {
    if (settings == nullptr) return std::unexpected(Error{"llm config is nil"});
    const std::string& provider =
        settings->embed_provider.empty() ? settings->provider : settings->embed_provider;
    const int dim = settings->embed_dim > 0 ? settings->embed_dim : kDefaultDim;

    std::unique_ptr<Client> inner;
    // The mock provider needs neither a key nor a model; only the remote branch checks them.
    if (provider == "mock") {
        inner = std::make_unique<MockClient>(dim);
    } else {
        const std::string& key =
            settings->embed_api_key.empty() ? settings->api_key : settings->embed_api_key;
        if (key.empty()) return std::unexpected(Error{"api_key is empty"});
        if (settings->embed_model.empty()) return std::unexpected(Error{"embed_model is empty"});
        const std::string& base =
            settings->embed_base_url.empty() ? settings->base_url : settings->embed_base_url;
        // A base address that is given is normalised, so one copied together with its endpoint
        // path still ends in a single "/embeddings" when requests append it; the default is used
        // as written.
        inner = std::make_unique<OpenAiClient>(OpenAiSettings{
            .base_url = base.empty() ? std::string(kDefaultBaseUrl) : normalize_base_url(base),
            .api_key = key,
            .model = settings->embed_model,
            .provider = provider,
            .dim = dim,
            .context = std::move(context),
        });
    }
    // The explicit conversion lets the expected hold the base-class pointer.
    return std::unique_ptr<Client>(std::make_unique<CachedClient>(std::move(inner)));
}

}  // namespace qv::kb::embedding
