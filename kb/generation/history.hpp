#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "db/pool.hpp"
#include "errors/error.hpp"
#include "util/time_text.hpp"

namespace qv::kb::generation {

// One title or summary generation. Empty texts are stored as NULL and left out of JSON.
struct Record {
    std::string id;  // "gen_" + UUID, given by the store when empty
    std::string knowledge_base_id;
    std::string type;  // required: "title" or "summary"
    std::string platform;
    std::string provider;
    std::string model;
    std::int64_t prompt_tokens = 0;  // code points of the input
    std::int64_t completion_tokens = 0;
    std::int64_t total_tokens = 0;  // set by the store
    double cost_usd = 0;
    bool cost_estimated = false;
    std::int64_t latency_ms = 0;
    std::string status;  // "ok" or "failed"; empty is stored as "ok"
    int error_code = 0;
    std::string error_message;
    std::string topic;           // cut to 240 code points plus "…" by the store
    std::string output_preview;  // likewise
    TimePoint created_at{};      // the epoch means "now"

    nlohmann::ordered_json to_json() const;
};

struct StatsByType {
    std::string type;
    std::int64_t count = 0;
    std::int64_t prompt_tokens = 0;
    std::int64_t completion_tokens = 0;
    std::int64_t total_tokens = 0;
    double cost_usd = 0;
    double avg_latency_ms = 0;
    std::int64_t failed_count = 0;
};

struct StatsSummary {
    std::int64_t total = 0;
    std::int64_t failed_total = 0;
    double cost_usd = 0;
    std::int64_t total_tokens = 0;
    std::vector<StatsByType> by_type;  // null in JSON when empty

    nlohmann::ordered_json to_json() const;
};

struct ListFilter {
    std::string knowledge_base_id;
    std::string type;
    std::string status;
    std::optional<TimePoint> since;
};

struct ListPage {
    std::vector<Record> records;
    std::int64_t total = 0;
};

// The generation history in `generations`: records are only ever inserted.
class History {
public:
    explicit History(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)) {}

    Result<Record> record(Record r) const;
    // Newest first; a limit of 0 or less reads 20, an offset below 0 reads from the start.
    Result<ListPage> list(const ListFilter& filter, std::int64_t limit, std::int64_t offset) const;
    Result<StatsSummary> stats(std::optional<TimePoint> since) const;

private:
    std::shared_ptr<db::Pool> pool_;
};

// The first 240 code points of `text` and "…" when it has more (ill-formed bytes read as U+FFFD).
std::string cut_preview(std::string_view text);

// The `since` query: a positive number of seconds back from `now`, or an RFC 3339 time with a zone.
std::optional<TimePoint> parse_since(std::string_view text, TimePoint now);

}  // namespace qv::kb::generation
