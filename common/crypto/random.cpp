/*
 * Fills buffers with bytes from OpenSSL's random generator and builds two products on top of that:
 * a string of random bytes and a random version-4 UUID in text form. Each product draws its bytes
 * through random_fill, so a generator failure always surfaces as the same exception.
 */
#include "crypto/random.hpp"

#include <openssl/rand.h>

#include <climits>
#include <stdexcept>

namespace qv::crypto {

// RAND_bytes takes an int length, so large spans are filled in slices of at most INT_MAX bytes. An
// empty span never calls the generator.
void random_fill(std::span<unsigned char> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        const std::size_t chunk = std::min<std::size_t>(out.size() - done, INT_MAX);
        if (RAND_bytes(out.data() + done, static_cast<int>(chunk)) != 1) {
            throw std::runtime_error("random generator failed");
        }
        done += chunk;
    }
}

std::string random_bytes(std::size_t n) {
    std::string out(n, '\0');
    // The string's own storage is filled in place, so the result may hold zero bytes anywhere.
    random_fill({reinterpret_cast<unsigned char*>(out.data()), n});
    return out;
}

std::string uuid_v4() {
    static constexpr char hex[] = "0123456789abcdef";
    unsigned char b[16];
    random_fill(b);
    // These two lines set the version nibble to 4 and the variant bits to binary 10, leaving the
    // other 122 bits random.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        // A hyphen goes before bytes 4, 6, 8 and 10, which gives the 8-4-4-4-12 layout: 32 hex
        // digits plus 4 hyphens make 36 characters.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(hex[b[i] >> 4]);
        out.push_back(hex[b[i] & 0xF]);
    }
    return out;
}

}  // namespace qv::crypto
