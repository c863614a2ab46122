// The account, platform, category and publish-setting records: what is read from the daemon, what
// the interface and the daemon are sent, byte for byte.
#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "json/codec.hpp"
#include "models/account.hpp"
#include "models/category.hpp"
#include "models/plat_set.hpp"
#include "models/platform.hpp"

namespace json = qv::json;

namespace {

using namespace qv::app;

// Parses a JSON literal through the codec's reader and dereferences the result; every caller
// passes a well-formed literal from its table.
nlohmann::json value(const char* text) { return *json::read_value(text); }

// Reads text as an AccountRaw and turns it into the Account view; the streamed error message is
// evaluated only when the read failed, since gtest builds a failure message only on failure.
Account account_of(const std::string& text) {
    auto raw = json::read<AccountRaw>(text);
    EXPECT_TRUE(raw.has_value()) << raw.error().message;
    // On a failed read the test still gets a default-built record, so each later expectation
    // reports its own mismatch instead of the helper stopping the test.
    return Account::from(raw.value_or(AccountRaw{}));
}

// Shows the id rule: a non-negative JSON integer, or a string of decimal digits with at most one
// leading plus sign and any leading zeros, up to the largest 64-bit unsigned value. For example
// "007" yields 7, while 18446744073709551616, one past that maximum, yields nothing both as a
// string and as a number; whitespace, minus signs, fractions, exponents, booleans, null, arrays
// and objects are refused.
TEST(AccountRecords, UnsignedIdRule) {
    struct Case {
        const char* value;
        std::optional<std::uint64_t> id;
    };
    const Case cases[] = {
        {"42", 42},
        {R"("42")", 42},
        {R"("+42")", 42},
        {R"("0")", 0},
        {"0", 0},
        {R"("007")", 7},
        {R"("18446744073709551615")", std::numeric_limits<std::uint64_t>::max()},
        {"-1", std::nullopt},
        {R"("-1")", std::nullopt},
        {R"(" 42")", std::nullopt},
        {R"("42 ")", std::nullopt},
        {R"("4.2")", std::nullopt},
        {"1.5", std::nullopt},
        {"4e1", std::nullopt},
        {"true", std::nullopt},
        {R"("")", std::nullopt},
        {R"("+")", std::nullopt},
        {R"("++1")", std::nullopt},
        {R"("18446744073709551616")", std::nullopt},
        {"18446744073709551616", std::nullopt},
        {"[1]", std::nullopt},
        {R"({"id":1})", std::nullopt},
        {"null", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(unsigned_id(value(c.value)), c.id) << c.value;
        // The same rule serves the seed and the bound proxy of the account view.
        const Account a = account_of(std::string(R"({"fingerprint":)") + c.value + R"(,"proxy_id":)" + c.value + "}");
        // The raw read accepts every value in the table, since account_of expects success each
        // time; a refused value only leaves fingerprint and proxy_id empty in the view, it does
        // not fail the record.
        EXPECT_EQ(a.fingerprint, c.id) << c.value;
        EXPECT_EQ(a.proxy_id, c.id) << c.value;
    }
}

// Shows how flags become text: an object is rewritten compactly with keys sorted at every depth,
// so z,a{y,b} comes out as a{b,y},z with c before d inside the array; a JSON string is taken as
// its contents without re-parsing, so its inner spaces survive; numbers, booleans and arrays are
// written compactly; null and an absent key both leave flags empty.
TEST(AccountRecords, FlagsBecomeText) {
    struct Case {
        const char* value;
        std::optional<std::string> text;
    };
    const Case cases[] = {
        {R"({"z":1,"a":{"y":[1,{"d":2,"c":3}],"b":null}})", R"({"a":{"b":null,"y":[1,{"c":3,"d":2}]},"z":1})"},
        {R"( { "lang" : "zh-CN" } )", R"({"lang":"zh-CN"})"},
        {R"("{ \"kept\": true }")", R"({ "kept": true })"},
        {R"("")", ""},
        {"12", "12"},
        {"-3", "-3"},
        {"1.5", "1.5"},
        {"true", "true"},
        {"false", "false"},
        {"[]", "[]"},
        {"null", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(account_of(std::string(R"({"flags":)") + c.value + "}").flags, c.text) << c.value;
    }
    EXPECT_EQ(account_of("{}").flags, std::nullopt);
}

// Input key order does not matter: the view writes its eighteen keys in one fixed order. The
// nested platform is flattened into platform_name, platform_icon and plat_type, with its id and
// status dropped; updated_at and unknown keys such as extra are not written; proxy_id "5" becomes
// 5 by the id rule, and flags become sorted text.
TEST(AccountRecords, ViewCarriesEighteenKeysInOrder) {
    const Account full = account_of(R"({
        "remark":"r","categories":[{"id":3,"name":"c","sort":9}],"platform":{"id":1,"name":"知乎","icon":"<svg/>",
        "plat_type":"zhihu","status":2},"proxy_id":"5","flags":{"b":1,"a":2},"fingerprint":12345,"sort":-2,
        "platform_id":1,"login_time":"lt","manager_addr":"m","host":"h","login":true,"avatar":"av","name":"n",
        "updated_at":"u","created_at":"c","id":7,"extra":{"ignored":[1,2]}})");
    // Each category is written with id, name, description, account_count, created_at and
    // updated_at only: its sort of 9 is dropped and the keys it lacked come out as null.
    EXPECT_EQ(json::write(full),
              R"({"id":7,"name":"n","avatar":"av","login":true,"host":"h","manager_addr":"m","login_time":"lt",)"
              R"("created_at":"c","platform_id":1,"sort":-2,"fingerprint":12345,"flags":"{\"a\":2,\"b\":1}",)"
              R"("proxy_id":5,"platform_name":"知乎","platform_icon":"<svg/>","plat_type":"zhihu",)"
              R"("categories":[{"id":3,"name":"c","description":null,"account_count":null,"created_at":null,)"
              R"("updated_at":null}],"remark":"r"})");

    // Nothing there: every key written as null, the categories as an empty list (also for null).
    const std::string empty =
        R"({"id":null,"name":null,"avatar":null,"login":null,"host":null,"manager_addr":null,"login_time":null,)"
        R"("created_at":null,"platform_id":null,"sort":null,"fingerprint":null,"flags":null,"proxy_id":null,)"
        R"("platform_name":null,"platform_icon":null,"plat_type":null,"categories":[],"remark":null})";
    EXPECT_EQ(json::write(account_of("{}")), empty);
    // Null categories and a null platform read the same as absent ones, and a present updated_at
    // still changes nothing in the view.
    EXPECT_EQ(json::write(account_of(R"({"categories":null,"platform":null,"updated_at":"u"})")), empty);
}

// Each entry breaks one typed key: a string id, a negative or fractional platform_id, a numeric
// name, a string login, a sort one past the largest signed 64-bit value, a repeated key, a nested
// platform status of 300, a negative category id, or a bare string in place of an object; any one
// refuses the whole record.
TEST(AccountRecords, TypedKeysRefuseOtherTypes) {
    for (const char* bad : {R"({"id":"1"})", R"({"platform_id":-1})", R"({"platform_id":1.5})", R"({"name":3})",
                            R"({"login":"true"})", R"({"sort":9223372036854775808})", R"({"id":1,"id":2})",
                            R"({"platform":{"status":300}})", R"({"categories":[{"id":-1}]})", R"("x")"}) {
        EXPECT_FALSE(json::read<AccountRaw>(bad).has_value()) << bad;
    }
    // In a list, one bad element refuses the whole list, and the message names the expected type
    // as struct AccountRaw.
    EXPECT_NE(json::read<std::vector<AccountRaw>>(R"([{},"x"])").error().message.find("struct AccountRaw"),
              std::string::npos);
    // The array form needs all seventeen values.
    EXPECT_TRUE(json::read<AccountRaw>(
                    R"([1,"c","u","n","a",true,"h","m","l",2,3,null,null,null,null,null,"r"])")
                    .has_value());
    // A positional array shorter than seventeen values, here two, is refused rather than padded
    // with nulls.
    EXPECT_FALSE(json::read<AccountRaw>(R"([1,"c"])").has_value());
}

// The object form needs authing as a boolean, refusing null, and lets error default to an empty
// string when absent but refuses an explicit null; the array form takes the same two values by
// position with the second optional, and an empty array lacks the first.
TEST(AccountRecords, OAuthProgress) {
    struct Case {
        const char* text;
        std::optional<OAuthAuthRes> read;
    };
    const Case cases[] = {
        {R"({"authing":true,"error":"e"})", OAuthAuthRes{true, "e"}},
        {R"({"authing":false})", OAuthAuthRes{false, ""}},
        {R"([true])", OAuthAuthRes{true, ""}},
        {R"([false,"x"])", OAuthAuthRes{false, "x"}},
        {R"({"error":""})", std::nullopt},
        {R"({"authing":null,"error":""})", std::nullopt},
        {R"({"authing":false,"error":null})", std::nullopt},
        {R"([])", std::nullopt},
    };
    for (const Case& c : cases) {
        auto r = json::read<OAuthAuthRes>(c.text);
        if (c.read) {
            ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message;
            EXPECT_EQ(*r, *c.read) << c.text;
        } else {
            EXPECT_FALSE(r.has_value()) << c.text;
        }
    }
    // A bare number is neither form, and the message names struct OAuthAuthRes.
    EXPECT_NE(json::read<OAuthAuthRes>("1").error().message.find("struct OAuthAuthRes"), std::string::npos);
    // Writing always emits both keys, even an empty error.
    EXPECT_EQ(json::write(OAuthAuthRes{false, ""}), R"({"authing":false,"error":""})");
}

// Optional members are left out only when they hold no value: nullopt drops the key, but an empty
// string is still sent, and keys come out as proxy then aid.
TEST(AccountRecords, RequestBodiesLeaveOutWhatIsAbsent) {
    EXPECT_EQ(json::write(LoginAccountBody{}), "{}");
    EXPECT_EQ(json::write(LoginAccountBody{"", std::nullopt}), R"({"proxy":""})");
    EXPECT_EQ(json::write(LoginAccountBody{std::nullopt, 9}), R"({"aid":9})");
    EXPECT_EQ(json::write(LoginAccountBody{"http://h:1", 9}), R"({"proxy":"http://h:1","aid":9})");
    EXPECT_EQ(json::write(OAuthUrlBody{}), "{}");
    // The proxy text is sent as given, surrounding spaces included.
    EXPECT_EQ(json::write(OAuthUrlBody{" p "}), R"({"proxy":" p "})");
    // flags is written even when null, and an object value has its keys sorted at every depth, so
    // b{d,c},a becomes a,b{c,d}.
    EXPECT_EQ(json::write(SetFingerprintBody{3, nullptr}), R"({"aid":3,"flags":null})");
    EXPECT_EQ(json::write(SetFingerprintBody{3, value(R"({"b":{"d":1,"c":2},"a":0})")}),
              R"({"aid":3,"flags":{"a":0,"b":{"c":2,"d":1}}})");
}

// Keys outside the view, such as login_path, created_at, sort and a capitalised Status, are
// accepted and dropped; an empty object gives every view key as null, and an article of null stays
// null.
TEST(PlatformRecords, ReadAndView) {
    auto list = json::read<std::vector<PlatformRaw>>(
        R"([{},{"id":2,"login_path":"/l","created_at":"c","updated_at":"u","Status":"x","sort":1,"name":"抖音",)"
        R"("plat_type":"douyin","icon":"i","status":2,"article":null,"graph_text":true,"video":false}])");
    ASSERT_TRUE(list.has_value()) << list.error().message;
    EXPECT_EQ(json::write(Platform::from((*list)[0])),
              R"({"id":null,"name":null,"plat_type":null,"icon":null,"status":null,"article":null,)"
              R"("graph_text":null,"video":null})");
    EXPECT_EQ(json::write(Platform::from((*list)[1])),
              R"({"id":2,"name":"抖音","plat_type":"douyin","icon":"i","status":2,"article":null,)"
              R"("graph_text":true,"video":false})");

    // Each entry is refused: status rejects 300, 1.5 and -1, article and video must be booleans,
    // id a non-negative integer, name and icon strings; a repeated key, a two-value array and a
    // bare number fail too.
    for (const char* bad : {R"({"status":300})", R"({"status":1.5})", R"({"status":-1})", R"({"article":1})",
                            R"({"video":"true"})", R"({"id":"2"})", R"({"id":-2})", R"({"name":1})",
                            R"({"icon":false})", R"({"name":"a","name":"b"})", R"([1,"c"])", "7"}) {
        EXPECT_FALSE(json::read<PlatformRaw>(bad).has_value()) << bad;
    }
    EXPECT_NE(json::read<PlatformRaw>("7").error().message.find("struct PlatformRaw"), std::string::npos);
    // A repeated key is named in the message as duplicate field `name`.
    EXPECT_NE(json::read<PlatformRaw>(R"({"name":"a","name":"b"})").error().message.find("duplicate field `name`"),
              std::string::npos);
    // The positional form takes eleven values.
    EXPECT_TRUE(json::read<PlatformRaw>(R"([1,"c","u","n","t","i","l",2,true,false,null])").has_value());
}

TEST(CategoryRecords, ViewAndBodies) {
    // account_count is signed, so -4 reads; sort is accepted but not written back.
    auto c = json::read<CategoryRaw>(R"({"id":1,"name":"a","account_count":-4,"sort":3})");
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(json::write(*c),
              R"({"id":1,"name":"a","description":null,"account_count":-4,"created_at":null,"updated_at":null})");
    // The positional form takes six values.
    EXPECT_TRUE(json::read<CategoryRaw>(R"([1,"n","d",2,"c","u"])").has_value());
    for (const char* bad : {R"({"account_count":1.5})", R"({"account_count":"1"})", R"({"id":-1})",
                            R"({"description":0})", R"([1,"n"])", "true"}) {
        EXPECT_FALSE(json::read<CategoryRaw>(bad).has_value()) << bad;
    }
    EXPECT_NE(json::read<CategoryRaw>("true").error().message.find("struct CategoryRaw"), std::string::npos);

    // Bodies send texts as given: surrounding spaces and an empty description are kept.
    EXPECT_EQ(json::write(CategoryFormBody{" n ", ""}), R"({"name":" n ","description":""})");
    // A default body still sends cids, as an empty list.
    EXPECT_EQ(json::write(SetCategoriesForAccountBody{}), R"({"cids":[]})");
    // Ids go out in the given order, not sorted.
    EXPECT_EQ(json::write(AddAccountsToCategoryBody{{3, 1}}), R"({"aids":[3,1]})");
}

// Count results need total, added and skipped, and the first missing one in that order is named,
// so {"skipped":1} reports total, not added. Extra keys such as failed are accepted and dropped on
// write. Null, negative and string counts fail with a message naming u64, 1.0 is refused as
// floating point, and a two-value array as invalid length 2.
TEST(CategoryRecords, CountResultsNameTheFirstMissingKey) {
    struct Case {
        const char* text;
        const char* failure;  // nullptr: read
    };
    const Case add[] = {
        {R"({"total":3,"added":2,"skipped":1,"failed":9})", nullptr},
        {R"([3,2,1])", nullptr},
        {R"({"total":3,"added":2})", "missing field `skipped`"},
        {R"({"skipped":1})", "missing field `total`"},
        {R"({"total":3,"added":null,"skipped":1})", "u64"},
        {R"({"total":3,"added":-1,"skipped":1})", "u64"},
        {R"({"total":3,"added":"2","skipped":1})", "u64"},
        {R"({"total":3,"added":1.0,"skipped":1})", "floating point"},
        {R"([3,2])", "invalid length 2"},
        {"null", "struct AddAccountsToCategoryResult"},
    };
    for (const Case& c : add) {
        auto r = json::read<AddAccountsToCategoryResult>(c.text);
        if (!c.failure) {
            ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message;
            EXPECT_EQ(json::write(*r), R"({"total":3,"added":2,"skipped":1})");
        } else {
            ASSERT_FALSE(r.has_value()) << c.text;
            EXPECT_NE(r.error().message.find(c.failure), std::string::npos) << c.text << ": " << r.error().message;
        }
    }
    // The delete result needs total as well, so deleted alone is refused naming total; its array
    // form is total then deleted.
    auto del = json::read<DeleteAccountsInCategoryResult>(R"({"deleted":1})");
    ASSERT_FALSE(del.has_value());
    EXPECT_NE(del.error().message.find("missing field `total`"), std::string::npos);
    EXPECT_EQ(json::write(*json::read<DeleteAccountsInCategoryResult>(R"([2,1])")), R"({"total":2,"deleted":1})");
}

// The nested platform is flattened into platform_name and platform_icon, with its plat_type
// dropped; setting is kept as JSON with keys sorted, so {b,a} becomes {a,b}; unknown keys are
// dropped, and a record with only id gives every other key as null.
TEST(PlatSetRecords, ViewAndBody) {
    auto sets = json::read<std::vector<PlatSetRaw>>(
        R"([{"id":3},{"platform":{"name":"微信","icon":"i","plat_type":"wechat"},"setting":{"video":{"b":1,"a":2}},)"
        R"("default":true,"enable":false,"name":"n","description":"d","platform_id":1,"created_at":"c",)"
        R"("updated_at":"u","unknown":1}])");
    ASSERT_TRUE(sets.has_value()) << sets.error().message;
    EXPECT_EQ(json::write(PlatSet::from((*sets)[0])),
              R"({"id":3,"name":null,"description":null,"default":null,"enable":null,"setting":null,)"
              R"("platform_id":null,"platform_name":null,"platform_icon":null,"created_at":null,"updated_at":null})");
    EXPECT_EQ(json::write(PlatSet::from((*sets)[1])),
              R"({"id":null,"name":"n","description":"d","default":true,"enable":false,"setting":{"video":{"a":2,"b":1}},)"
              R"("platform_id":1,"platform_name":"微信","platform_icon":"i","created_at":"c","updated_at":"u"})");
    // default and enable must be booleans, id and platform_id non-negative integers, and a
    // repeated key fails even when both values are the same.
    for (const char* bad : {R"({"default":1})", R"({"enable":"false"})", R"({"id":"3"})", R"({"platform_id":-1})",
                            R"({"name":"a","name":"a"})", "3"}) {
        EXPECT_FALSE(json::read<PlatSetRaw>(bad).has_value()) << bad;
    }
    EXPECT_NE(json::read<PlatSetRaw>("3").error().message.find("struct PlatSetRaw"), std::string::npos);

    // A null setting is left out of the body while an empty object is sent as {}; name and
    // description go as given.
    EXPECT_EQ(json::write(PlatSetBody{" a ", "", 4, nullptr}), R"({"name":" a ","description":"","platform_id":4})");
    EXPECT_EQ(json::write(PlatSetBody{"a", "d", 4, nlohmann::json::object()}),
              R"({"name":"a","description":"d","platform_id":4,"setting":{}})");
}

}  // namespace
