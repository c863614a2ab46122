/*
 * Tests sealed fields, which are texts encrypted under a process-wide master key with a key
 * derived per salt, and stored as hex ciphertext, salt and nonce. The fixture installs a key
 * before each test and purges it afterwards, since every encrypt and decrypt reads that one shared
 * store. Tests outside the fixture purge it themselves. The last test checks the Error chain that
 * carries these failures: wrapping, sentinels and typed details.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <thread>
#include <vector>

#include "cryptic/crypto.hpp"
#include "errors/error.hpp"

namespace {

using namespace qv::kb;

// Upper-casing the hex shows that decryption accepts either case.
std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}

// Each test installs its own key; the store is process-wide.
class SealedField : public ::testing::Test {
protected:
    void SetUp() override { cryptic::init_master_key("master-key-under-test"); }
    void TearDown() override { cryptic::purge(); }
};

TEST_F(SealedField, KnownAnswerWithTheStoredParameters) {
    // Computed independently with the reference Argon2id (t=1, m=64 MiB, p=4) and AES-256-GCM.
    std::vector<std::uint8_t> salt(16), nonce(12);
    // A fixed salt and nonce make the output deterministic. seal_with takes the passphrase
    // directly rather than the installed key.
    for (int i = 0; i < 16; ++i) salt[i] = static_cast<std::uint8_t>(i);
    for (int i = 0; i < 12; ++i) nonce[i] = static_cast<std::uint8_t>(100 + i);
    const std::string plain = "sk-test-0123456789";
    auto sealed = cryptic::seal_with("correct horse battery staple",
                                     std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()),
                                     salt, nonce);
    ASSERT_TRUE(sealed);
    // The 18-byte text gives 68 hex digits: 18 bytes of ciphertext plus a 16-byte tag, doubled.
    EXPECT_EQ(sealed->ciphertext, "68fc424d3b7ee9aa8b7432b032b2734178ad6a32fee3c88a3723681f22866753eeec");
    EXPECT_EQ(sealed->salt, "000102030405060708090a0b0c0d0e0f");
    EXPECT_EQ(sealed->nonce, "6465666768696a6b6c6d6e6f");

    // Installing the same passphrase as the master key lets the store open what seal_with sealed.
    cryptic::init_master_key("correct horse battery staple");
    auto opened = cryptic::decrypt_text(sealed->ciphertext, sealed->salt, sealed->nonce);
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(*opened, plain);
}

TEST_F(SealedField, RoundTripLengthsAndFreshSaltNonce) {
    const std::string key51(51, 'k');
    auto a = cryptic::encrypt(key51);
    auto b = cryptic::encrypt(key51);
    ASSERT_TRUE(a && b);
    // A 51-byte text gives 134 hex digits, (51 + 16) × 2. The 16-byte salt gives 32 digits and the
    // 12-byte nonce 24, all in lower case.
    EXPECT_EQ(a->ciphertext.size(), 134u);
    EXPECT_EQ(a->salt.size(), 32u);
    EXPECT_EQ(a->nonce.size(), 24u);
    EXPECT_TRUE(std::all_of(a->ciphertext.begin(), a->ciphertext.end(), [](char c) { return std::isxdigit(c) && !std::isupper(c); }));
    // Each encrypt draws a fresh salt and nonce, so the same text seals differently every time.
    EXPECT_NE(a->salt, b->salt);
    EXPECT_NE(a->nonce, b->nonce);
    EXPECT_NE(a->ciphertext, b->ciphertext);
    EXPECT_EQ(*cryptic::decrypt_text(a->ciphertext, a->salt, a->nonce), key51);
    EXPECT_EQ(*cryptic::decrypt_text(upper(b->ciphertext), upper(b->salt), upper(b->nonce)), key51);
    auto empty = cryptic::encrypt(std::string_view());
    ASSERT_TRUE(empty);
    // Empty text seals to the tag alone, which is 32 hex digits.
    EXPECT_EQ(empty->ciphertext.size(), 32u);
    EXPECT_EQ(*cryptic::decrypt_text(empty->ciphertext, empty->salt, empty->nonce), "");
}

TEST_F(SealedField, FailuresOfDecrypt) {
    auto s = cryptic::encrypt(std::string_view("secret"));
    ASSERT_TRUE(s);
    // Nonces of 0, 11 and 13 bytes are refused for their size.
    for (const std::string& nonce : {std::string(), std::string(22, 'a'), std::string(26, 'a')}) {
        auto r = cryptic::decrypt(s->ciphertext, s->salt, nonce);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "incorrect nonce size");
    }
    std::string damaged = s->ciphertext;
    // A non-hex digit in the ciphertext is reported as an authentication failure, not as a
    // decoding error.
    damaged[4] = 'g';
    EXPECT_EQ(cryptic::decrypt(damaged, s->salt, s->nonce).error().text(), "cipher: message authentication failed");

    // The same words with surrounding spaces form a different key, so the earlier field no longer
    // opens.
    cryptic::init_master_key(" master-key-under-test ");
    EXPECT_EQ(cryptic::decrypt(s->ciphertext, s->salt, s->nonce).error().text(),
              "cipher: message authentication failed")
        << "spaces are part of the key, and a cached key of another master key is not reused";
}

TEST_F(SealedField, DamagedSaltFailsAuthentication) {
    auto s = cryptic::encrypt(std::string_view("secret"));
    ASSERT_TRUE(s);
    // A bad digit early in the salt leaves too few bytes for the key derivation to accept.
    for (const std::string& salt : {"z" + s->salt.substr(1), s->salt.substr(0, 10) + "zz" + s->salt.substr(12),
                                    s->salt.substr(0, 30) + "zz", std::string()}) {
        auto r = cryptic::decrypt(s->ciphertext, salt, s->nonce);
        ASSERT_FALSE(r) << salt;
        EXPECT_EQ(r.error().text(), "cipher: message authentication failed") << salt;
    }
}

// Every thread seals its own fields and opens them and the others' while the rest do the same, with
// fresh salts (derivations) and repeated ones (cache hits) mixed.
TEST_F(SealedField, ManyThreadsSealAndOpenAtOnce) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 3;
    auto shared = cryptic::encrypt(std::string_view("shared field"));
    ASSERT_TRUE(shared);
    // Each thread writes only its own slot, and the slots are read only after every join, so no
    // reporting state is shared between threads.
    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                const std::string plain = "key-" + std::to_string(t) + "-" + std::to_string(round);
                auto mine = cryptic::encrypt(std::string_view(plain));
                if (!mine) {
                    failures[t] = mine.error().text();
                    return;
                }
                auto back = cryptic::decrypt_text(mine->ciphertext, mine->salt, mine->nonce);
                // Every thread opens the same shared field, whose salt repeats across all of them.
                auto other = cryptic::decrypt_text(shared->ciphertext, shared->salt, shared->nonce);
                if (!back || *back != plain || !other || *other != "shared field") {
                    failures[t] = "round " + std::to_string(round) + " opened the wrong text";
                    return;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
}

TEST(SealedFieldStore, WithoutKeyAndAfterPurgeNothingOpens) {
    // Purging first clears any key left by an earlier test, since this test runs outside the
    // fixture.
    cryptic::purge();
    EXPECT_FALSE(cryptic::has_master_key());
    auto none = cryptic::encrypt(std::string_view("x"));
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().is(cryptic::kNoMasterKey));
    cryptic::init_master_key("k");
    auto s = cryptic::encrypt(std::string_view("x"));
    ASSERT_TRUE(s);
    cryptic::purge();
    // Purging removes the key, so a field sealed a moment before no longer opens.
    EXPECT_FALSE(cryptic::decrypt(s->ciphertext, s->salt, s->nonce));
}

TEST(ErrorChain, WrapsKeepTheCauseAndSentinelsMatchByIdentity) {
    static const Error kNotFound = Error::sentinel("article not found");
    // Each wrap prepends its text and keeps the wrapped error as its cause, so is() still finds
    // the sentinel two levels down.
    const Error wrapped = kNotFound.wrap("scan article: ").wrap("get: ");
    EXPECT_EQ(wrapped.text(), "get: scan article: article not found");
    EXPECT_TRUE(wrapped.is(kNotFound));
    EXPECT_FALSE(Error("article not found").is(kNotFound)) << "the same text is not the same failure";
    ASSERT_NE(wrapped.cause(), nullptr);
    EXPECT_EQ(wrapped.cause()->text(), "scan article: article not found");
    struct Code {
        int value;
    };
    // A detail attached with with_detail is still found through a wrap, while an error without one
    // returns null.
    const Error typed = Error::with_detail("[openai/auth] bad key", Code{4011}).wrap("chat: ");
    ASSERT_NE(typed.find<Code>(), nullptr);
    EXPECT_EQ(typed.find<Code>()->value, 4011);
    EXPECT_EQ(wrapped.find<Code>(), nullptr);
}

}  // namespace
