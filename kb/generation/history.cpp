/*
 * Writes generation records to the `generations` table and reads them back through a connection
 * pool. `History::record` fills in defaults (id, time, status, token total, cut previews) and
 * inserts one row on a write connection. `list` builds one WHERE clause from a filter, counts
 * every matching row, then reads one page newest first. `stats` groups rows by type and adds the
 * per-type figures into overall totals. Empty text fields are stored as NULL, read back as empty
 * strings, and left out again by `to_json`. Every time comparison runs `time_order()` over text
 * produced by `db_time_text`.
 */
#include "generation/history.hpp"

#include <SQLiteCpp/Statement.h>

#include <charconv>

#include "crypto/random.hpp"
#include "text/utf8.hpp"

namespace qv::kb::generation {

namespace {

// Limit applied to both `topic` and `output_preview`; a longer text keeps 240 code points and
// gains a trailing "…", so it ends up 241 code points long.
constexpr std::size_t kPreviewCodePoints = 240;

// The order here must match the 18 placeholders and bind indices in `record` and the `getColumn`
// indices in `row_of`. Reordering one without the others makes rows read the wrong columns.
constexpr const char* kColumns =
    "id, knowledge_base_id, type, platform, provider, model, prompt_tokens, completion_tokens, total_tokens, "
    "cost_usd, cost_estimated, latency_ms, status, error_code, error_message, topic, output_preview, created_at";

// Omits the key on an empty value, so fields that were NULL in the database are absent from the
// JSON rather than "".
void put_text(nlohmann::ordered_json& out, const char* key, const std::string& value) {
    if (!value.empty()) out[key] = value;
}

// Calling `bind` with only an index binds SQL NULL, so empty strings never reach the table as ''.
void bind_text_or_null(SQLite::Statement& q, int index, const std::string& value) {
    if (value.empty()) q.bind(index);
    else q.bind(index, value);
}

// The reverse of `bind_text_or_null`: a NULL column comes back as an empty string.
std::string text_or_empty(const SQLite::Column& c) { return c.isNull() ? std::string() : c.getString(); }

struct Where {
    std::string clause;
    std::vector<std::string> args;
};

// Each non-empty filter field adds one condition and one argument in the same order, so `args[i]`
// belongs to placeholder i+1. For example, type "title" with status "failed" gives " WHERE type =
// ? AND status = ?" with args {"title", "failed"}. With no filter set, the clause is empty and
// every row matches.
Where build_where(const ListFilter& f) {
    Where w;
    auto add = [&](const char* cond, std::string arg) {
        w.clause += w.clause.empty() ? " WHERE " : " AND ";
        w.clause += cond;
        w.args.push_back(std::move(arg));
    };
    if (!f.knowledge_base_id.empty()) add("knowledge_base_id = ?", f.knowledge_base_id);
    if (!f.type.empty()) add("type = ?", f.type);
    if (!f.status.empty()) add("status = ?", f.status);
    // Both sides go through `time_order`, so the stored text and the bound argument are compared
    // by the same function instead of as raw strings.
    if (f.since) add("time_order(created_at) >= time_order(?)", db_time_text(*f.since));
    return w;
}

// Reads columns by position in `kColumns` order. An unparsable `created_at` throws, and `list`
// reports that as "scan generation".
Record row_of(SQLite::Statement& q) {
    Record r;
    r.id = q.getColumn(0).getString();
    r.knowledge_base_id = text_or_empty(q.getColumn(1));
    r.type = q.getColumn(2).getString();
    r.platform = text_or_empty(q.getColumn(3));
    r.provider = text_or_empty(q.getColumn(4));
    r.model = text_or_empty(q.getColumn(5));
    r.prompt_tokens = q.getColumn(6).getInt64();
    r.completion_tokens = q.getColumn(7).getInt64();
    r.total_tokens = q.getColumn(8).getInt64();
    r.cost_usd = q.getColumn(9).getDouble();
    // `cost_estimated` is stored as the integer 0 or 1, as `record` binds it.
    r.cost_estimated = q.getColumn(10).getInt64() != 0;
    r.latency_ms = q.getColumn(11).getInt64();
    r.status = q.getColumn(12).getString();
    r.error_code = q.getColumn(13).getInt();
    r.error_message = text_or_empty(q.getColumn(14));
    r.topic = text_or_empty(q.getColumn(15));
    r.output_preview = text_or_empty(q.getColumn(16));
    const std::string when = text_or_empty(q.getColumn(17));
    if (auto t = parse_time_text(when)) r.created_at = *t;
    else throw std::runtime_error("unreadable created_at \"" + when + "\"");
    return r;
}

}  // namespace

// Always writes id, type, the counters, status and `created_at`. An `error_code` of 0 and empty
// texts are omitted.
nlohmann::ordered_json Record::to_json() const {
    nlohmann::ordered_json out;
    out["id"] = id;
    put_text(out, "knowledge_base_id", knowledge_base_id);
    out["type"] = type;
    put_text(out, "platform", platform);
    put_text(out, "provider", provider);
    put_text(out, "model", model);
    out["prompt_tokens"] = prompt_tokens;
    out["completion_tokens"] = completion_tokens;
    out["total_tokens"] = total_tokens;
    out["cost_usd"] = cost_usd;
    out["cost_estimated"] = cost_estimated;
    out["latency_ms"] = latency_ms;
    out["status"] = status;
    if (error_code != 0) out["error_code"] = error_code;
    put_text(out, "error_message", error_message);
    put_text(out, "topic", topic);
    put_text(out, "output_preview", output_preview);
    out["created_at"] = rfc3339_utc(created_at);
    return out;
}

nlohmann::ordered_json StatsSummary::to_json() const {
    nlohmann::ordered_json out;
    out["total"] = total;
    out["failed_total"] = failed_total;
    out["cost_usd"] = cost_usd;
    out["total_tokens"] = total_tokens;
    if (by_type.empty()) {
        out["by_type"] = nullptr;
        return out;
    }
    auto& list = out["by_type"] = nlohmann::ordered_json::array();
    for (const auto& s : by_type) {
        list.push_back({{"type", s.type},
                        {"count", s.count},
                        {"prompt_tokens", s.prompt_tokens},
                        {"completion_tokens", s.completion_tokens},
                        {"total_tokens", s.total_tokens},
                        {"cost_usd", s.cost_usd},
                        {"avg_latency_ms", s.avg_latency_ms},
                        {"failed_count", s.failed_count}});
    }
    return out;
}

// Decodes lossily first, so both counting and cutting run on well-formed UTF-8. Text of exactly
// 240 code points is returned unchanged, without "…".
std::string cut_preview(std::string_view text) {
    std::string clean = text::decode_lossy(text);
    if (text::count_code_points(clean) <= kPreviewCodePoints) return clean;
    std::string out(text::cut_code_points(clean, kPreviewCodePoints));
    out += "…";
    return out;
}

// The number branch is taken only when the whole text parses as an integer. For example, "3600"
// gives `now` minus one hour. "0" and "-5" give nothing and do not fall back to time parsing. Text
// such as "60s", or a number too large for `long long`, is tried as a zoned time instead.
std::optional<TimePoint> parse_since(std::string_view text, TimePoint now) {
    long long secs = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), secs);
    if (ec == std::errc() && ptr == text.data() + text.size()) {
        if (secs > 0) return now - std::chrono::seconds(secs);
        return std::nullopt;
    }
    return parse_time_text(text, /*zone_required=*/true);
}

