// Imports through the running service while other imports write: a write that holds the database
// longer than any busy wait makes the others wait their turn, never fail.
#include <gtest/gtest.h>

#include <SQLiteCpp/Statement.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/scripted_server.hpp"
#include "knowledge/startup_repairs.hpp"
#include "running_kb.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using qv::test::FakeProvider;
using qv::test::Reply;
using qv::test::RunningKb;

// Plain words at random, each text its own: no two imports share a content hash.
std::string words(std::size_t bytes, unsigned seed) {
    static const char* kWords[] = {"river", "stone", "light", "market", "signal", "garden",
                                   "letter", "engine", "harbour", "lantern", "meadow", "copper"};
    std::mt19937 rng(seed);
    std::string out;
    out.reserve(bytes + 16);
    while (out.size() < bytes) {
        out += kWords[rng() % 12];
        out += (rng() % 10 == 0) ? ". " : " ";
    }
    return out;
}

// The service embeds with the built-in mock model: 1,536 values per chunk, no provider to wait for.
void use_mock_model(RunningKb& s) {
    s.kb.data("POST", "/api/v1/config/llm", {{"provider", "mock"}, {"model", "m"}, {"embed_model", "e"}});
}

// The status of the article a reply carries; empty when it carries none.
std::string status_of(const json& reply) {
    return reply["data"].is_object() ? reply["data"].value("status", "") : "";
}

json paste_text(RunningKb& s, const std::string& content) {
    return s.kb.call("POST", s.articles(), {{"content", content}, {"content_type", "text"}});
}

// Every article of the base, whatever its number.
std::vector<json> all_articles(RunningKb& s) {
    std::vector<json> out;
    for (int page = 1; page <= 100; ++page) {
        json d = s.kb.data("GET", s.articles() + "?current=" + std::to_string(page) + "&size=50");
        if (d["list"].is_null()) break;
        for (const auto& a : d["list"]) out.push_back(a);
    }
    return out;
}

TEST(WriteTurns, PastesDuringALargeImportAreAllStored) {
    RunningKb s;
    use_mock_model(s);
    // About 20,000 chunks: their vectors are a write of tens of MiB.
    auto large = std::async(std::launch::async, [&] { return paste_text(s, words(15u << 20, 1)); });
    std::vector<json> pastes;
    for (int i = 0; i < 240 && large.wait_for(500ms) == std::future_status::timeout; ++i) {
        pastes.push_back(paste_text(s, "note " + std::to_string(i) + ": " + words(200, 100 + i)));
    }
    json big = large.get();
    ASSERT_EQ(big["code"], 200) << big.dump().substr(0, 300);
    EXPECT_EQ(status_of(big), "done");
    ASSERT_GE(pastes.size(), 2u) << "the large import ended before the pastes";
    for (const auto& p : pastes) {
        EXPECT_EQ(p["code"], 200) << p.dump();
        EXPECT_EQ(status_of(p), "done") << p.dump();
    }
    const auto stored = all_articles(s);
    EXPECT_EQ(stored.size(), pastes.size() + 1);
    for (const auto& a : stored) EXPECT_EQ(a["status"], "done") << a["id"];
}

TEST(WriteTurns, SixtyFourImportsAtOnceAreAllStored) {
    RunningKb s;
    use_mock_model(s);
    constexpr int kLarge = 8;
    constexpr int kPages = 56;
    for (int i = 0; i < kPages; ++i) {
        s.web.route("/page" + std::to_string(i) + ".html",
                    Reply(200)
                        .header("Content-Type", "text/html; charset=utf-8")
                        .body("<html><head><title>Page " + std::to_string(i) + "</title></head><body><article><p>" +
                              words(3000, 1000 + i) + "</p></article></body></html>"));
    }
    std::vector<std::future<json>> large;
    std::vector<std::future<json>> pages;
    for (int i = 0; i < kLarge; ++i) {
        large.push_back(std::async(std::launch::async, [&s, i] { return paste_text(s, words(2u << 20, 10 + i)); }));
    }
    for (int i = 0; i < kPages; ++i) {
        pages.push_back(std::async(std::launch::async, [&s, i] {
            return s.kb.call("POST", s.articles() + "/import-url",
                             {{"url", s.web.url("/page" + std::to_string(i) + ".html")}});
        }));
    }
    for (auto& f : pages) {
        json r = f.get();
        EXPECT_EQ(r["code"], 200) << r.dump();
        EXPECT_EQ(status_of(r), "done") << r.dump();
    }
    for (auto& f : large) {
        json r = f.get();
        EXPECT_EQ(r["code"], 200) << r.dump().substr(0, 300);
        EXPECT_EQ(status_of(r), "done") << r.dump().substr(0, 300);
    }
    const auto stored = all_articles(s);
    EXPECT_EQ(stored.size(), static_cast<std::size_t>(kLarge + kPages));
    for (const auto& a : stored) EXPECT_EQ(a["status"], "done") << a["id"];
}

