#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

// Verification of minisign signatures (Ed25519; the "ED" algorithm signs the BLAKE2b-512 hash of
// the data, the legacy "Ed" the data itself; a global signature covers the signature and the
// trusted comment).
//
//     auto key = qv::crypto::parse_minisign_public_key(key_file_text);
//     auto sig = qv::crypto::parse_minisign_signature(sig_file_text);
//     if (key && sig && qv::crypto::minisign_verify(*key, *sig, bytes)) ...
namespace qv::crypto {

using MinisignKeyId = std::array<std::uint8_t, 8>;

struct MinisignPublicKey {
    MinisignKeyId key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
    bool prehashed = false;
    MinisignKeyId key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;  // without the "trusted comment: " prefix
    std::array<std::uint8_t, 64> global_signature{};
};

// The text of a public-key file (an untrusted comment line, then the key line) or the key line
// alone. The error says what is wrong, in English.
std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text);

// The text of a signature file: untrusted comment, signature, trusted comment, global signature.
std::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view text);

// Why a verification failed; `ok` when it did not.
enum class MinisignCheck { ok, key_id_mismatch, bad_signature, bad_global_signature };
MinisignCheck minisign_check(const MinisignPublicKey& key, const MinisignSignature& sig, std::string_view data);
inline bool minisign_verify(const MinisignPublicKey& key, const MinisignSignature& sig, std::string_view data) {
    return minisign_check(key, sig, data) == MinisignCheck::ok;
}

// BLAKE2b-512 of `data`, the message of prehashed signatures.
std::array<std::uint8_t, 64> blake2b512(std::string_view data);

}  // namespace qv::crypto
