#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/pool.hpp"
#include "fixtures/kb_service.hpp"
#include "fixtures/test_paths.hpp"
#include "generation/history.hpp"
#include "generation/prices.hpp"
#include "util/time_text.hpp"

namespace {

using namespace qv::kb;
using namespace std::chrono;
using generation::History;
using generation::Record;

TEST(GenerationPrices, ExactNameElseLongestPrefix) {
    const struct {
        const char* model;
        double input;
        double output;
    } priced[] = {
        {" GPT-4o ", 2.5, 10},         {"gpt-4o-2024-08-06", 2.5, 10}, {"gpt-4o-mini-2024-07-18", 0.15, 0.6},
        {"gpt-4.1", 30, 60},           {"o1-preview", 15, 60},         {"o1-mini", 3, 12},
        {"deepseek-reasoner", 0.55, 2.19}, {"qwen-turbo-latest", 0.05, 0.2},
    };
    for (const auto& p : priced) {
        const auto* m = generation::match_price(p.model);
        ASSERT_NE(m, nullptr) << p.model;
        EXPECT_EQ(m->input_per_1m, p.input) << p.model;
        EXPECT_EQ(m->output_per_1m, p.output) << p.model;
    }
    for (const char* unknown : {"", "  ", "claude-x", "gpt"}) {
        const auto cost = generation::estimate_chat(unknown, 1000, 1000);
        EXPECT_EQ(cost.usd, 0) << unknown;
        EXPECT_TRUE(cost.estimated) << unknown;
    }
    const auto mini = generation::estimate_chat("gpt-4o-mini", 1000, 500);
    EXPECT_DOUBLE_EQ(mini.usd, 0.00045);
    EXPECT_FALSE(mini.estimated);
}

TEST(GenerationHistory, PreviewsAreCutAt240CodePoints) {
    const std::string exact(240, 'a');
    EXPECT_EQ(generation::cut_preview(exact), exact);
    std::string long_cjk;
    for (int i = 0; i < 241; ++i) long_cjk += "字";
    std::string want;
    for (int i = 0; i < 240; ++i) want += "字";
    EXPECT_EQ(generation::cut_preview(long_cjk), want + "…");
    EXPECT_EQ(generation::cut_preview("a\xff" "b"), "a\xEF\xBF\xBD" "b");
}

TEST(GenerationHistory, SinceIsSecondsBackOrAZonedTime) {
    const TimePoint now = sys_days{2025y / 3 / 1} + 12h;
    EXPECT_EQ(generation::parse_since("3600", now), now - 1h);
    for (const char* ignored : {"0", "-5", "yesterday", "2025-03-01T08:00:00", "2025-03-01", "12abc"}) {
        EXPECT_FALSE(generation::parse_since(ignored, now)) << ignored;
    }
    EXPECT_EQ(generation::parse_since("2025-03-01T08:00:00.25+08:00", now), sys_days{2025y / 3 / 1} + 250ms);
    EXPECT_EQ(generation::parse_since("2025-03-01T08:00:00Z", now), sys_days{2025y / 3 / 1} + 8h);

    const TimePoint t = sys_days{2025y / 3 / 1} + 8h + 15min + 30s + 500ms;
    EXPECT_EQ(rfc3339_utc(t), "2025-03-01T08:15:30.5Z");
    EXPECT_EQ(db_time_text(t), "2025-03-01 08:15:30.5+00:00");
    EXPECT_EQ(db_time_text(sys_days{2025y / 3 / 1}), "2025-03-01 00:00:00+00:00");
    EXPECT_EQ(parse_time_text(db_time_text(t)), t);
    EXPECT_EQ(parse_time_text("2025-03-01 08:15:30"), t - 500ms) << "the database's default form";
}

struct Db {
    qv::test::TempDir dir;
    std::shared_ptr<db::Pool> pool;
    History history;
    explicit Db(std::filesystem::path path = {}) : pool(open_pool(path.empty() ? dir.path() / "kb.db" : path)),
                                                    history(pool) {}
    static std::shared_ptr<db::Pool> open_pool(const std::filesystem::path& path) {
        EXPECT_TRUE(db::register_vec0());
        auto p = db::open(path);
        if (!p) throw std::runtime_error(p.error().text());
        return *p;
    }
};

Record rec(std::string type, TimePoint at, std::string status = "", long long latency = 100) {
    Record r;
    r.type = std::move(type);
    r.status = std::move(status);
    r.created_at = at;
    r.prompt_tokens = 10;
    r.completion_tokens = 5;
    r.latency_ms = latency;
    r.cost_usd = 0.5;
    return r;
}

TEST(GenerationHistory, RecordFillsItsDefaultsAndRefusesAMissingType) {
    Db db;
    EXPECT_EQ(db.history.record(Record{}).error().text(), "type is required");
    Record in = rec("title", {}, "");
    in.topic = std::string(300, 'x');
    in.model = "m";
    auto stored = db.history.record(in);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->id.starts_with("gen_"));
    EXPECT_EQ(stored->id.size(), 4u + 36u);
    EXPECT_EQ(stored->status, "ok");
    EXPECT_EQ(stored->total_tokens, 15);
    EXPECT_NE(stored->created_at, TimePoint{});

