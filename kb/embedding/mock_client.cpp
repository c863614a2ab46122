#include "embedding/mock_client.hpp"

#include <openssl/sha.h>

#include <cmath>

namespace qv::kb::embedding {

// The exact order and width of every operation matter: stored vectors of this provider must match
// across builds, so nothing here may be fused or widened.
Vector mock_vector(std::string_view text, int dim) {
    const std::size_t n = dim > 0 ? static_cast<std::size_t>(dim) : 0;
    Vector v(n, 0.0f);
    if (text.empty()) return v;
    unsigned char h[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), h);
    for (std::size_t i = 0; i < n; ++i) {
        float x = (static_cast<float>(h[i % 32]) - 127.5f) / 127.5f;
        const double s = std::sin(0.01 * static_cast<double>(i));
        const float wave = static_cast<float>(s) * 0.05f;
        x = wave + x;
        v[i] = x;
    }
    double sum = 0;
    for (float x : v) sum += static_cast<double>(x) * static_cast<double>(x);
    const double norm = std::sqrt(sum);
    if (norm != 0) {
        for (float& x : v) x = static_cast<float>(static_cast<double>(x) / norm);
    }
    return v;
}

Result<Vector> MockClient::embed(const std::string& text) {
    return mock_vector(text, dim_);
}

Result<std::vector<Vector>> MockClient::embed_batch(const std::vector<std::string>& texts) {
    std::vector<Vector> out;
    out.reserve(texts.size());
    for (const std::string& text : texts) out.push_back(mock_vector(text, dim_));
    return out;
}

}  // namespace qv::kb::embedding
