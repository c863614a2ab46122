#include "cryptic/crypto.hpp"

#include <argon2.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <array>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <semaphore>

#include "util/secure.hpp"

namespace qv::kb::cryptic {

const Error kNoMasterKey = Error::sentinel("master key not set");

namespace {

constexpr std::size_t kSaltLen = 16;
constexpr std::size_t kNonceLen = 12;
constexpr std::size_t kKeyLen = 32;
constexpr std::size_t kTagLen = 16;
constexpr std::uint32_t kTimeCost = 1;
constexpr std::uint32_t kMemoryKiB = 64 * 1024;
constexpr std::uint32_t kLanes = 4;
// Derived keys kept for the life of the process; old salts fall out first.
constexpr std::size_t kCacheSlots = 256;
// Argon2id takes 64 MiB a run; this many at once bounds the memory a burst of requests can take.
constexpr std::ptrdiff_t kConcurrentDerivations = 4;
// Shorter salts make Argon2 refuse outright; to the caller they are damaged fields like any other.
constexpr std::size_t kMinSaltLen = ARGON2_MIN_SALT_LENGTH;

const Error kAuthFailed = Error::sentinel("cipher: message authentication failed");

bool sodium_ready() {
    static const bool ok = sodium_init() >= 0;
    return ok;
}

// A locked, guarded buffer that is wiped and released with the object.
class Locked {
public:
    explicit Locked(std::size_t n) : size_(n) {
        if (sodium_ready()) data_ = static_cast<std::uint8_t*>(sodium_malloc(n == 0 ? 1 : n));
        if (data_ == nullptr) throw std::bad_alloc();
    }
    ~Locked() { sodium_free(data_); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    std::uint8_t* data() { return data_; }
    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    void no_access() { sodium_mprotect_noaccess(data_); }
    void read_only() { sodium_mprotect_readonly(data_); }
    void read_write() { sodium_mprotect_readwrite(data_); }

private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_;
};

// The master key rests split into a random pad and the key XOR the pad, both in no-access pages;
// it is put together only inside a temporary locked buffer for one operation.
//
// Page protection is per page, not per thread: making the pages readable for one reader and
// no-access again must not happen while another reader is still inside them, so every access to
// pad and masked (and to the cache slab) runs under its mutex. Those sections only copy bytes;
// the key derivation itself runs outside every lock.
struct Store {
    std::mutex key_mutex;  // pad, masked
    std::unique_ptr<Locked> pad;
    std::unique_ptr<Locked> masked;
    // Cache of derived field keys by salt, in one locked slab (sodium pages are costly per allocation).
    std::mutex cache_mutex;  // slab, lru, used
    std::unique_ptr<Locked> slab;
    std::list<std::pair<std::array<std::uint8_t, kSaltLen>, std::size_t>> lru;  // salt -> slot, newest first
    std::size_t used = 0;
    std::counting_semaphore<kConcurrentDerivations> derivations{kConcurrentDerivations};
};

Store& store() {
    static Store s;
    return s;
}

// The password of the key derivation: every bit of the master key inverted.
void invert_into(const std::uint8_t* key, std::size_t n, std::uint8_t* out) {
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(~key[i]);
}

Status derive(const std::uint8_t* password, std::size_t n, const std::uint8_t* salt, std::size_t salt_len,
              std::uint8_t* out) {
    int rc = argon2id_hash_raw(kTimeCost, kMemoryKiB, kLanes, password, n, salt, salt_len, out, kKeyLen);
    if (rc != ARGON2_OK) return fail(std::string("argon2id: ") + argon2_error_message(rc));
    return {};
}

Status aes_gcm(bool seal, const std::uint8_t* key, std::span<const std::uint8_t> nonce,
               std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!ctx) return fail("cipher: context allocation failed");
    const int ok_init = seal ? EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr)
                             : EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
    if (ok_init != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1) {
        return fail("cipher: init failed");
    }
    if ((seal ? EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key, nonce.data())
              : EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key, nonce.data())) != 1) {
        return fail("cipher: init failed");
    }
    int len = 0;
    if (seal) {
        out.resize(in.size() + kTagLen);
        if (!in.empty() && EVP_EncryptUpdate(ctx.get(), out.data(), &len, in.data(), static_cast<int>(in.size())) != 1)
            return fail("cipher: seal failed");
        int fin = 0;
        if (EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &fin) != 1) return fail("cipher: seal failed");
        if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLen, out.data() + in.size()) != 1)
            return fail("cipher: seal failed");
        return {};
    }
    if (in.size() < kTagLen) return fail(kAuthFailed);
    const std::size_t body = in.size() - kTagLen;
    out.resize(body);
    if (body > 0 && EVP_DecryptUpdate(ctx.get(), out.data(), &len, in.data(), static_cast<int>(body)) != 1) {
        sodium_memzero(out.data(), out.size());
        out.clear();
        return fail(kAuthFailed);
    }
    std::array<std::uint8_t, kTagLen> tag{};
    std::memcpy(tag.data(), in.data() + body, kTagLen);
    int fin = 0;
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &fin) != 1) {
        if (!out.empty()) sodium_memzero(out.data(), out.size());
        out.clear();
        return fail(kAuthFailed);
    }
    return {};
}

