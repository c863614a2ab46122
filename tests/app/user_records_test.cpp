/*
 * Tests reading and writing UserInfo and UserSysSettings through qv::json::read and write. Output
 * keys follow a fixed order and unknown keys are dropped. A missing or null "set" is written back
 * as null, and missing settings keys take fixed defaults. default_record differs from an empty
 * read in watchEnable. A fault anywhere in a user record fails the whole read with a message
 * naming the cause: a missing or duplicate field, a wrong type, or an integer beyond 32 bits.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/codec.hpp"
#include "models/user.hpp"

using qv::app::kDefaultProxyCheckAddr;
using qv::app::UserInfo;
using qv::app::UserSysSettings;

namespace {

const std::string kSecure = R"({"openID":"oid-1","logged":true})";

// The tail goes just before the closing brace, so it must be empty or start with a comma.
std::string user_json(const std::string& tail) {
    return R"({"id":7,"created_at":"2026-01-02 03:04:05","updated_at":"2026-02-03 04:05:06","name":"小明",)"
           R"("avatar":"http://x/a.png","open_id":"oid-1","secure":)" +
           kSecure + tail + "}";
}

// What an empty settings object is written back as.
const std::string kDefaultSetJson = std::string(R"({"watchEnable":false,"watchInterval":30,"browserType":1,)") +
                                    R"("fingerBrowser":"","proxyCheckAddr":")" + std::string(kDefaultProxyCheckAddr) +
                                    R"("})";

TEST(UserRecords, UserWithoutSetOrWithNullSetIsWrittenWithNullSet) {
    // Both an absent "set" and "set":null read as no settings and are written back with
    // "set":null.
    for (const std::string& tail : std::vector<std::string>{"", R"(,"set":null)"}) {
        auto user = qv::json::read<UserInfo>(user_json(tail));
        ASSERT_TRUE(user.has_value()) << tail << ": " << user.error().message;
        EXPECT_FALSE(user->set.has_value());
        EXPECT_EQ(user->id, 7);
        EXPECT_EQ(user->name, "小明");
        EXPECT_EQ(user->secure.open_id, "oid-1");
        EXPECT_TRUE(user->secure.logged);
        EXPECT_EQ(qv::json::write(*user),
                  R"({"id":7,"created_at":"2026-01-02 03:04:05","updated_at":"2026-02-03 04:05:06","name":"小明",)"
                  R"("avatar":"http://x/a.png","open_id":"oid-1","secure":{"openID":"oid-1","logged":true},)"
                  R"("set":null})");
    }
}

// Keys in reverse order, extra keys at all three levels and a negative id: the output must use the
// table's order and keep none of the extras.
TEST(UserRecords, KeysAreWrittenInTableOrderAndUnknownKeysDropped) {
    const std::string shuffled =
        R"({"extra":1,"set":{"proxyCheckAddr":"https://c.example","more":[1],"browserType":3,)"
        R"("fingerBrowser":"/opt/fb","watchInterval":60,"watchEnable":true},"secure":{"logged":false,"x":0,)"
        R"("openID":"o"},"open_id":"o","avatar":"","name":"","updated_at":"u","created_at":"c","id":-3})";
    auto user = qv::json::read<UserInfo>(shuffled);
    ASSERT_TRUE(user.has_value()) << user.error().message;
    EXPECT_EQ(qv::json::write(*user),
              R"({"id":-3,"created_at":"c","updated_at":"u","name":"","avatar":"","open_id":"o",)"
              R"("secure":{"openID":"o","logged":false},"set":{"watchEnable":true,"watchInterval":60,)"
              R"("browserType":3,"fingerBrowser":"/opt/fb","proxyCheckAddr":"https://c.example"}})");
}

TEST(UserRecords, SettingsTakeTheTableValuesForMissingKeys) {
    auto only_type = qv::json::read<UserSysSettings>(R"({"browserType":2})");
    ASSERT_TRUE(only_type.has_value()) << only_type.error().message;
    EXPECT_FALSE(only_type->watch_enable);
    EXPECT_EQ(only_type->watch_interval, 30);
    EXPECT_EQ(only_type->browser_type, 2);
    EXPECT_EQ(only_type->finger_browser, "");
    EXPECT_EQ(only_type->proxy_check_addr, kDefaultProxyCheckAddr);
    EXPECT_EQ(qv::json::write(*only_type),
              R"({"watchEnable":false,"watchInterval":30,"browserType":2,"fingerBrowser":"","proxyCheckAddr":")" +
                  std::string(kDefaultProxyCheckAddr) + R"("})");

    // An empty object gives the same values as the keys left out above.
    auto empty = qv::json::read<UserSysSettings>("{}");
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(qv::json::write(*empty), kDefaultSetJson);

    // Inside a user record the same rules apply.
    auto user = qv::json::read<UserInfo>(user_json(R"(,"set":{})"));
    ASSERT_TRUE(user.has_value()) << user.error().message;
    ASSERT_TRUE(user->set.has_value());
    // An empty "set" inside a user record equals an empty settings read.
    EXPECT_EQ(*user->set, *empty);
}

TEST(UserRecords, DefaultRecordHasSyncOnUnlikeAnEmptyRead) {
    const UserSysSettings d = UserSysSettings::default_record();
    // Unlike the empty read, the default record has watchEnable true; every other value matches
    // kDefaultSetJson.
    EXPECT_TRUE(d.watch_enable);
    EXPECT_EQ(qv::json::write(d),
              R"({"watchEnable":true,"watchInterval":30,"browserType":1,"fingerBrowser":"","proxyCheckAddr":")" +
                  std::string(kDefaultProxyCheckAddr) + R"("})");
    EXPECT_TRUE(kDefaultProxyCheckAddr.starts_with("https://"));
}

TEST(UserRecords, FaultyUserRecordsFailAsAWhole) {
    struct Case {
        std::string what;
        std::string text;
        std::string reason;  // part of the parser's message
    };
    const std::vector<Case> cases = {
        {"no avatar",
         R"({"id":1,"created_at":"c","updated_at":"u","name":"n","open_id":"o","secure":)" + kSecure + "}",
         "missing field `avatar`"},
        {"empty secure", user_json("").replace(user_json("").find(kSecure), kSecure.size(), "{}"),
         "missing field `openID`"},
        {"secure without logged",
         user_json("").replace(user_json("").find(kSecure), kSecure.size(), R"({"openID":"o"})"),
         "missing field `logged`"},
        {"text id", user_json("").replace(6, 1, "\"7\""), "invalid type"},
        {"id twice", user_json(R"(,"id":8)"), "duplicate field `id`"},
        {"interval beyond 32 bits", user_json(R"(,"set":{"watchInterval":2147483648})"), ""},
        {"browser type beyond 32 bits", user_json(R"(,"set":{"browserType":-2147483649})"), ""},
        {"null in settings", user_json(R"(,"set":{"watchEnable":null})"), "invalid type"},
        {"settings key twice", user_json(R"(,"set":{"browserType":1,"browserType":2})"),
         "duplicate field `browserType`"},
        {"set not an object", user_json(R"(,"set":"x")"), "invalid type"},
    };
    for (const auto& c : cases) {
        auto user = qv::json::read<UserInfo>(c.text);
        ASSERT_FALSE(user.has_value()) << c.what;
        EXPECT_NE(user.error().message.find(c.reason), std::string::npos) << c.what << ": " << user.error().message;
    }
}

TEST(UserRecords, ThirtyTwoBitLimitsAreAccepted) {
    auto s = qv::json::read<UserSysSettings>(R"({"watchInterval":2147483647,"browserType":-2147483648})");
    ASSERT_TRUE(s.has_value()) << s.error().message;
    EXPECT_EQ(s->watch_interval, 2147483647);
    // Written as -2147483647 - 1 because the literal 2147483648 does not fit in int, so
    // -2147483648 would not be an int expression.
    EXPECT_EQ(s->browser_type, -2147483647 - 1);
}

}  // namespace
