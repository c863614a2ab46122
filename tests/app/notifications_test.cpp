/*
 * Tests NotificationList and its commands. It covers the capped list_push rule, pushes that store
 * to notifications.json and announce notification:new, the merging of one logout reported twice,
 * and the reading of stored files in other or malformed shapes. The fixture joins a temporary
 * directory, a ManualClock set to a fixed wall time, KvStores that save in the foreground and a
 * RecordingEventSink. The tests read the file straight after each call to see what was written.
 * NotificationCommands installs the five interface commands on the same list and calls them
 * through the command table with JSON arguments.
 */
#include "commands/notifications.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "commands/command_table.hpp"
#include "commands/registry.hpp"
#include "core/app_state.hpp"
#include "fixtures/parsed_result.hpp"
#include "fixtures/test_paths.hpp"
#include "shell/testing/recording_event_sink.hpp"
#include "util/clock.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using qv::app::NotifKind;
using qv::app::Notification;
using qv::app::NotificationList;

// Reads the whole file and parses it; invalid JSON throws and fails the test.
json read_file(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return json::parse(ss.str());
}

// Creates any missing parent directories first, so a fresh temporary directory can be written
// into.
void write_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

// An info entry with a fixed title; only id, timestamp and read vary between entries.
Notification entry(std::string id, std::int64_t ts, bool read = false) {
    return Notification{.id = std::move(id), .kind = NotifKind::Info, .title = "t", .timestamp = ts, .read = read};
}

struct NotificationFixture : ::testing::Test {
    qv::test::TempDir dir;
    qv::ManualClock clock;
    // Tests read the file right after each call without advancing the clock, so the writes they
    // check are already on disk despite the 100 ms save delay.
    qv::shell::KvStores stores{dir.path(), clock, {.auto_save_delay = 100ms, .background = false}};
    qv::shell::testing::RecordingEventSink sink;
    // The list announces through sink. A list built without one still stores entries, but its push
    // fails.
    NotificationList list{stores, clock, &sink};
    fs::path file() const { return dir.path() / "notifications.json"; }

    // Every push stamps this wall time in milliseconds, 1'700'000'000'000, until a test moves the
    // clock.
    void SetUp() override { clock.set_wall(std::chrono::system_clock::time_point(1'700'000'000'000ms)); }
};

// Below the cap a push appends. The new entry lands last although its timestamp 5 is the oldest,
// and nothing is reordered.
TEST(NotificationCap, PushOntoNinetyNineKeepsArrivalOrder) {
    std::vector<Notification> list;
    for (int i = 0; i < 99; ++i) list.push_back(entry("e" + std::to_string(i), 1000 - i));
    qv::app::list_push(list, entry("new", 5));
    ASSERT_EQ(list.size(), 100u);
    EXPECT_EQ(list.front().id, "e0");
    EXPECT_EQ(list.back().id, "new");
}

// At 100 entries the push sorts by timestamp, ascending, and drops the first. e0..e99 carry 1000
// down to 901, so sorting puts e99 first and e98 second. After the drop e98 leads and the new 2000
// is last, leaving 100 entries.
TEST(NotificationCap, PushOntoHundredSortsAndDropsOldest) {
    std::vector<Notification> list;
    for (int i = 0; i < 100; ++i) list.push_back(entry("e" + std::to_string(i), 1000 - i));  // descending
    qv::app::list_push(list, entry("new", 2000));
    ASSERT_EQ(list.size(), 100u);
    for (std::size_t i = 1; i < list.size(); ++i) EXPECT_LE(list[i - 1].timestamp, list[i].timestamp);
    EXPECT_EQ(list.front().id, "e98");  // e99 (timestamp 901) was the oldest
    EXPECT_EQ(list.back().id, "new");
}

// With all timestamps equal the arrival order stays, so the earliest arrival, e0, is dropped and
// e1 leads.
TEST(NotificationCap, EqualTimestampsDropEarliestArrival) {
    std::vector<Notification> list;
    for (int i = 0; i < 100; ++i) list.push_back(entry("e" + std::to_string(i), 7));
    qv::app::list_push(list, entry("new", 7));
    ASSERT_EQ(list.size(), 100u);
    EXPECT_EQ(list.front().id, "e1");
    EXPECT_EQ(list.back().id, "new");
}

