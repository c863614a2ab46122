#include "store.hpp"

#include "util/atomic_file.hpp"


#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

namespace qv::standin {

namespace {

// These are the families whose records carry integer ids. replace guarantees each one is an array
// with a counter in next_id.
const char* const kFamilies[] = {"platforms", "accounts", "categories", "plat_sets", "proxies",
                                 "articles",  "records",  "record_infos"};

// Builds a 24x24 SVG rounded square filled with the given colour, with the letter centred in
// white; both arguments are pasted into the markup as given.
std::string icon(const char* colour, const char* letter) {
    return std::string("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\"><rect width=\"24\" "
                       "height=\"24\" rx=\"5\" fill=\"") +
           colour + "\"/><text x=\"12\" y=\"16\" font-size=\"11\" text-anchor=\"middle\" fill=\"#fff\">" +
           letter + "</text></svg>";
}

ojson platform(std::int64_t id, const char* name, const char* type, const char* colour, const char* letter,
               int status, bool article, bool graph_text, bool video, const std::string& at) {
    return ojson{{"id", id},
                 {"created_at", at},
                 {"updated_at", at},
                 {"name", name},
                 {"plat_type", type},
                 {"icon", icon(colour, letter)},
                 {"login_path", std::string("https://") + type + ".example/login"},
                 {"status", status},
                 {"article", article},
                 {"graph_text", graph_text},
                 {"video", video}};
}

}  // namespace

// Formats in UTC to the second: 0 gives 1970-01-01T00:00:00Z and 86400 gives 1970-01-02T00:00:00Z.
// The result is 20 characters, which fits the 32-byte buffer with its terminator.
std::string time_text(std::int64_t unix_seconds) {
    std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

std::string now_text() {
    // The current system time is cut down to whole seconds before formatting.
    return time_text(std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count());
}

// A linear scan that stops at the first match. Records without an integer id are skipped, so a
// string id "3" never matches 3. The pointer leads into list, and a vector-backed array may move
// its elements when it grows or shrinks.
ojson* find_by_id(ojson& list, std::int64_t id) {
    for (auto& r : list)
        if (r.contains("id") && r["id"].is_number_integer() && r["id"].get<std::int64_t>() == id) return &r;
    return nullptr;
}

// Same scan for callers that only read, such as those inside Store::read.
const ojson* find_by_id(const ojson& list, std::int64_t id) {
    for (const auto& r : list)
        if (r.contains("id") && r["id"].is_number_integer() && r["id"].get<std::int64_t>() == id) return &r;
    return nullptr;
}

// Turns the error result of write_file_atomic into an exception that carries the path and the
// message. Inside Store::write, the lock guard then releases the mutex as the exception unwinds.
void write_file_atomically(const std::filesystem::path& path, const std::string& bytes, unsigned mode) {
    if (auto written = qv::write_file_atomic(path, bytes, static_cast<mode_t>(mode)); !written)
        throw std::runtime_error("cannot write " + path.string() + ": " + written.error());
}

Store::Store(std::filesystem::path home) : home_(std::move(home)), file_(home_ / "standin.json") {
    // The home folder is created and limited to its owner (mode 0700) before any record file is
    // touched.
    std::filesystem::create_directories(home_);
    std::filesystem::permissions(home_, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    std::ifstream in(file_, std::ios::binary);
    if (in) {
        std::stringstream text;
        text << in.rdbuf();
        try {
            doc_ = ojson::parse(text.str());
            // A parsed file is accepted only as an object carrying next_id. Anything else, such as
            // a bare array or a parse error, falls through to the set-aside path below.
            if (doc_.is_object() && doc_.contains("next_id")) return;
        } catch (const std::exception&) {
        }
        // An unreadable file is kept aside rather than overwritten, so nothing is lost silently.
        auto aside = file_;
        aside += ".bak";
        // On POSIX this rename replaces any earlier .bak, so only the latest unreadable file is
        // kept. If the rename fails, it throws out of the constructor.
        std::filesystem::rename(file_, aside);
        std::cerr << "quorvane_server: unreadable record file kept as " << aside.filename().string() << "\n";
    }
    // A missing file also arrives here, so the first run writes the demo data to disk straight
    // away.
    doc_ = demo_data();
    save_locked();
}

// Callers hold mutex_; the constructor, which runs before the Store is shared, is the only
// exception. The document is written with a two-space indent and read/write access for the owner
// only.
void Store::save_locked() { write_file_atomically(file_, doc_.dump(2), 0600); }

// This is static and takes no lock, because callers pass the document they already hold inside
// write. A missing or non-integer counter starts at 1. With an articles counter of 4, the call
// returns 4 and stores 5. operator[] creates next_id and the family entry when they are absent.
std::int64_t Store::next_id(ojson& doc, const std::string& family) {
    auto& counter = doc["next_id"][family];
    std::int64_t id = counter.is_number_integer() ? counter.get<std::int64_t>() : 1;
    counter = id + 1;
    return id;
}

void Store::replace(const ojson& families) {
    std::lock_guard lock(mutex_);
    // Every top-level key except next_id and session overwrites the stored value whole, including
    // keys outside kFamilies such as user.
    for (const auto& [key, value] : families.items()) {
        if (key == "next_id" || key == "session") continue;
        doc_[key] = value;
    }
    for (const char* family : kFamilies) {
        // If the import set a family to something other than an array, that value is dropped and
        // replaced by an empty array.
        if (!doc_[family].is_array()) doc_[family] = ojson::array();
        std::int64_t max_id = 0;
        for (const auto& r : doc_[family])
            if (r.contains("id") && r["id"].is_number_integer()) max_id = std::max(max_id, r["id"].get<std::int64_t>());
        auto& counter = doc_["next_id"][family];
        // A counter moves only when it is missing or not ahead of the largest id, and it never
        // goes down. Ids 1 and 7 with counter 3 give 8, while a counter of 12 stays at 12.
        if (!counter.is_number_integer() || counter.get<std::int64_t>() <= max_id) counter = max_id + 1;
    }
    save_locked();
}

ojson Store::demo_data() {
    // Demo timestamps are the current time, one day earlier and six days earlier; week_ago holds
    // the six-day value.
    const std::string at = now_text();
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    const std::string day_ago = time_text(now - 86400);
    const std::string week_ago = time_text(now - 6 * 86400);

    ojson doc = ojson::object();
    // A fresh store starts logged out, even though a user record is present.
    doc["session"] = {{"logged_in", false}};
    doc["user"] = {{"id", 10001},
                   {"created_at", week_ago},
                   {"updated_at", at},
                   {"name", "演示用户"},
                   {"avatar", ""},
                   {"open_id", "oQv-standin-demo-user-0001"},
                   {"secure", {{"openID", "oQv-standin-demo-user-0001"}, {"logged", true}}},
                   {"set", nullptr}};
    // There are nine platforms with ids 1 to 9. The trailing flags are article, graph_text and
    // video, and every platform except id 7 has status 2.
    doc["platforms"] = ojson::array({
        platform(1, "微信公众号", "wechat", "#07c160", "微", 2, true, true, false, week_ago),
        platform(2, "知乎", "zhihu", "#0066ff", "知", 2, true, true, true, week_ago),
        platform(3, "小红书", "xiaohongshu", "#ff2442", "红", 2, false, true, true, week_ago),
        platform(4, "抖音", "douyin", "#161823", "抖", 2, false, true, true, week_ago),
        platform(5, "B站", "bilibili", "#00a1d6", "B", 2, true, false, true, week_ago),
        platform(6, "掘金", "juejin", "#1e80ff", "掘", 2, true, false, false, week_ago),
        platform(7, "CSDN", "csdn", "#fc5531", "C", 1, true, false, false, week_ago),
        platform(8, "YouTube", "youtube", "#ff0000", "Y", 2, false, false, true, week_ago),
        platform(9, "X", "x", "#000000", "X", 2, true, true, true, week_ago),
    });
    doc["categories"] = ojson::array({ojson{{"id", 1},
                                            {"name", "主力账号"},
                                            {"description", "日常发布使用"},
                                            {"created_at", week_ago},
                                            {"updated_at", week_ago}}});
    // Account 1 belongs to platform 1 and category 1; account 2 belongs to platform 2 and has no
    // category. These ids must stay in step with the platform and category arrays above.
    doc["accounts"] = ojson::array({
        ojson{{"id", 1},
              {"created_at", week_ago},
              {"updated_at", day_ago},
              {"name", "技术小站"},
              {"avatar", ""},
              {"login", true},
              {"host", "mp.wechat.example"},
              {"manager_addr", "https://mp.wechat.example/home"},
              {"login_time", day_ago},
              {"platform_id", 1},
              {"sort", 10},
              {"fingerprint", nullptr},
              {"flags", nullptr},
              {"proxy_id", nullptr},
              {"category_ids", ojson::array({1})},
              {"remark", "公众号主号"}},
        ojson{{"id", 2},
              {"created_at", week_ago},
              {"updated_at", week_ago},
              {"name", "知乎写作者"},
              {"avatar", ""},
              {"login", false},
              {"host", "www.zhihu.example"},
              {"manager_addr", "https://www.zhihu.example/creator"},
              {"login_time", week_ago},
              {"platform_id", 2},
              {"sort", 0},
              {"fingerprint", nullptr},
              {"flags", nullptr},
              {"proxy_id", nullptr},
              {"category_ids", ojson::array()},
              {"remark", ""}},
    });
    doc["plat_sets"] = ojson::array({ojson{{"id", 1},
                                           {"created_at", week_ago},
                                           {"updated_at", week_ago},
                                           {"default", true},
                                           {"enable", true},
                                           {"setting", {{"common", {{"author", "技术小站"}, {"leave", true}}}}},
                                           {"name", "默认配置"},
                                           {"description", "公众号常用设置"},
                                           {"platform_id", 1}}});
    doc["proxies"] = ojson::array({ojson{{"id", 1},
                                         {"scheme", "http"},
                                         {"host", "proxy.example"},
                                         {"port", 8080},
                                         {"username", "demo"},
                                         {"password", "demo-pass"},
                                         {"delay", 0},
                                         {"created_at", week_ago},
                                         {"updated_at", week_ago}}});
    // publish_data repeats the title and desc, and its content wraps desc in a single paragraph
    // element.
    auto article = [&](std::int64_t id, const char* title, const char* desc, const char* markdown, int status,
                       int publish_status, const std::string& when) {
        return ojson{{"id", id},
                     {"title", title},
                     {"desc", desc},
                     {"cover", ""},
                     {"created_at", when},
                     {"updated_at", when},
                     {"publish_data",
                      {{"title", title},
                       {"desc", desc},
                       {"files", ojson::array()},
                       {"thumb", ojson::array()},
                       {"content", std::string("<p>") + desc + "</p>"},
                       {"markdown", markdown},
                       {"autoThumb", true},
                       {"syncDraft", false},
                       {"headless", false}}},
                     {"pub_hash", ""},
                     {"status", status},
                     {"publish_status", publish_status},
                     {"publish_type", 1}};
    };
    // Article 1 (status 2, publish_status 1) is the one record 1 refers to through content_id;
    // articles 2 and 3 have status 1 and publish_status 0.
    doc["articles"] = ojson::array({
        article(1, "欢迎使用 Quorvane", "一篇演示文章，介绍多平台发布的基本流程。",
                "# 欢迎使用 Quorvane\n\n一篇演示文章，介绍多平台发布的基本流程。\n", 2, 1, week_ago),
        article(2, "写作清单", "发布前检查标题、摘要和封面。", "# 写作清单\n\n- 标题\n- 摘要\n- 封面\n", 1, 0,
                day_ago),
        article(3, "周报草稿", "本周进展与下周计划。", "# 周报\n\n本周进展与下周计划。\n", 1, 0, at),
    });
    doc["records"] = ojson::array({ojson{{"id", 1},
                                         {"created_at", week_ago},
                                         {"updated_at", week_ago},
                                         {"content_id", 1},
                                         {"publish_type", 1},
                                         {"status", 4},
                                         {"since", "0m12s"}}});
    // Ties record 1 to account 1 and fills in sample identity and metrics fields for the views
    // that read them.
    doc["record_infos"] = ojson::array({ojson{{"id", 1},
                                              {"created_at", week_ago},
                                              {"updated_at", week_ago},
                                              {"publish_record_id", 1},
                                              {"account_id", 1},
                                              {"publish_type", 1},
                                              {"plat_feature", "wechat"},
                                              {"success", true},
                                              {"reason", ""},
                                              {"link", "https://mp.wechat.example/s/demo1"},
                                              {"since", "0m12s"},
                                              {"sync_managed", true},
                                              {"identity_status", "CONFIRMED"},
                                              {"identity_source", "publish_response"},
                                              {"identity_confidence", 100},
                                              {"identity_attempts", 1},
                                              {"canonical_work_id", "demo1"},
                                              {"canonical_url", "https://mp.wechat.example/s/demo1"},
                                              {"identity_confirmed_at", week_ago},
                                              {"metrics_status", "FRESH"},
                                              {"metrics_attempts", 3},
                                              {"metrics_initialized", true},
                                              {"metrics_last_synced_at", day_ago},
                                              {"metrics_source", "standin"},
                                              {"metrics_schema_version", "1"},
                                              {"read_num", 1280},
                                              {"comment_num", 12},
                                              {"share_num", 30},
                                              {"collect_num", 45},
                                              {"like_num", 96},
                                              {"version", 3},
                                              {"publish_started_at", week_ago},
                                              {"publish_finished_at", week_ago},
                                              {"publish_attempt_id", "demo-attempt-1"},
                                              {"setting", ojson::object()}}});
    doc["image_host"] = ojson::object();
    doc["editor_style"] = {{"id", 1}, {"user_id", 10001}, {"custom_css", ""}};
    doc["webhook"] = {{"id", nullptr}, {"enabled", false}, {"provider", ""}, {"url", ""}, {"secret", ""}};
    // Each counter is one past the highest seeded id: nine platforms give 10 and three articles
    // give 4. A seed record added above needs its counter raised too, or next_id would hand out an
    // id already in use.
    doc["next_id"] = {{"platforms", 10}, {"accounts", 3},     {"categories", 2},   {"plat_sets", 2},
                      {"proxies", 2},    {"articles", 4},     {"records", 2},      {"record_infos", 2}};
    return doc;
}

}  // namespace qv::standin
