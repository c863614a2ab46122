#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/errors.hpp"
#include "util/request_context.hpp"

namespace qv::kb::embedding {

using Vector = std::vector<float>;

struct Error {
    std::string text;
    // Set for failures of the provider itself, whose code the API answers with; `text` is then
    // its text.
    std::optional<llm::ApiError> provider;
};

template <typename T>
using Result = std::expected<T, Error>;

// Turns texts into vectors. Built for one use (one request, one batch) from the configuration
// current at that moment; safe to call from several tasks at once.
class Client {
  public:
    virtual ~Client() = default;
    virtual int dim() const = 0;
    virtual Result<Vector> embed(const std::string& text) = 0;
    // One vector per text, in the order of the texts.
    virtual Result<std::vector<Vector>> embed_batch(const std::vector<std::string>& texts) = 0;
};

// The fields of a model-provider configuration that embedding reads, as stored (keys decrypted).
// The embedding role falls back to the chat role's provider, key and base address.
struct Settings {
    std::string provider;
    std::string api_key;
    std::string base_url;
    std::string embed_provider;
    std::string embed_api_key;
    std::string embed_base_url;
    std::string embed_model;
    int embed_dim = 0;  // 1536 when 0 or less
};

// Always a caching client around the real one: the mock for provider "mock", else the
// OpenAI-compatible client (the public endpoint when no base address is set). Errors: "llm config is nil" (no
// settings), "api_key is empty", "embed_model is empty".
// `context` bounds the client's provider requests: they end when the caller's request goes away
// or its deadline passes.
Result<std::unique_ptr<Client>> new_client(const Settings* settings, RequestContext context = {});

// Trailing "/" removed, then at most one each of "/chat/completions", "/completions" and
// "/embeddings" at the end, in that order.
std::string normalize_base_url(std::string_view url);

}  // namespace qv::kb::embedding