// Copies the cached key of `salt` into `key_out`; false when it is not cached.
bool cached_key(Store& s, const std::array<std::uint8_t, kSaltLen>& salt, Locked& key_out) {
    std::lock_guard lock(s.cache_mutex);
    if (!s.slab) return false;
    for (auto it = s.lru.begin(); it != s.lru.end(); ++it) {
        if (sodium_memcmp(it->first.data(), salt.data(), kSaltLen) == 0) {
            s.slab->read_only();
            std::memcpy(key_out.data(), s.slab->data() + it->second * kKeyLen, kKeyLen);
            s.slab->no_access();
            s.lru.splice(s.lru.begin(), s.lru, it);
            return true;
        }
    }
    return false;
}

void cache_key(Store& s, const std::array<std::uint8_t, kSaltLen>& salt, const Locked& key) {
    std::lock_guard lock(s.cache_mutex);
    if (!s.slab) return;  // purged meanwhile
    for (const auto& entry : s.lru) {
        // Another request derived the same salt meanwhile.
        if (sodium_memcmp(entry.first.data(), salt.data(), kSaltLen) == 0) return;
    }
    std::size_t slot;
    if (s.used < kCacheSlots) {
        slot = s.used++;
    } else {
        slot = s.lru.back().second;
        s.lru.pop_back();
    }
    s.slab->read_write();
    std::memcpy(s.slab->data() + slot * kKeyLen, key.data(), kKeyLen);
    s.slab->no_access();
    s.lru.emplace_front(salt, slot);
}

// The password (the inverted master key) in a locked buffer of this operation's own.
Result<std::unique_ptr<Locked>> open_password(Store& s) {
    std::lock_guard lock(s.key_mutex);
    if (!s.masked) return fail(kNoMasterKey);
    const std::size_t n = s.masked->size();
    auto password = std::make_unique<Locked>(n);
    s.pad->read_only();
    s.masked->read_only();
    for (std::size_t i = 0; i < n; ++i) password->data()[i] = s.masked->data()[i] ^ s.pad->data()[i];
    s.masked->no_access();
    s.pad->no_access();
    invert_into(password->data(), n, password->data());
    return password;
}

// The field key for `salt` into `key_out` (a locked buffer): from the cache, or derived and cached.
Status field_key(std::span<const std::uint8_t> salt, Locked& key_out) {
    Store& s = store();
    std::array<std::uint8_t, kSaltLen> cache_key_bytes{};
    const bool cacheable = salt.size() == kSaltLen;
    if (cacheable) {
        std::memcpy(cache_key_bytes.data(), salt.data(), kSaltLen);
        if (cached_key(s, cache_key_bytes, key_out)) return {};
    }
    auto password = open_password(s);
    if (!password) return std::unexpected(password.error());
    {
        s.derivations.acquire();
        auto ok = derive((*password)->data(), (*password)->size(), salt.data(), salt.size(), key_out.data());
        s.derivations.release();
        if (!ok) return ok;
    }
    password->reset();  // wiped on release
    if (cacheable) cache_key(s, cache_key_bytes, key_out);
    return {};
}

}  // namespace

