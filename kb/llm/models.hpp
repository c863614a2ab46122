#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "errors/error.hpp"
#include "llm/transport.hpp"
#include "util/request_context.hpp"

// Which models a provider offers, sorted into chat, embedding and image models by their names,
// for the provider, key and base address a user is typing (nothing is stored).
namespace qv::kb::llm {

struct ModelDiscoveryResult {
    std::vector<std::string> chat_models;
    std::vector<std::string> embedding_models;
    std::vector<std::string> image_models;
    std::vector<std::string> raw_models;
    nlohmann::ordered_json to_json() const;
};

struct DiscoveryOptions {
    ProviderLimits limits;
    http::ProxyProfile proxy = http::ProxyProfile::from_environment();
    std::chrono::milliseconds request_limit{std::chrono::seconds(15)};
};

// The provider "mock" answers fixed lists; others need a key and a base address (or a default).
Result<ModelDiscoveryResult> discover_models(const RequestContext& ctx, const std::string& provider,
                                             const std::string& api_key, const std::string& base_url,
                                             const DiscoveryOptions& options = {});

// The model-list address: "base_url is required", "base_url is invalid".
Result<std::string> models_endpoint(const std::string& provider, const std::string& base_url);
// Trimmed, unique, sorted by bytes, then each id in at most one of the three lists.
ModelDiscoveryResult classify_models(const std::vector<std::string>& ids);

}  // namespace qv::kb::llm
