// Imports through the running service while other imports write: a write that holds the database
// longer than any busy wait makes the others wait their turn, never fail.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/scripted_server.hpp"
#include "running_kb.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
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

}  // namespace