TEST_F(NotificationFixture, PushStoresAndAnnounces) {
    // After kind and title come body, event type and data, all optional.
    auto pushed = list.push(NotifKind::Warning, "平台账号登出", std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(pushed) << pushed.error().to_ipc_error();
    EXPECT_EQ(pushed->id.size(), 36u);
    EXPECT_EQ(pushed->timestamp, 1'700'000'000'000);

    const auto sent = sink.named("notification:new");
    ASSERT_EQ(sent.size(), 1u);
    const json& p = sent[0].payload;
    EXPECT_EQ(p["id"], pushed->id);
    EXPECT_EQ(p["kind"], "warning");
    // An absent body is sent as null, while an absent event type and absent data are left out of
    // the payload entirely.
    EXPECT_TRUE(p.contains("body"));
    EXPECT_TRUE(p["body"].is_null());
    EXPECT_FALSE(p.contains("event_type"));
    EXPECT_FALSE(p.contains("data"));
    EXPECT_EQ(p["read"], false);

    const json stored = read_file(file());
    ASSERT_EQ(stored["list"].size(), 1u);
    EXPECT_EQ(stored["list"][0]["title"], "平台账号登出");
}

// The daemon reports one account logout on its notification stream and on the publish stream that
// ran into it; the bell gets one entry for it.
TEST_F(NotificationFixture, OneLogoutReportedOnBothStreamsMakesOneEntry) {
    // The second report comes 800 ms later with another title and other data, but the same body
    // and event type, while the first entry is unread. push returns the existing entry, sends no
    // event and stores nothing new.
    ASSERT_TRUE(
        list.push(NotifKind::Warning, "平台账号登出", "作者A 已登出", "logout", R"({"name":"作者A"})"));
    clock.advance(800ms);
    auto again =
        list.push(NotifKind::Warning, "账号登出", "作者A 已登出", "logout", R"({"msg":"作者A 已登出"})");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->title, "平台账号登出");
    EXPECT_EQ(sink.named("notification:new").size(), 1u);
    ASSERT_EQ(read_file(file())["list"].size(), 1u);

    struct Case {
        const char* what;
        std::chrono::milliseconds after;
        bool read_first;
        const char* body;
        const char* event;
    };
    // Changing any one condition makes a second entry: a different body, a first entry already
    // read, a gap of 11 s instead of 100 ms, or a different event type.
    for (const Case& c : {Case{"another account", 100ms, false, "作者B 已登出", "logout"},
                          Case{"the first entry read", 100ms, true, "作者A 已登出", "logout"},
                          Case{"a later logout", 11s, false, "作者A 已登出", "logout"},
                          Case{"another event with that text", 100ms, false, "作者A 已登出", "sync"}}) {
        // A fresh list on the same stores, cleared first, so each case starts with only its own
        // first entry.
        NotificationList fresh{stores, clock, &sink};
        ASSERT_TRUE(fresh.clear_all());
        auto first =
            fresh.push(NotifKind::Warning, "平台账号登出", "作者A 已登出", "logout", R"({"name":"作者A"})");
        ASSERT_TRUE(first);
        if (c.read_first) {
            ASSERT_TRUE(fresh.mark_read(first->id));
        }
        // The clock keeps moving across cases; only the gap from this case's first push matters.
        clock.advance(c.after);
        ASSERT_TRUE(fresh.push(NotifKind::Warning, "账号登出", c.body, c.event, "{}"));
        EXPECT_EQ(read_file(file())["list"].size(), 2u) << c.what;
    }
}

TEST_F(NotificationFixture, ClockBeforeEpochStampsZero) {
    // A wall time before the epoch stamps 0 instead of a negative value.
    clock.set_wall(std::chrono::system_clock::time_point(-5s));
    auto pushed = list.push(NotifKind::Info, "x", "", "e", "");
    ASSERT_TRUE(pushed);
    EXPECT_EQ(pushed->timestamp, 0);
    EXPECT_EQ(pushed->body, std::optional<std::string>(""));  // an empty text stays a text
}

