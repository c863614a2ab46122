/*
 * Parses minisign public-key and signature text and verifies data against them with libsodium.
 * Both parsers split the text into lines, base64-decode trimmed lines and copy fixed byte ranges
 * into the structs, returning an English message for the first problem found. minisign_check takes
 * the parsed key and signature: it compares key ids, checks the Ed25519 signature over the data,
 * or over its BLAKE2b-512 hash when prehashed, then the global signature over the signature bytes
 * and trusted comment. ensure_sodium runs before each libsodium call here.
 */
#include "crypto/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "text/base64.hpp"

namespace qv::crypto {

namespace {

// The static local calls sodium_init once per process; a failure is kept, so every later call
// throws as well.
void ensure_sodium() {
    static const bool ok = sodium_init() >= 0;
    if (!ok) throw std::runtime_error("libsodium failed to initialise");
}

// Drops a CR before each LF and all trailing empty lines: "a\r\nb\n\n" gives "a" and "b", while an
// empty line between others is kept.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    // A final line break leaves no extra empty line.
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

// The untrusted prefix is matched without its space; the trusted one includes it, so the stored
// comment starts after the space.
constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

// Unkeyed hash (null key of length 0) with the full 64-byte output.
std::array<std::uint8_t, 64> blake2b512(std::string_view data) {
    ensure_sodium();
    std::array<std::uint8_t, 64> out{};
    crypto_generichash(out.data(), out.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                       nullptr, 0);
    return out;
}

// Accepts either a comment line followed by exactly one key line, or a single key line alone; two
// or more lines without the comment fail.
std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text) {
    auto lines = split_lines(text);
    if (lines.empty()) return std::unexpected(std::string("empty public key"));
    std::string_view key_line;
    if (lines.front().starts_with(kUntrusted)) {
        if (lines.size() != 2) return std::unexpected(std::string("a public key has a comment line and one key line"));
        key_line = lines[1];
    } else if (lines.size() == 1) {
        key_line = lines[0];
    } else {
        return std::unexpected(std::string("missing untrusted comment line"));
    }
    auto raw = text::base64_decode(trim_ascii(key_line));
    if (!raw) return std::unexpected(std::string("key line is not base64"));
    // 42 bytes are the 2 algorithm bytes, the 8-byte key id and the 32-byte key, copied out at
    // offsets 2 and 10.
    if (raw->size() != 42) return std::unexpected(std::string("key has the wrong length"));
    if (raw->compare(0, 2, "Ed") != 0) return std::unexpected(std::string("unsupported key algorithm"));
    MinisignPublicKey key;
    std::memcpy(key.key_id.data(), raw->data() + 2, 8);
    std::memcpy(key.key.data(), raw->data() + 10, 32);
    return key;
}

std::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view text) {
    auto lines = split_lines(text);
    // Exactly four lines after trailing empty ones are dropped; any other count fails before
    // decoding.
    if (lines.size() != 4) return std::unexpected(std::string("a signature has four lines"));
    if (!lines[0].starts_with(kUntrusted)) return std::unexpected(std::string("missing untrusted comment line"));
    auto raw = text::base64_decode(trim_ascii(lines[1]));
    if (!raw) return std::unexpected(std::string("signature line is not base64"));
    // 74 bytes are 2 algorithm bytes, the 8-byte key id and the 64-byte signature.
    if (raw->size() != 74) return std::unexpected(std::string("signature has the wrong length"));
    MinisignSignature sig;
    // "ED" marks a prehashed signature, "Ed" one over the data itself; any other pair is rejected.
    if (raw->compare(0, 2, "ED") == 0) {
        sig.prehashed = true;
    } else if (raw->compare(0, 2, "Ed") != 0) {
        return std::unexpected(std::string("unsupported signature algorithm"));
    }
    std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
    std::memcpy(sig.signature.data(), raw->data() + 10, 64);
    if (!lines[2].starts_with(kTrusted)) return std::unexpected(std::string("missing trusted comment line"));
    // The comment text is kept untrimmed, because the global signature covers it byte for byte.
    sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    auto global = text::base64_decode(trim_ascii(lines[3]));
    if (!global) return std::unexpected(std::string("global signature line is not base64"));
    if (global->size() != 64) return std::unexpected(std::string("global signature has the wrong length"));
    std::memcpy(sig.global_signature.data(), global->data(), 64);
    return sig;
}

MinisignCheck minisign_check(const MinisignPublicKey& key, const MinisignSignature& sig, std::string_view data) {
    ensure_sodium();
    // A signature from another key fails before any cryptographic check.
    if (key.key_id != sig.key_id) return MinisignCheck::key_id_mismatch;
    int verified = 0;
    if (sig.prehashed) {
        auto hash = blake2b512(data);
        verified = crypto_sign_verify_detached(sig.signature.data(), hash.data(), hash.size(), key.key.data());
    } else {
        verified = crypto_sign_verify_detached(sig.signature.data(), reinterpret_cast<const unsigned char*>(data.data()),
                                               data.size(), key.key.data());
    }
    if (verified != 0) return MinisignCheck::bad_signature;
    // The global message is the 64 raw signature bytes followed by the trusted comment text.
    std::string global(sig.signature.begin(), sig.signature.end());
    global += sig.trusted_comment;
    if (crypto_sign_verify_detached(sig.global_signature.data(), reinterpret_cast<const unsigned char*>(global.data()),
                                    global.size(), key.key.data()) != 0) {
        return MinisignCheck::bad_global_signature;
    }
    return MinisignCheck::ok;
}

}  // namespace qv::crypto
