// Publish records with their per-account results, metrics and identity, and the dashboard.
#include "daemon.hpp"

#include <chrono>
#include <set>

namespace qv::standin {

namespace {

// Serves HTTP routes for publish records, their per-account result entries (record_infos), metrics
// history, identity binding, and the home dashboard and overview. Every handler works on the
// shared JSON document through store_.read or store_.write callbacks. Write routes change result
// entries in place and raise a per-entry version, which identity binding checks for optimistic
// concurrency. kCounters names the five engagement counters. The metrics retry route grows them,
// the history and overview routes scale them, and the dashboard sums them, so a key added here
// reaches all of these. Failures are signalled by throwing Refusal with an HTTP status and a
// message.
const char* const kCounters[] = {"read_num", "comment_num", "share_num", "collect_num", "like_num"};

// Finds a record_infos entry by id and returns a reference into the document, so assignments
// through it change the stored entry. An unknown id throws a 404 Refusal.
ojson& info_or_refuse(ojson& d, std::int64_t rid) {
    ojson* r = find_by_id(d["record_infos"], rid);
    if (!r) throw Refusal{404, "发布结果不存在"};
    return *r;
}

// An absent parameter returns fallback. A present but non-numeric value such as "abc" makes stoll
// throw, which becomes a 400 naming the key. Trailing text after leading digits, as in "12x",
// still parses as 12.
std::int64_t query_int(const httplib::Request& req, const char* key, std::int64_t fallback) {
    if (!req.has_param(key)) return fallback;
    try {
        return std::stoll(req.get_param_value(key));
    } catch (const std::exception&) {
        throw Refusal{400, std::string("参数无效: ") + key};
    }
}

// Wall-clock seconds since the Unix epoch. system_clock is used because these values are turned
// into timestamps with time_text.
std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Starts counter sums at 0 for every kCounters key, so the result has all five keys even when no
// entry holds them.
ojson zero_counters() {
    ojson out = ojson::object();
    for (const char* k : kCounters) out[k] = 0;
    return out;
}

}  // namespace

// Each handler does its lookup and its changes inside one store_ callback, so a request works on a
// single view of the document.
void Daemon::register_record_routes() {
    add("GET", "/record/list", [this](const httplib::Request& req) {
        const std::int64_t status = query_int(req, "status", 0);
        const std::int64_t type = query_int(req, "type", 0);
        // size is clamped to 1..500 and current is floored at 1, so the offset (current-1)*size is
        // never negative. For example, size=0 becomes 1 and size=1000 becomes 500.
        const std::int64_t size = std::clamp<std::int64_t>(query_int(req, "size", 10), 1, 500);
        const std::int64_t current = std::max<std::int64_t>(1, query_int(req, "current", 1));
        return store_.read([&](const ojson& d) {
            std::vector<ojson> hits;
            for (const auto& r : d["records"]) {
                // A status or type of 0 means that filter is off. Records missing the field are
                // read as 0, so they are dropped whenever that filter is on.
                if (status != 0 && r.value("status", 0) != status) continue;
                if (type != 0 && r.value("publish_type", 0) != type) continue;
                hits.push_back(r);
            }
            // Reversing puts the last stored record first.
            std::reverse(hits.begin(), hits.end());
            ojson list = ojson::array();
            // Paging trace: current=3 and size=10 start at index 20 and take up to 10 hits. A
            // start past the end gives an empty list, while pager.total still reports every match.
            for (auto i = static_cast<std::size_t>((current - 1) * size);
                 i < hits.size() && list.size() < static_cast<std::size_t>(size); ++i)
                list.push_back(hits[i]);
            return ojson{{"list", list},
                         {"pager", {{"total", static_cast<std::int64_t>(hits.size())}, {"size", size}, {"current", current}}}};
        });
    });
    // The path id here is a publish record id, not a result id. Every result entry of that record
    // is returned, each joined with a trimmed copy of its account and, when found, that account's
    // platform.
    add("GET", R"(/record/info/(-?\d+))", [this](const httplib::Request& req) {
        const auto prid = path_id(req);
        return store_.read([&](const ojson& d) {
            ojson list = ojson::array();
            for (const auto& r : d["record_infos"]) {
                if (r.value("publish_record_id", std::int64_t{0}) != prid) continue;
                ojson out = r;
                // An entry whose account no longer exists is still returned, just without the
                // account key.
                if (const ojson* a = find_by_id(d["accounts"], r.value("account_id", std::int64_t{0}))) {
                    ojson acc{{"id", (*a)["id"]},
                              {"name", a->value("name", "")},
                              {"avatar", a->value("avatar", "")},
                              {"platform_id", (*a)["platform_id"]}};
                    if (const ojson* p = find_by_id(d["platforms"], a->value("platform_id", std::int64_t{0})))
                        acc["platform"] = ojson{{"id", (*p)["id"]},
                                                {"name", (*p)["name"]},
                                                {"plat_type", (*p)["plat_type"]},
                                                {"icon", (*p)["icon"]},
                                                {"status", (*p)["status"]}};
                    out["account"] = acc;
                }
                list.push_back(std::move(out));
            }
            return list;
        });
    });
    // Deleting a record also removes all of its result entries, so none keep a publish_record_id
    // that points nowhere. The existence check runs first, so an unknown id gives 404 instead of a
    // silent success.
    add("DELETE", R"(/record/delete/(-?\d+))", [this](const httplib::Request& req) {
        const auto prid = path_id(req);
        store_.write([&](ojson& d) {
            if (!find_by_id(d["records"], prid)) throw Refusal{404, "发布记录不存在"};
            auto& list = d["records"];
            list.erase(std::remove_if(list.begin(), list.end(), [&](const ojson& r) { return r["id"] == prid; }), list.end());
            auto& infos = d["record_infos"];
            infos.erase(std::remove_if(infos.begin(), infos.end(),
                                       [&](const ojson& r) { return r["publish_record_id"] == prid; }),
                        infos.end());
        });
        return ojson();
    });
    // Builds a cumulative series for one result entry from its current counters; no stored history
    // is read.
    add("GET", R"(/record/metrics/history/(-?\d+))", [this](const httplib::Request& req) {
        const auto rid = path_id(req);
        const std::string range = req.has_param("range") ? req.get_param_value("range") : "7d";
        const std::string bucket = req.has_param("bucket") ? req.get_param_value("bucket") : "day";
        int days = 7;
        // range must be a number followed by 'd': "30d" gives 30, while "d" or "2w" is refused.
        // The parsed days must then fall in 1..365.
        if (range.size() >= 2 && range.back() == 'd') {
            try {
                days = std::stoi(range.substr(0, range.size() - 1));
            } catch (const std::exception&) {
                throw Refusal{400, "range 参数无效"};
            }
        } else {
            throw Refusal{400, "range 参数无效"};
        }
        if (days < 1 || days > 365) throw Refusal{400, "range 参数无效"};
        if (bucket != "day" && bucket != "hour") throw Refusal{400, "bucket 参数无效"};
        return store_.read([&](const ojson& d) {
            const ojson* r = find_by_id(d["record_infos"], rid);
            if (!r) throw Refusal{404, "发布结果不存在"};
            ojson points = ojson::array();
            // Entries that were never synced (metrics_initialized false or missing) return an
            // empty series.
            if (!r->value("metrics_initialized", false)) return points;
            // Hourly buckets are capped at one week. With range 30d and bucket=hour there are
            // min(720,168)=168 points; with bucket=day there is one point per day.
            const int steps = bucket == "day" ? days : std::min(days * 24, 24 * 7);
            const std::int64_t step_seconds = bucket == "day" ? 86400 : 3600;
            const std::int64_t now = now_seconds();
            // The counters grow towards today's values; every point is a cumulative snapshot.
            for (int i = steps - 1; i >= 0; --i) {
                // i counts down from steps-1 to 0, so the points run from oldest to now.
                ojson p{{"timestamp", time_text(now - i * step_seconds)}};
                // Each value is counter*(steps-i)/steps in integer arithmetic. With steps=7 and
                // read_num=70 the points are 10,20,...,70, so the last point (i=0) equals the
                // stored value.
                for (const char* k : kCounters)
                    p[k] = r->value(k, std::int64_t{0}) * (steps - i) / steps;
                points.push_back(std::move(p));
            }
            return points;
        });
    });
    // Confirms a result entry's work identity. The body must carry the version the client last
    // saw.
    add("POST", R"(/record/identity/bind/(-?\d+))", [this](const httplib::Request& req) {
        const auto rid = path_id(req);
        ojson body = parse_request_body(req);
        const auto expected = body.at("expected_version").get<std::int64_t>();
        const std::string work_id = body.at("work_id").get<std::string>();
        const std::string work_url = body.at("work_url").get<std::string>();
        // Either work_id or work_url may be empty, but not both.
        if (work_id.empty() && work_url.empty()) throw Refusal{400, "作品编号或链接不能为空"};
        store_.write([&](ojson& d) {
            ojson& r = info_or_refuse(d, rid);
            // A stored entry without a version counts as 1. A mismatch means another write changed
            // the entry first, and the request gets 409.
            if (r.value("version", std::int64_t{1}) != expected) throw Refusal{409, "记录已被后台更新，请刷新后重试"};
            const std::string at = now_text();
            // Without a work_id the URL becomes the canonical id; without a URL the entry's
            // existing link becomes canonical_url.
            r["canonical_work_id"] = work_id.empty() ? work_url : work_id;
            r["canonical_url"] = work_url.empty() ? r.value("link", "") : work_url;
            r["identity_status"] = "CONFIRMED";
            // candidate_id only picks the source label. It is not checked against the candidates
            // route.
            r["identity_source"] = body.value("candidate_id", std::int64_t{0}) > 0 ? "candidate" : "manual";
            r["identity_confidence"] = 100;
            r["identity_confirmed_at"] = at;
            r["identity_last_error"] = "";
            r["identity_last_error_code"] = "";
            // Clears earlier identity errors and sets metrics to DUE; the metrics retry route
            // later moves it to FRESH.
            r["metrics_status"] = "DUE";
            // Because the versions matched, expected+1 is the stored version plus one.
            r["version"] = expected + 1;
            r["updated_at"] = at;
        });
        return ojson();
    });
    // Only entries with a CONFIRMED identity may sync, as after a bind. Each call marks metrics
    // FRESH and initialized, bumps attempts and version, and grows the counters.
    add("POST", R"(/record/metrics/retry/(-?\d+))", [this](const httplib::Request& req) {
        const auto rid = path_id(req);
        store_.write([&](ojson& d) {
            ojson& r = info_or_refuse(d, rid);
            if (r.value("identity_status", "") != "CONFIRMED") throw Refusal{400, "作品身份未确认，无法同步数据"};
            const std::string at = now_text();
            r["metrics_attempts"] = r.value("metrics_attempts", std::int64_t{0}) + 1;
            r["metrics_status"] = "FRESH";
            r["metrics_initialized"] = true;
            r["metrics_last_synced_at"] = at;
            r["metrics_last_error"] = "";
            r["metrics_last_error_code"] = "";
            r["metrics_source"] = "standin";
            r["metrics_schema_version"] = "1";
            std::int64_t grow = 1;
            // grow is multiplied by 3 before each add, so the counters rise by 3, 9, 27, 81 and
            // 243 in kCounters order on each call.
            for (const char* k : kCounters) r[k] = r.value(k, std::int64_t{0}) + (grow *= 3);
            r["version"] = r.value("version", std::int64_t{1}) + 1;
            r["updated_at"] = at;
        });
        // The sync event is published only after the write callback has finished, so listeners
        // that reread see the updated entry.
        hub_.publish(sse_block("sync", "发布数据已同步"));
        return ojson();
    });
    // A successful publish always ends in AMBIGUOUS here, which makes the candidates route return
    // its two entries. Unsuccessful publishes are refused with 400.
    add("POST", R"(/record/identity/retry/(-?\d+))", [this](const httplib::Request& req) {
        const auto rid = path_id(req);
        store_.write([&](ojson& d) {
            ojson& r = info_or_refuse(d, rid);
            if (!r.value("success", false)) throw Refusal{400, "发布未成功，无法识别作品"};
            r["identity_attempts"] = r.value("identity_attempts", std::int64_t{0}) + 1;
            r["identity_status"] = "AMBIGUOUS";
            r["identity_last_error_code"] = "AMBIGUOUS";
            r["identity_last_error"] = "找到多个可能的作品，请手动确认";
            r["version"] = r.value("version", std::int64_t{1}) + 1;
            r["updated_at"] = now_text();
        });
        return ojson();
    });
    add("GET", R"(/record/identity/candidates/(-?\d+))", [this](const httplib::Request& req) {
        const auto rid = path_id(req);
        return store_.read([&](const ojson& d) {
            const ojson* r = find_by_id(d["record_infos"], rid);
            if (!r) throw Refusal{404, "发布结果不存在"};
            ojson list = ojson::array();
            // Candidates exist only while the identity is AMBIGUOUS; any other status gives an
            // empty list.
            if (r->value("identity_status", "") != "AMBIGUOUS") return list;
            // Builds two candidates with ids rid*10+1 and rid*10+2, so rid 7 gives 71 and 72. The
            // first has confidence 80 and is verified; the second has 55 and is not. The URL host
            // comes from plat_feature, or "platform" when missing.
            for (int i = 1; i <= 2; ++i)
                list.push_back(ojson{{"id", rid * 10 + i},
                                     {"record_info_id", rid},
                                     {"work_id", "work-" + std::to_string(rid) + "-" + std::to_string(i)},
                                     {"work_url", "https://" + r->value("plat_feature", std::string("platform")) +
                                                      ".example/w/" + std::to_string(rid) + "-" + std::to_string(i)},
                                     {"confidence", i == 1 ? 80 : 55},
                                     {"source", "title_match"},
                                     {"verifiable", true},
                                     {"verified", i == 1}});
            return list;
        });
    });

    add("GET", "/home/dashboard", [this](const httplib::Request&) {
        return store_.read([](const ojson& d) {
            // The week checks compare time_text strings with >=, which relies on their text order
            // matching time order.
            const std::string week_ago = time_text(now_seconds() - 7 * 86400);
            std::int64_t count = 0, published = 0, new_week = 0, pub_week = 0;
            for (const auto& a : d["articles"]) {
                ++count;
                // Only status 2 counts as published, and a missing status is read as 1. pub_week
                // counts published articles whose updated_at falls within the last week.
                const bool pub = a.value("status", 1) == 2;
                published += pub;
                new_week += a.value("created_at", "") >= week_ago;
                pub_week += pub && a.value("updated_at", "") >= week_ago;
            }
            std::int64_t accounts = 0, logged = 0;
            // The set removes duplicate platform ids; accounts without a platform_id all count as
            // platform 0.
            std::set<std::int64_t> platforms;
            for (const auto& a : d["accounts"]) {
                ++accounts;
                logged += a.value("login", false);
                platforms.insert(a.value("platform_id", std::int64_t{0}));
            }
            std::int64_t records = 0, success = 0, part = 0, failed = 0;
            for (const auto& r : d["records"]) {
                ++records;
                // Status 4, 3 and 2 count as success, partial and failed; other values are counted
                // only in the total.
                const int s = r.value("status", 0);
                success += s == 4;
                part += s == 3;
                failed += s == 2;
            }
            // Sums each counter over every result entry.
            ojson sums = zero_counters();
            for (const auto& r : d["record_infos"])
                for (const char* k : kCounters) sums[k] = sums[k].get<std::int64_t>() + r.value(k, std::int64_t{0});
            return ojson{{"article_data", {{"count", count}, {"published", published}, {"new_week", new_week}, {"pub_week", pub_week}}},
                         {"account_data", {{"count", accounts}, {"logged", logged}, {"plat_count", static_cast<std::int64_t>(platforms.size())}}},
                         {"publish_data", {{"count", records}, {"success", success}, {"part_success", part}, {"failed", failed}}},
                         {"record_data", sums}};
        });
    });
    add("GET", "/home/overview", [this](const httplib::Request&) {
        return store_.read([](const ojson& d) {
            ojson sums = zero_counters();
            for (const auto& r : d["record_infos"])
                for (const char* k : kCounters) sums[k] = sums[k].get<std::int64_t>() + r.value(k, std::int64_t{0});
            ojson chart = ojson::array();
            const std::int64_t now = now_seconds();
            for (int i = 6; i >= 0; --i) {
                // substr(0,10) keeps only the date part of the time_text value.
                ojson day{{"date", time_text(now - i * 86400).substr(0, 10)}};
                // Each day gets sum*(7-i)/7/7. With a sum of 490, day i=6 gets 10 and today (i=0)
                // gets 70, so the last day shows a seventh of the total.
                for (const char* k : kCounters) day[k] = sums[k].get<std::int64_t>() * (7 - i) / 7 / 7;
                chart.push_back(std::move(day));
            }
            return ojson{{"record_data", sums}, {"chart_data", chart}};
        });
    });
}

}  // namespace qv::standin