TEST_F(NotificationFixture, ReloadedFromAFreshStoreSet) {
    ASSERT_TRUE(list.push(NotifKind::Success, "a", "b", "sync", "{\"x\":1}"));
    clock.advance(1s);
    ASSERT_TRUE(list.push(NotifKind::Error, "c", std::nullopt, std::nullopt, std::nullopt));

    // A second store set on the same directory reads what the first one wrote; no sink is needed
    // just to load.
    qv::shell::KvStores again{dir.path(), clock, {.auto_save_delay = 100ms, .background = false}};
    NotificationList reread{again, clock};
    auto loaded = reread.load();
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->size(), 2u);
    // Entries come back in push order with their data text intact, and the absent body stays
    // absent.
    EXPECT_EQ((*loaded)[0].kind, NotifKind::Success);
    EXPECT_EQ((*loaded)[0].data, std::optional<std::string>("{\"x\":1}"));
    EXPECT_EQ((*loaded)[1].title, "c");
    EXPECT_EQ((*loaded)[1].body, std::nullopt);
}

TEST_F(NotificationFixture, PushWithoutSinkStoresButFails) {
    NotificationList silent{stores, clock};
    auto pushed = silent.push(NotifKind::Info, "x", std::nullopt, std::nullopt, std::nullopt);
    // Announcing fails without a sink, yet the entry is already stored, as the file shows below.
    ASSERT_FALSE(pushed);
    EXPECT_NE(pushed.error().to_ipc_error().find("推送通知事件失败："), std::string::npos);
    EXPECT_EQ(read_file(file())["list"].size(), 1u);
}

// Each shape is rejected as a whole and loads as an empty list, not an error. The shapes are a
// missing read flag, a capitalised kind, a fractional timestamp, a list that is an object, and a
// top-level array.
TEST_F(NotificationFixture, UnreadableStoredListsReadAsEmpty) {
    const char* bad[] = {
        R"({"list":[{"id":"a","kind":"info","title":"t","timestamp":1}]})",               // no read
        R"({"list":[{"id":"a","kind":"Info","title":"t","timestamp":1,"read":false}]})",  // wrong kind
        R"({"list":[{"id":"a","kind":"info","title":"t","timestamp":1.5,"read":false}]})",
        R"({"list":{"id":"a"}})",
        R"([1,2,3])",
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        qv::test::TempDir d;
        write_file(d.path() / "notifications.json", text);
        // A store set of its own per case, reading that case's file.
        qv::shell::KvStores s{d.path(), clock, {.auto_save_delay = 100ms, .background = false}};
        NotificationList l{s, clock, &sink};
        auto loaded = l.load();
        ASSERT_TRUE(loaded);
        EXPECT_TRUE(loaded->empty());
        // The next push writes over the unreadable file, keeping only the new entry.
        ASSERT_TRUE(l.push(NotifKind::Info, "n", std::nullopt, std::nullopt, std::nullopt));
        const json stored = read_file(d.path() / "notifications.json");
        ASSERT_EQ(stored["list"].size(), 1u);
        EXPECT_EQ(stored["list"][0]["title"], "n");
    }
}

// Two other forms read. One is an object with nulls for optional fields and an unknown key. The
// other is an eight-element array whose second element is the kind as a one-key object and whose
// sixth is the data.
TEST_F(NotificationFixture, OtherStoredFormsAndNullsRead) {
    write_file(file(), R"({"list":[
        {"id":"a","kind":"info","title":"t","timestamp":1,"read":false,"body":null,"event_type":null,"extra":5},
        ["b",{"warning":null},"t2","body",null,"d",2,true]
    ]})");
    auto loaded = list.load();
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->size(), 2u);
    EXPECT_EQ((*loaded)[1].kind, NotifKind::Warning);
    EXPECT_EQ((*loaded)[1].data, std::optional<std::string>("d"));

    // Writing back uses one form: the body is kept as null, an absent event type and absent data
    // are left out, and the unknown key is dropped.
    ASSERT_TRUE(list.mark_all_read());
    const json first = read_file(file())["list"][0];
    EXPECT_TRUE(first.contains("body"));
    EXPECT_TRUE(first["body"].is_null());
    EXPECT_FALSE(first.contains("event_type"));
    EXPECT_FALSE(first.contains("data"));
    EXPECT_FALSE(first.contains("extra"));
    EXPECT_EQ(first["read"], true);
}

// The five commands as the interface reaches them.
struct NotificationCommands : NotificationFixture {
    qv::app::CommandRegistry reg = qv::app::CommandRegistry::with_placeholders();
    qv::app::AppState state;