// Vectors of the article's chunks in the index, and its chunks, read while the service is stopped.
std::pair<long long, long long> vectors_and_chunks(RunningKb& s, const std::string& article) {
    auto pool = qv::kb::db::open(s.database());
    if (!pool) throw std::runtime_error(pool.error().text());
    auto conn = (*pool)->acquire();
    SQLite::Statement v(*conn,
                        "SELECT COUNT(*) FROM vec_chunks WHERE chunk_id IN "
                        "(SELECT id FROM article_chunks WHERE article_id = ?)");
    v.bind(1, article);
    v.executeStep();
    SQLite::Statement c(*conn, "SELECT COUNT(*) FROM article_chunks WHERE article_id = ?");
    c.bind(1, article);
    c.executeStep();
    return {v.getColumn(0).getInt64(), c.getColumn(0).getInt64()};
}

// A large article's vectors go in batches; the service killed between two of them leaves an
// interrupted import whose first vectors are not searched.
TEST(WriteTurns, AnImportKilledBetweenItsBatchesEndsInterrupted) {
    FakeProvider provider;
    provider.set_dim(8);
    RunningKb s;
    s.kb.data("POST", "/api/v1/config/llm", qv::test::embedding_config(provider, 8));
    // The first batch is embedded and written; the next one's embedding never comes back.
    provider.fail_next(FakeProvider::Endpoint::embeddings, FakeProvider::Fault::none());
    provider.fail_next(FakeProvider::Endpoint::embeddings, FakeProvider::Fault::hold());
    // Small chunks: one provider request carries a whole batch.
    const std::string content = words(300u << 10, 3);
    const std::size_t asked = provider.request_count();
    auto cut = std::async(std::launch::async, [&] {
        try {
            return s.kb.call("POST", s.articles(),
                             {{"content", content}, {"content_type", "text"}, {"chunk_size", 200}});
        } catch (const std::exception&) {
            return json();  // the service went before it answered
        }
    });
    ASSERT_TRUE(provider.wait_requests(asked + 2, 30s)) << "the import asked for a second batch";
    ::kill(s.kb.pid(), SIGKILL);
    cut.wait();

    std::string article;
    s.kb.restart([&] {
        {
            auto pool = qv::kb::db::open(s.database());
            if (!pool) throw std::runtime_error(pool.error().text());
            auto conn = (*pool)->acquire();
            SQLite::Statement q(*conn, "SELECT id, status FROM articles");
            ASSERT_TRUE(q.executeStep());
            article = q.getColumn(0).getString();
            EXPECT_EQ(q.getColumn(1).getString(), "processing");
        }
        const auto [vectors, chunks] = vectors_and_chunks(s, article);
        EXPECT_GT(vectors, 0) << "the first batch was written";
        EXPECT_LT(vectors, chunks) << "not all of them";
    });
    s.kb.set_master_key();
    json status = s.kb.data("GET", s.articles() + "/" + article + "/status");
    EXPECT_EQ(status["status"], "failed");
    EXPECT_EQ(status["error_message"], qv::kb::knowledge::kInterruptedImport);
    json hits = s.kb.call("POST", "/api/v1/knowledge-bases/" + s.base + "/search",
                          {{"query", content.substr(0, 300)}, {"top_k", 5}});
    ASSERT_EQ(hits["code"], 200) << hits.dump();
    EXPECT_TRUE(hits["data"].empty()) << hits.dump().substr(0, 300);
    EXPECT_EQ(vectors_and_chunks(s, article).first, 0) << "the interrupted article keeps no vectors";
}

}  // namespace
