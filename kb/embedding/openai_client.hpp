#pragma once

#include <cstddef>
#include <string>

#include "embedding/client.hpp"
#include "http/client.hpp"
#include "llm/transport.hpp"
#include "util/request_context.hpp"

namespace qv::kb::embedding {

// Used when a configuration has no base address.
inline constexpr std::string_view kDefaultBaseUrl = "https://api.openai.com/v1";

struct OpenAiSettings {
    std::string base_url;  // already normalised; POSTs go to base_url + "/embeddings"
    std::string api_key;   // sent as a bearer token, never written into an error
    std::string model;
    std::string provider;  // labels the provider errors
    // The size declared for the model. Its vectors come back at the length it gives: the vector
    // index, not the declaration, decides whether they fit.
    int dim = 1536;
    // Providers refuse requests over a number of inputs or tokens, so a batch goes out in as many
    // requests as these allow, in order. A single text over the size limit goes alone.
    std::size_t max_inputs = 2048;
    std::size_t max_code_points = 200000;
    http::ProxyProfile proxy = http::ProxyProfile::from_environment();
    // Ends a request in flight ("request canceled"); without a deadline of its own, a request
    // gives up after the provider limits' unanswered time.
    RequestContext context;
    llm::ProviderLimits limits;
};

// An OpenAI-compatible embeddings service.
class OpenAiClient final : public Client {
  public:
    explicit OpenAiClient(OpenAiSettings settings) : settings_(std::move(settings)) {}
    int dim() const override { return settings_.dim; }
    Result<Vector> embed(const std::string& text) override;
    Result<std::vector<Vector>> embed_batch(const std::vector<std::string>& texts) override;

  private:
    Result<std::vector<Vector>> request(const std::vector<std::string>& texts, std::size_t begin,
                                        std::size_t end) const;
    Error provider_failure(llm::ApiError error) const;
    std::string redact(std::string text) const;

    OpenAiSettings settings_;
};

}  // namespace qv::kb::embedding