    void SetUp() override {
        NotificationFixture::SetUp();
        // The commands work on the fixture's list, so direct pushes and command calls share one
        // file.
        qv::app::install_notification_commands(reg, list);
    }
    // Looks the command up by name and parses the invoke result into JSON or an error text; an
    // unknown name gives "no command".
    std::expected<json, std::string> call(std::string_view name, std::string_view args = "{}") {
        const auto* c = qv::app::find_command(name);
        if (c == nullptr) return std::unexpected(std::string("no command"));
        return qv::test::parsed(reg.invoke(*c, args, state));
    }
    // The ids in the order the file stores them.
    std::vector<std::string> stored_ids() {
        std::vector<std::string> ids;
        const json stored = read_file(file());
        for (const auto& r : stored["list"]) ids.push_back(r["id"].get<std::string>());
        return ids;
    }
};

// On an empty store get answers [], and mark_all_read still writes a file that holds an empty
// list.
TEST_F(NotificationCommands, EmptyStoreAnswersEmptyAndMarkAllWritesIt) {
    auto got = call("get_notifications");
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, json::array());
    ASSERT_TRUE(call("mark_all_read"));
    EXPECT_EQ(read_file(file())["list"], json::array());
}

TEST_F(NotificationCommands, MarkClearAndList) {
    // Two entries share the id "dup", and c is already read.
    ASSERT_TRUE(list.save({entry("a", 1), entry("dup", 2), entry("dup", 3), entry("c", 4, true)}));

    auto marked = call("mark_notification_read", R"({"id":"dup"})");
    ASSERT_TRUE(marked);
    EXPECT_TRUE(marked->is_null());
    auto got = call("get_notifications");
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 4u);
    EXPECT_EQ((*got)[1]["read"], true);
    EXPECT_EQ((*got)[2]["read"], false);  // only the first with that id

    // An unknown id succeeds and changes nothing.
    ASSERT_TRUE(call("mark_notification_read", R"({"id":"nobody"})"));
    // Removes the read entries, the first dup and c, keeping a and the second dup in their order.
    ASSERT_TRUE(call("clear_read_notifications"));
    EXPECT_EQ(stored_ids(), (std::vector<std::string>{"a", "dup"}));
    ASSERT_TRUE(call("clear_read_notifications"));  // nothing read: unchanged
    EXPECT_EQ(stored_ids(), (std::vector<std::string>{"a", "dup"}));

    ASSERT_TRUE(call("mark_all_read"));
    got = call("get_notifications");
    ASSERT_TRUE(got);
    for (const auto& n : *got) EXPECT_EQ(n["read"], true);

    // The call fails when the id key is missing.
    EXPECT_FALSE(call("mark_notification_read", "{}"));  // the id is required
}

// clear_all succeeds on a file that fails to read and leaves an empty list.
TEST_F(NotificationCommands, ClearAllOnUnreadableFile) {
    write_file(file(), R"({"list":[{"broken":true}],"other":1})");
    ASSERT_TRUE(call("clear_all_notifications"));
    const json stored = read_file(file());
    EXPECT_EQ(stored["list"], json::array());
}

TEST_F(NotificationCommands, StoreThatCannotOpenFailsEveryCommand) {
    // A store set with no directory, on which every read fails.
    qv::shell::KvStores none{std::nullopt, clock};
    NotificationList broken{none, clock, &sink};
    qv::app::CommandRegistry r = qv::app::CommandRegistry::with_placeholders();
    qv::app::install_notification_commands(r, broken);
    for (std::string_view name : {"get_notifications", "mark_all_read", "clear_read_notifications",
                                  "clear_all_notifications"}) {
        SCOPED_TRACE(std::string(name));
        auto res = r.invoke(*qv::app::find_command(name), "{}", state);
        ASSERT_FALSE(res);
        // Each read command fails with the same unknown-cause error, carried as a JSON-encoded
        // string.
        EXPECT_EQ(json::parse(res.error()), "无法读取通知：原因未知");
    }
    // push fails too and sends no event, so it stops before announcing.
    EXPECT_FALSE(broken.push(NotifKind::Info, "x", std::nullopt, std::nullopt, std::nullopt));
    EXPECT_TRUE(sink.named("notification:new").empty());
}

}  // namespace