    auto page = db.history.list({}, 0, 0);
    ASSERT_TRUE(page);
    ASSERT_EQ(page->records.size(), 1u);
    const nlohmann::ordered_json j = page->records[0].to_json();
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "type", "model", "prompt_tokens", "completion_tokens",
                                              "total_tokens", "cost_usd", "cost_estimated", "latency_ms", "status",
                                              "topic", "created_at"}))
        << "empty texts and a zero error code are left out";
    EXPECT_EQ(j["topic"].get<std::string>(), std::string(240, 'x') + "…");
    EXPECT_EQ(j["created_at"], rfc3339_utc(stored->created_at));
}

TEST(GenerationHistory, ListsNewestFirstWithFiltersAndSumsByType) {
    Db db;
    const TimePoint base = sys_days{2025y / 3 / 1};
    for (int i = 0; i < 25; ++i) {
        ASSERT_TRUE(db.history.record(rec(i % 2 ? "summary" : "title", base + minutes(i), i % 5 ? "" : "failed",
                                          i * 10)));
    }
    auto page = db.history.list({}, 10, 20);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->total, 25);
    ASSERT_EQ(page->records.size(), 5u);
    EXPECT_EQ(page->records[0].created_at, base + 4min);
    EXPECT_EQ(page->records[4].created_at, base);

    auto failed_titles = db.history.list({.type = "title", .status = "failed"}, 100, 0);
    ASSERT_TRUE(failed_titles);
    EXPECT_EQ(failed_titles->total, 3);  // 0, 10, 20
    auto recent = db.history.list({.since = base + 20min}, 100, 0);
    EXPECT_EQ(recent->total, 5);
    EXPECT_EQ(db.history.list({.knowledge_base_id = "kb"}, 100, 0)->total, 0);

    auto sum = db.history.stats(std::nullopt);
    ASSERT_TRUE(sum);
    EXPECT_EQ(sum->total, 25);
    EXPECT_EQ(sum->failed_total, 5);
    EXPECT_EQ(sum->total_tokens, 25 * 15);
    EXPECT_DOUBLE_EQ(sum->cost_usd, 12.5);
    ASSERT_EQ(sum->by_type.size(), 2u);
    EXPECT_EQ(sum->by_type[0].type, "summary");
    EXPECT_EQ(sum->by_type[0].count, 12);
    EXPECT_EQ(sum->by_type[0].failed_count, 2);  // 5, 15
    EXPECT_DOUBLE_EQ(sum->by_type[1].avg_latency_ms, 120.0);  // 0, 20, ..., 240
    EXPECT_EQ(db.history.stats(base + 1h)->to_json().dump(),
              R"({"total":0,"failed_total":0,"cost_usd":0.0,"total_tokens":0,"by_type":null})");
}

TEST(GenerationHistory, RoutesPageFilterAndIgnoreWhatDoesNotRead) {
    qv::test::KbService kb;  // no master key: history does not wait for it
    nlohmann::json empty = kb.data("GET", "/api/v1/generations");
    EXPECT_EQ(empty, nlohmann::json::parse(R"({"total":0,"list":null,"page":{"total":0,"size":10,"current":1}})"));
    EXPECT_TRUE(kb.data("GET", "/api/v1/generations/stats")["by_type"].is_null());

    {
        Db db(kb.home().path() / ".Quorvane" / "kb.db");
        const TimePoint now = system_clock::now();
        for (int i = 0; i < 70; ++i) {
            ASSERT_TRUE(db.history.record(rec(i < 60 ? "title" : "summary", now - hours(70 - i))));
        }
    }
    nlohmann::json first = kb.data("GET", "/api/v1/generations");
    EXPECT_EQ(first["total"], 70);
    EXPECT_EQ(first["list"].size(), 10u);
    EXPECT_EQ(first["page"], nlohmann::json::parse(R"({"total":70,"size":10,"current":1})"));
    nlohmann::json third = kb.data("GET", "/api/v1/generations?current=3&size=20");
    EXPECT_EQ(third["list"].size(), 20u);
    nlohmann::json all = kb.data("GET", "/api/v1/generations?current=1&size=100");
    ASSERT_EQ(all["list"].size(), 70u);
    EXPECT_EQ(third["list"][0]["id"], all["list"][40]["id"]) << "records 41 to 60";
    EXPECT_EQ(third["list"][19]["id"], all["list"][59]["id"]);
    EXPECT_EQ(kb.data("GET", "/api/v1/generations?current=4&size=20")["list"].size(), 10u);
    EXPECT_EQ(kb.data("GET", "/api/v1/generations?current=0&size=20")["page"]["size"], 10);
    EXPECT_EQ(kb.data("GET", "/api/v1/generations?size=x")["page"]["size"], 10);
    EXPECT_EQ(kb.data("GET", "/api/v1/generations?type=summary")["total"], 10);
    EXPECT_EQ(kb.data("GET", "/api/v1/generations?since=36000")["total"], 9);  // 10 h back, the last 9 whole hours
    for (const char* ignored : {"0", "-5", "yesterday"}) {
        EXPECT_EQ(kb.data("GET", std::string("/api/v1/generations?since=") + ignored)["total"], 70) << ignored;
    }
    nlohmann::json stats = kb.data("GET", "/api/v1/generations/stats?type=title");
    EXPECT_EQ(stats["total"], 70) << "only since is read";
    EXPECT_EQ(stats["by_type"].size(), 2u);
}

}  // namespace