void harden_process() {
    rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    (void)sodium_ready();
}

void init_master_key(std::string_view key) {
    Store& s = store();
    std::scoped_lock lock(s.key_mutex, s.cache_mutex);
    auto pad = std::make_unique<Locked>(key.size());
    auto masked = std::make_unique<Locked>(key.size());
    randombytes_buf(pad->data(), key.size());
    for (std::size_t i = 0; i < key.size(); ++i) {
        masked->data()[i] = static_cast<std::uint8_t>(key[i]) ^ pad->data()[i];
    }
    pad->no_access();
    masked->no_access();
    s.pad = std::move(pad);
    s.masked = std::move(masked);
    s.slab = std::make_unique<Locked>(kCacheSlots * kKeyLen);
    s.slab->no_access();
    s.lru.clear();
    s.used = 0;
}

bool has_master_key() {
    Store& s = store();
    std::lock_guard lock(s.key_mutex);
    return s.masked != nullptr;
}

void purge() {
    Store& s = store();
    std::scoped_lock lock(s.key_mutex, s.cache_mutex);
    // sodium_free wipes before it releases.
    s.pad.reset();
    s.masked.reset();
    s.slab.reset();
    s.lru.clear();
    s.used = 0;
}

Result<Sealed> encrypt(std::span<const std::uint8_t> plaintext) {
    std::array<std::uint8_t, kSaltLen> salt{};
    if (auto ok = secure::random_bytes(salt); !ok) return std::unexpected(ok.error());
    Locked key(kKeyLen);
    if (auto ok = field_key(salt, key); !ok) return std::unexpected(ok.error());
    std::array<std::uint8_t, kNonceLen> nonce{};
    if (auto ok = secure::random_bytes(nonce); !ok) return std::unexpected(ok.error());
    std::vector<std::uint8_t> out;
    if (auto ok = aes_gcm(true, key.data(), nonce, plaintext, out); !ok) return std::unexpected(ok.error());
    return Sealed{secure::hex(out), secure::hex(salt), secure::hex(nonce)};
}

Result<Sealed> encrypt(std::string_view plaintext) {
    return encrypt(std::span(reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size()));
}

Result<std::vector<std::uint8_t>> decrypt(std::string_view ciphertext, std::string_view salt_hex,
                                          std::string_view nonce_hex) {
    const auto ct = secure::unhex_prefix(ciphertext);
    const auto salt = secure::unhex_prefix(salt_hex);
    const auto nonce = secure::unhex_prefix(nonce_hex);
    if (nonce.size() != kNonceLen) return fail("incorrect nonce size");
    if (salt.size() < kMinSaltLen) return fail(kAuthFailed);
    Locked key(kKeyLen);
    if (auto ok = field_key(salt, key); !ok) return std::unexpected(ok.error());
    std::vector<std::uint8_t> out;
    if (auto ok = aes_gcm(false, key.data(), nonce, ct, out); !ok) return std::unexpected(ok.error());
    return out;
}

Result<std::string> decrypt_text(std::string_view ciphertext, std::string_view salt, std::string_view nonce) {
    auto bytes = decrypt(ciphertext, salt, nonce);
    if (!bytes) return std::unexpected(bytes.error());
    std::string out(bytes->begin(), bytes->end());
    if (!bytes->empty()) sodium_memzero(bytes->data(), bytes->size());
    return out;
}

Result<Sealed> seal_with(std::string_view master_key, std::span<const std::uint8_t> plaintext,
                         std::span<const std::uint8_t> salt, std::span<const std::uint8_t> nonce) {
    Locked password(master_key.size());
    invert_into(reinterpret_cast<const std::uint8_t*>(master_key.data()), master_key.size(), password.data());
    Locked key(kKeyLen);
    if (auto ok = derive(password.data(), master_key.size(), salt.data(), salt.size(), key.data()); !ok)
        return std::unexpected(ok.error());
    std::vector<std::uint8_t> out;
    if (auto ok = aes_gcm(true, key.data(), nonce, plaintext, out); !ok) return std::unexpected(ok.error());
    return Sealed{secure::hex(out), secure::hex(salt), secure::hex(nonce)};
}

}  // namespace qv::kb::cryptic
