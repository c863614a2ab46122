/*
 * Computes SHA-256 through OpenSSL's EVP digest interface, either in one call or over pieces fed
 * in turn. The class keeps the OpenSSL context behind a private State so the header needs no
 * OpenSSL types. The calls must go in order: construct, update any number of times, then
 * finish_hex once.
 */
#include "crypto/sha256.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace qv::crypto {

struct Sha256::State {
    EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    state_->ctx = EVP_MD_CTX_new();
    // A constructor that throws never runs the destructor, so the context is released here before
    // throwing.
    if (!state_->ctx || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(state_->ctx);
        throw std::runtime_error("SHA-256 unavailable");
    }
}

Sha256::~Sha256() {
    EVP_MD_CTX_free(state_->ctx);
}

void Sha256::update(std::string_view bytes) {
    EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size());
}

std::string Sha256::finish_hex() {
    static constexpr char hex[] = "0123456789abcdef";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(state_->ctx, digest, &len);
    std::string out;
    // SHA-256 gives 32 bytes, so the result is 64 hex characters, two per byte with the high
    // nibble first.
    out.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 0xF]);
    }
    return out;
}

std::string sha256_hex(std::string_view bytes) {
    Sha256 h;
    h.update(bytes);
    return h.finish_hex();
}

}  // namespace qv::crypto
