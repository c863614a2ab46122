/*
 * Checks SHA-256 against fixed digests, both in one call and fed in pieces. Also checks that
 * random_bytes returns the requested length, even zero, and that uuid_v4 returns distinct
 * version-4 strings.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "crypto/random.hpp"
#include "crypto/sha256.hpp"

namespace {

TEST(Sha256, KnownDigestsWholeAndInPieces) {
    EXPECT_EQ(qv::crypto::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(qv::crypto::sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    qv::crypto::Sha256 h;
    const std::string million(1000000, 'a');
    // Splitting at 3 bytes leaves a partial 64-byte block that the second update must complete, so
    // the digest must match the whole-input result.
    h.update(million.substr(0, 3));
    h.update(million.substr(3));
    EXPECT_EQ(h.finish_hex(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Random, BytesAndUuids) {
    EXPECT_EQ(qv::crypto::random_bytes(0).size(), 0u);
    EXPECT_EQ(qv::crypto::random_bytes(33).size(), 33u);
    EXPECT_NE(qv::crypto::random_bytes(32), qv::crypto::random_bytes(32));
    // The third group starts with the version digit 4, and the fourth group starts with 8, 9, a or
    // b.
    const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string id = qv::crypto::uuid_v4();
        ASSERT_EQ(id.size(), 36u);
        EXPECT_TRUE(std::regex_match(id, form)) << id;
        seen.insert(id);
    }
    // All 200 ids are distinct.
    EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
