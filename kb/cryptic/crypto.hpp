#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"

namespace qv::kb::cryptic {

// A sealed field: lower-case hexadecimal ciphertext (with its 16-byte tag), 16-byte salt, 12-byte nonce.
struct Sealed {
    std::string ciphertext;
    std::string salt;
    std::string nonce;
};

// Keeps core dumps off and the process undumpable; called once at start.
void harden_process();

// Installs the process-wide master key (its bytes exactly as given) in protected memory.
void init_master_key(std::string_view key);
bool has_master_key();
// Wipes the master key and every derived key held in protected memory.
void purge();

// Fresh salt and nonce per call; the field key is Argon2id of the inverted master key.
Result<Sealed> encrypt(std::span<const std::uint8_t> plaintext);
Result<Sealed> encrypt(std::string_view plaintext);
Result<std::vector<std::uint8_t>> decrypt(std::string_view ciphertext, std::string_view salt, std::string_view nonce);
Result<std::string> decrypt_text(std::string_view ciphertext, std::string_view salt, std::string_view nonce);

// Deterministic seal with a given master key, salt and nonce, without the store or its cache.
// Exists so the stored format can be checked against values computed elsewhere.
Result<Sealed> seal_with(std::string_view master_key, std::span<const std::uint8_t> plaintext,
                         std::span<const std::uint8_t> salt, std::span<const std::uint8_t> nonce);

extern const Error kNoMasterKey;

}  // namespace qv::kb::cryptic
