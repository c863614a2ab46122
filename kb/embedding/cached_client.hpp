#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "embedding/client.hpp"

namespace qv::kb::embedding {

// Remembers every vector by the SHA-256 of its text for the life of the client (one use), so that
// repeated texts reach the provider once. Unbounded on purpose: the client lives for one request.
class CachedClient final : public Client {
public:
    explicit CachedClient(std::unique_ptr<Client> inner) : inner_(std::move(inner)) {}
    int dim() const override { return inner_->dim(); }
    Result<Vector> embed(const std::string& text) override;
    Result<std::vector<Vector>> embed_batch(const std::vector<std::string>& texts) override;

private:
    std::unique_ptr<Client> inner_;
    std::mutex mutex_;  // guards cache_ only; never held while the inner client works
    std::unordered_map<std::string, Vector> cache_;
};

}  // namespace qv::kb::embedding
