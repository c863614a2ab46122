/*
 * Checks the embedding layer: deterministic mock vectors compared bit for bit, the `new_client`
 * factory choosing provider and dimension from `Settings`, base-URL normalisation, and
 * `CachedClient`, which wraps another `Client`. `RecordingClient` stands in as the wrapped client.
 * It logs every call the cache forwards and fails whenever a flag owned by the test is set, so
 * tests can assert exactly which texts reached the provider. The final test runs four threads
 * against one cache to check that shared use still returns the right vector for each text.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "embedding/cached_client.hpp"
#include "embedding/client.hpp"
#include "embedding/mock_client.hpp"

namespace {

using namespace qv::kb::embedding;

// Compares floats by their IEEE-754 bit patterns, so equality is exact: no tolerance, and +0 and
// -0 count as different values.
std::vector<std::uint32_t> bits_of(const Vector& v) {
    std::vector<std::uint32_t> out;
    for (float x : v) out.push_back(std::bit_cast<std::uint32_t>(x));
    return out;
}

// Accumulates in double so rounding in the sum stays far below the 1e-6 tolerance the unit-length
// check allows.
double norm_of(const Vector& v) {
    double sum = 0;
    for (float x : v) sum += static_cast<double>(x) * x;
    return std::sqrt(sum);
}

// Reference values computed independently, with every operation rounded to its declared width.
TEST(EmbeddingMock, VectorsMatchTheReferenceBitForBit) {
    // An ASCII text and a multi-byte UTF-8 text each check the whole eight-wide output. The
    // expected values are raw float bit patterns.
    EXPECT_EQ(bits_of(mock_vector("hello", 8)),
              (std::vector<std::uint32_t>{0xbeccd032, 0x3f0c8108, 0xbe771cdd, 0x3e8ff601, 0xbe1e2f52, 0x3e6f7d64,
                                          0x3e300725, 0xbf0aa710}));
    EXPECT_EQ(bits_of(mock_vector("知识库", 8)),
              (std::vector<std::uint32_t>{0x3dee450c, 0xbe38b750, 0xbebc84ad, 0x3f1a3b01, 0x3ea93597, 0x3e7c8f13,
                                          0xbf07c29a, 0x3d834296}));
    // At full width, sampled indexes including both ends check the output without listing all 1536
    // values.
    const Vector wide = mock_vector("hello", 1536);
    ASSERT_EQ(wide.size(), 1536u);
    const std::pair<int, std::uint32_t> samples[] = {{0, 0xbcede1a9},   {31, 0xbcff21d5},  {32, 0xbce82b1f},
                                                     {100, 0xbc1a9cbe}, {777, 0x3d1de71c}, {1535, 0xbcfe4f2e}};
    for (const auto& [i, want] : samples) EXPECT_EQ(std::bit_cast<std::uint32_t>(wide[i]), want) << i;
}

TEST(EmbeddingMock, UnitLengthDeterministicAndZeroForEmptyText) {
    MockClient client(8);
    auto a = client.embed("same text");
    auto b = client.embed("same text");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(bits_of(*a), bits_of(*b));
    EXPECT_NEAR(norm_of(*a), 1.0, 1e-6);
    EXPECT_NE(bits_of(*a), bits_of(*client.embed("other text")));
    // Empty text gives an all-zero vector, so the unit-length rule above holds only for non-empty
    // text.
    EXPECT_EQ(*client.embed(""), Vector(8, 0.0f));

    // A batch equals the per-text results in input order, and the empty text keeps its slot as a
    // zero vector.
    auto batch = client.embed_batch({"x", "", "same text"});
    ASSERT_TRUE(batch);
    ASSERT_EQ(batch->size(), 3u);
    EXPECT_EQ((*batch)[0], mock_vector("x", 8));
    EXPECT_EQ((*batch)[1], Vector(8, 0.0f));
    EXPECT_EQ((*batch)[2], *a);
}

TEST(EmbeddingNewClient, ResolvesProviderAndDimensionWithFallBacks) {
    // A null settings pointer is an error result, not a crash.
    auto none = new_client(nullptr);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text, "llm config is nil");

    Settings mixed;
    mixed.provider = "openai";
    mixed.api_key = "sk-chat";
    // `embed_provider` overrides the chat provider for embeddings, so the mock is used even though
    // the chat side is configured for openai.
    mixed.embed_provider = "mock";
    mixed.embed_dim = 8;
    auto client = new_client(&mixed);
    ASSERT_TRUE(client) << client.error().text;
    EXPECT_EQ((*client)->dim(), 8);
    EXPECT_EQ(*(*client)->embed("hello"), mock_vector("hello", 8));

    Settings chat_mock;
    chat_mock.provider = "mock";
    // A zero `embed_dim` falls back to 1536 for the mock.
    chat_mock.embed_dim = 0;
    auto defaulted = new_client(&chat_mock);
    ASSERT_TRUE(defaulted);
    EXPECT_EQ((*defaulted)->dim(), 1536);
    EXPECT_EQ((*defaulted)->embed("t")->size(), 1536u);
}

TEST(EmbeddingNewClient, RealProviderNeedsKeyAndModel) {
    Settings s;
    // Because "Mock" does not match, it is treated as a real provider, which requires a key and a
    // model. The key is checked first: with both missing, only the key error is reported.
    s.provider = "Mock";  // the name is compared exactly
    s.embed_model = "text-embedding-3-small";
    auto no_key = new_client(&s);
    ASSERT_FALSE(no_key);
    EXPECT_EQ(no_key.error().text, "api_key is empty");

    s.api_key = "sk-chat";
    s.embed_model.clear();
    auto no_model = new_client(&s);
    ASSERT_FALSE(no_model);
    EXPECT_EQ(no_model.error().text, "embed_model is empty");
}

// Trailing slashes are removed, and at most one known endpoint ending of each kind is stripped.
// The cases show a completions ending is removed before an embeddings ending. So
// ".../embeddings/completions" loses both, while ".../completions/embeddings" keeps
// "/completions".
TEST(EmbeddingNormalizeBaseUrl, StripsSlashesAndOneKnownEndpointEach) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://api.example.com/v1", "https://api.example.com/v1"},
        {"https://api.example.com/v1///", "https://api.example.com/v1"},
        {"https://api.example.com/v1/embeddings", "https://api.example.com/v1"},
        {"https://api.example.com/v1/chat/completions/", "https://api.example.com/v1"},
        {"https://h/v1/completions/embeddings", "https://h/v1/completions"},
        {"https://h/v1/embeddings/completions", "https://h/v1"},
        {"https://h/v1/embeddings/embeddings", "https://h/v1/embeddings"},
        {"", ""},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(normalize_base_url(in), want) << in;
}

// Records what reaches the provider, and fails on request.
class RecordingClient : public Client {
public:
    // Both pointers are borrowed from the test's locals, which must outlive the client. The flag
    // is read on every call, so a test can flip it between calls.
    explicit RecordingClient(std::vector<std::vector<std::string>>* calls, bool* fail)
        : calls_(calls), fail_(fail) {}
    int dim() const override { return 4; }
    Result<Vector> embed(const std::string& text) override {
        // A single text is logged as a one-element call, so single and batch calls appear alike in
        // `calls`.
        calls_->push_back({text});
        if (*fail_) return std::unexpected(Error{"provider down"});
        return mock_vector(text, 4);
    }
    Result<std::vector<Vector>> embed_batch(const std::vector<std::string>& texts) override {
        calls_->push_back(texts);
        if (*fail_) return std::unexpected(Error{"provider down"});
        std::vector<Vector> out;
        for (const auto& t : texts) out.push_back(mock_vector(t, 4));
        return out;
    }

private:
    std::vector<std::vector<std::string>>* calls_;
    bool* fail_;
};

// "b" is cached first. The batch then forwards only "a" and "c", yet its result still lists all
// three in input order, with the cached "b" merged back into its slot.
TEST(EmbeddingCache, SendsOnlyTextsNotSeenBeforeAndKeepsOrder) {
    std::vector<std::vector<std::string>> calls;
    bool fail = false;
    CachedClient client(std::make_unique<RecordingClient>(&calls, &fail));
    EXPECT_EQ(client.dim(), 4);

    ASSERT_TRUE(client.embed("b"));
    auto batch = client.embed_batch({"a", "b", "c"});
    ASSERT_TRUE(batch);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1], (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(*batch, (std::vector<Vector>{mock_vector("a", 4), mock_vector("b", 4), mock_vector("c", 4)}));

    // All cached: no call at all, whether one text or a batch.
    ASSERT_TRUE(client.embed("c"));
    ASSERT_TRUE(client.embed_batch({"c", "a"}));
    EXPECT_EQ(calls.size(), 2u);

    // Repeats inside one batch are each sent.
    ASSERT_TRUE(client.embed_batch({"d", "d"}));
    EXPECT_EQ(calls.back(), (std::vector<std::string>{"d", "d"}));
}

// With the flag set, the failed batch caches nothing. The later single `embed("x")` therefore
// reaches the provider again and fails too.
TEST(EmbeddingCache, FailedCallsStoreNothing) {
    std::vector<std::vector<std::string>> calls;
    bool fail = true;
    CachedClient client(std::make_unique<RecordingClient>(&calls, &fail));
    auto batch = client.embed_batch({"x", "y"});
    ASSERT_FALSE(batch);
    EXPECT_EQ(batch.error().text, "provider down");
    ASSERT_FALSE(client.embed("x"));

    // Once the provider recovers, both texts are sent again, which shows neither was kept from the
    // failed attempts.
    fail = false;
    ASSERT_TRUE(client.embed_batch({"x", "y"}));
    EXPECT_EQ(calls.back(), (std::vector<std::string>{"x", "y"}));
}

// Four threads make 100 rounds each, mixing batch and single calls over six texts. The same keys
// are therefore looked up and inserted concurrently. `wrong` is atomic because every thread
// increments it.
TEST(EmbeddingCache, ServesSeveralTasksAtOnce) {
    CachedClient client(std::make_unique<MockClient>(16));
    const std::vector<std::string> texts = {"a", "b", "c", "d", "e", "f"};
    std::atomic<int> wrong{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back([&, t] {
            for (int round = 0; round < 100; ++round) {
                // The batch indexes are (t+round)%6 and (t+2·round)%6. For t=1, round 0 gives
                // {"b","b"}, a repeat, and round 1 gives {"c","d"}.
                const std::vector<std::string> batch = {texts[(t + round) % 6], texts[(t + 2 * round) % 6]};
                auto got = client.embed_batch(batch);
                if (!got || (*got)[0] != mock_vector(batch[0], 16) || (*got)[1] != mock_vector(batch[1], 16)) {
                    ++wrong;
                }
                auto one = client.embed(texts[round % 6]);
                if (!one || *one != mock_vector(texts[round % 6], 16)) ++wrong;
            }
        });
    }
    for (auto& w : workers) w.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
