/*
 * Wraps another embedding client with an in-memory map from the SHA-256 hex of each text to its
 * vector. Lookups and stores take the mutex, but the inner client is called with it released, so a
 * slow provider does not hold up hits from other callers. Only successful vectors are stored, so a
 * text that failed is asked for again on the next call.
 */
#include "embedding/cached_client.hpp"

#include <openssl/sha.h>

#include <optional>

namespace qv::kb::embedding {

namespace {

// The key is 64 lowercase hex digits, high nibble first: a digest byte 0xA7 becomes "a7".
std::string cache_key(const std::string& text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string key;
    key.reserve(64);
    for (unsigned char b : digest) {
        key.push_back(kHex[b >> 4]);
        key.push_back(kHex[b & 0x0F]);
    }
    return key;
}

}  // namespace

Result<Vector> CachedClient::embed(const std::string& text) {
    const std::string key = cache_key(text);
    {
        std::lock_guard lock(mutex_);
        if (auto it = cache_.find(key); it != cache_.end()) return it->second;
    }
    // Two callers that miss the same text at once both reach the inner client, and the later store
    // overwrites the earlier one.
    Result<Vector> vector = inner_->embed(text);
    if (!vector) return vector;
    std::lock_guard lock(mutex_);
    cache_[key] = *vector;
    return vector;
}

Result<std::vector<Vector>> CachedClient::embed_batch(const std::vector<std::string>& texts) {
    // Hits fill their slots at once. Misses go into three lists kept aligned by position: for
    // texts [a, b, c] with only b cached, slots 0 and 2 are recorded and the inner client is asked
    // for [a, c].
    std::vector<Vector> slots(texts.size());
    std::vector<std::size_t> missed_slots;
    std::vector<std::string> missed_texts;
    std::vector<std::string> missed_keys;
    {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < texts.size(); ++i) {
            std::string key = cache_key(texts[i]);
            if (auto it = cache_.find(key); it != cache_.end()) {
                slots[i] = it->second;
            } else {
                missed_slots.push_back(i);
                missed_texts.push_back(texts[i]);
                missed_keys.push_back(std::move(key));
            }
        }
    }
    if (missed_texts.empty()) return slots;

    Result<std::vector<Vector>> fresh = inner_->embed_batch(missed_texts);
    if (!fresh) return std::unexpected(fresh.error());
    if (fresh->size() != missed_texts.size()) {
        // Every inner client checks its own count; a short answer must not leave empty slots.
        return std::unexpected(Error{"embedding count mismatch: got " + std::to_string(fresh->size()) +
                                     " want " + std::to_string(missed_texts.size())});
    }
    std::lock_guard lock(mutex_);
    for (std::size_t k = 0; k < missed_slots.size(); ++k) {
        // The slot takes a copy before the vector is moved into the cache.
        slots[missed_slots[k]] = (*fresh)[k];
        cache_[missed_keys[k]] = std::move((*fresh)[k]);
    }
    return slots;
}

}  // namespace qv::kb::embedding
