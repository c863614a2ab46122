#pragma once

#include <string_view>

#include "embedding/client.hpp"

namespace qv::kb::embedding {

// The offline provider "mock": a unit vector that is a pure function of the text and the dimension
// (the empty text gives zeros). Reproduced bit for bit wherever vectors of it are compared.
Vector mock_vector(std::string_view text, int dim);

class MockClient final : public Client {
public:
    explicit MockClient(int dim) : dim_(dim) {}
    int dim() const override { return dim_; }
    Result<Vector> embed(const std::string& text) override;
    Result<std::vector<Vector>> embed_batch(const std::vector<std::string>& texts) override;

private:
    int dim_;
};

}  // namespace qv::kb::embedding