// Rejects a record without a type, then fills in what the caller left empty. It returns the record
// as inserted, so the caller sees the generated id, time, status and cut previews.
Result<Record> History::record(Record r) const {
    if (r.type.empty()) return fail("type is required");
    if (r.id.empty()) r.id = "gen_" + crypto::uuid_v4();
    if (r.created_at == TimePoint{}) r.created_at = std::chrono::system_clock::now();
    if (r.status.empty()) r.status = "ok";
    // Always recomputed, so a caller-supplied total is ignored: for example, 100 prompt plus 20
    // completion tokens store 120.
    r.total_tokens = r.prompt_tokens + r.completion_tokens;
    r.topic = cut_preview(r.topic);
    r.output_preview = cut_preview(r.output_preview);
    try {
        // Inserts use the pool's write connection, while `list` and `stats` use `acquire`.
        auto conn = pool_->write();
        SQLite::Statement q(*conn, std::string("INSERT INTO generations (") + kColumns +
                                       ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        q.bind(1, r.id);
        bind_text_or_null(q, 2, r.knowledge_base_id);
        q.bind(3, r.type);
        bind_text_or_null(q, 4, r.platform);
        bind_text_or_null(q, 5, r.provider);
        bind_text_or_null(q, 6, r.model);
        q.bind(7, r.prompt_tokens);
        q.bind(8, r.completion_tokens);
        q.bind(9, r.total_tokens);
        q.bind(10, r.cost_usd);
        q.bind(11, r.cost_estimated ? 1 : 0);
        q.bind(12, r.latency_ms);
        q.bind(13, r.status);
        q.bind(14, r.error_code);
        bind_text_or_null(q, 15, r.error_message);
        bind_text_or_null(q, 16, r.topic);
        bind_text_or_null(q, 17, r.output_preview);
        // Stored in the same text form that `build_where` and `stats` bind for `since`, so
        // `time_order` sees like with like.
        q.bind(18, db_time_text(r.created_at));
        q.exec();
    } catch (const std::exception& e) {
        return fail_wrap("insert generation: ", Error(e.what()));
    }
    return r;
}

// The count and the page query share one WHERE clause, so `total` is the number of all matching
// rows, not the length of this page. Each stage wraps its failure with its own prefix.
Result<ListPage> History::list(const ListFilter& filter, std::int64_t limit, std::int64_t offset) const {
    if (limit <= 0) limit = 20;
    if (offset < 0) offset = 0;
    const Where where = build_where(filter);
    ListPage page;
    try {
        auto conn = pool_->acquire();
        try {
            SQLite::Statement count(*conn, "SELECT COUNT(*) FROM generations" + where.clause);
            // Placeholders are 1-based, hence i + 1.
            for (std::size_t i = 0; i < where.args.size(); ++i) count.bind(static_cast<int>(i) + 1, where.args[i]);
            count.executeStep();
            page.total = count.getColumn(0).getInt64();
        } catch (const std::exception& e) {
            return fail_wrap("count generations: ", Error(e.what()));
        }
        std::optional<SQLite::Statement> q;
        try {
            q.emplace(*conn, std::string("SELECT ") + kColumns + " FROM generations" + where.clause +
                                 " ORDER BY time_order(created_at) DESC LIMIT ? OFFSET ?");
            int i = 1;
            for (const auto& a : where.args) q->bind(i++, a);
            // Limit and offset follow the filter arguments. With two filter arguments, limit binds
            // at 3 and offset at 4.
            q->bind(i++, limit);
            q->bind(i, offset);
        } catch (const std::exception& e) {
            return fail_wrap("query generations: ", Error(e.what()));
        }
        try {
            while (q->executeStep()) page.records.push_back(row_of(*q));
        } catch (const std::exception& e) {
            return fail_wrap("scan generation: ", Error(e.what()));
        }
    } catch (const std::exception& e) {
        return fail_wrap("query generations: ", Error(e.what()));
    }
    return page;
}

// One row per type, ordered by type and limited to rows at or after `since` when it is given.
// Failures are rows whose status is exactly 'failed'. The overall totals are the sums over the
// groups.
Result<StatsSummary> History::stats(std::optional<TimePoint> since) const {
    StatsSummary sum;
    try {
        auto conn = pool_->acquire();
        std::optional<SQLite::Statement> q;
        try {
            q.emplace(*conn,
                      std::string("SELECT type, COUNT(*), COALESCE(SUM(prompt_tokens), 0), "
                                  "COALESCE(SUM(completion_tokens), 0), COALESCE(SUM(total_tokens), 0), "
                                  "COALESCE(SUM(cost_usd), 0), COALESCE(AVG(latency_ms), 0), "
                                  "COALESCE(SUM(CASE WHEN status = 'failed' THEN 1 ELSE 0 END), 0) "
                                  "FROM generations") +
                          (since ? " WHERE time_order(created_at) >= time_order(?)" : "") +
                          " GROUP BY type ORDER BY type");
            // The only placeholder, present only when the `since` condition was appended above.
            if (since) q->bind(1, db_time_text(*since));
        } catch (const std::exception& e) {
            return fail_wrap("stats by type: ", Error(e.what()));
        }
        try {
            while (q->executeStep()) {
                StatsByType s;
                s.type = q->getColumn(0).getString();
                s.count = q->getColumn(1).getInt64();
                s.prompt_tokens = q->getColumn(2).getInt64();
                s.completion_tokens = q->getColumn(3).getInt64();
                s.total_tokens = q->getColumn(4).getInt64();
                s.cost_usd = q->getColumn(5).getDouble();
                s.avg_latency_ms = q->getColumn(6).getDouble();
                s.failed_count = q->getColumn(7).getInt64();
                // The summary's `total_tokens` adds the stored per-row totals. `prompt_tokens` and
                // `completion_tokens` are kept per type only.
                sum.total += s.count;
                sum.failed_total += s.failed_count;
                sum.cost_usd += s.cost_usd;
                sum.total_tokens += s.total_tokens;
                sum.by_type.push_back(std::move(s));
            }
        } catch (const std::exception& e) {
            return fail_wrap("scan stats: ", Error(e.what()));
        }
    } catch (const std::exception& e) {
        return fail_wrap("stats by type: ", Error(e.what()));
    }
    return sum;
}

}  // namespace qv::kb::generation
