/*
 * Small byte helpers: random filling through crypto::random_fill, base64 through OpenSSL's
 * EVP_EncodeBlock, hex encoding and prefix decoding, and comparison through libsodium's
 * sodium_memcmp after a length check.
 */
#include "util/secure.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include "crypto/random.hpp"

namespace qv::kb::secure {

// An empty span succeeds without calling the generator. An exception from the generator becomes a
// failure prefixed 'crypto/rand: '.
Status random_bytes(std::span<std::uint8_t> out) {
    if (out.empty()) return {};
    try {
        qv::crypto::random_fill(std::span(reinterpret_cast<unsigned char*>(out.data()), out.size()));
    } catch (const std::exception& e) {
        return fail(std::string("crypto/rand: ") + e.what());
    }
    return {};
}

std::string base64(std::span<const std::uint8_t> bytes) {
    // Four characters for each started group of three bytes: 5 bytes need 4 * (7 / 3) = 8. The
    // resize keeps the count EVP_EncodeBlock reports.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

namespace {
int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::vector<std::uint8_t> unhex_prefix(std::string_view text) {
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 2);
    // The loop runs while i + 1 < size, so odd-length text drops its last digit: 'abc' decodes to
    // the single byte 0xab.
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        int hi = nibble(text[i]);
        int lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) break;
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
}

bool equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    // Lengths are compared first and openly, so only the content comparison runs in constant time.
    // An empty pair returns before sodium_memcmp is called.
    return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace qv::kb::secure
