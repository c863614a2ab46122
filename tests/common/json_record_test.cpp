/*
 * Tests for the `qv::json` codec. `Record` specializations declare each struct's fields as
 * required, optional or defaulted, with modifiers such as `or_null`, `when_present` and
 * `when_not_empty`. `read` and `write` are then checked against them for key order, defaults,
 * nulls, enum names, the array form, error messages with line and column, integer bounds, write
 * modes and escaping. The last tests cover free values from `read_value`, the nesting limit, maps,
 * the raw member splitter `read_members` and the lenient policy, where duplicate keys behave
 * differently than in strict record reads.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/codec.hpp"

namespace {

using qv::json::Policy;
using qv::json::read;
using qv::json::write;
using qv::json::WriteMode;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Nested record with two required fields, used for nested errors, the two-element array form and
// map values.
struct Inner {
    std::string open_id;
    bool logged = false;
};

enum class Phase { Pending, Done, Unknown };

// Holds one field of each declared kind. The `interval` initializer is 30 while its declared read
// default is 45, so the tests can tell which of the two applied.
struct Sample {
    std::int64_t id = 0;
    std::optional<std::string> note;
    std::int32_t interval = 30;
    std::uint8_t kind = 1;
    bool watch = false;
    std::vector<std::uint64_t> tags;
    std::optional<Inner> inner;
    std::optional<Phase> phase;
    // A free JSON value. When the key is missing it stays null, and the writer emits its object
    // keys sorted by bytes.
    nlohmann::json extra;
    // Declared `when_present`, so when empty it is left out in both write modes, not written as
    // null.
    std::optional<std::string> hint;
};

// One defaulted field per integer width plus a double, so each bound can be read with no other
// key. Because every field is defaulted, all trailing ones may also be dropped from the array
// form.
struct Widths {
    std::int8_t i8 = 0;
    std::uint8_t u8 = 0;
    std::int16_t i16 = 0;
    std::uint16_t u16 = 0;
    std::int32_t i32 = 0;
    std::uint32_t u32 = 0;
    std::int64_t i64 = 0;
    std::uint64_t u64 = 0;
    double f64 = 0;
};

// A required, a defaulted and an optional field. In the array form the optional `flag` must still
// appear, even as null, and the lenient tests use it too.
struct Body {
    std::string name;
    std::int32_t size = 0;
    std::optional<bool> flag;
};

// Fields declared `when_not_empty`: an empty string, an empty vector, a disengaged optional and an
// engaged but empty optional vector are all left out. `count` is always written.
struct Sparse {
    std::string name;
    std::vector<int> list;
    std::optional<std::vector<int>> maybe;
    std::int32_t count = 0;
};

}  // namespace

// `name` appears in type errors as "enum Phase". Strings are matched exactly against `names`, and
// any other string, including a wrong-case or empty one, reads as `fallback`.
template <>
struct qv::json::EnumNames<Phase> {
    static constexpr std::string_view name = "Phase";
    static constexpr std::array<std::pair<Phase, std::string_view>, 3> names = {
        {{Phase::Pending, "PENDING"}, {Phase::Done, "DONE"}, {Phase::Unknown, "UNKNOWN"}}};
    static constexpr Phase fallback = Phase::Unknown;
};

template <>
struct qv::json::Record<Inner> {
    static constexpr std::string_view name = "Inner";
    static inline const auto fields = std::tuple{
        required("openID", &Inner::open_id),
        required("logged", &Inner::logged),
    };
};

template <>
struct qv::json::Record<Sample> {
    static constexpr std::string_view name = "Sample";
    // Tuple order is the write order and the element order of the array form.
    static inline const auto fields = std::tuple{
        required("id", &Sample::id),
        optional("note", &Sample::note),
        defaulted("interval", &Sample::interval, 45),
        defaulted("kind", &Sample::kind).or_null(),
        defaulted("watch", &Sample::watch),
        defaulted("tags", &Sample::tags),
        optional("inner", &Sample::inner),
        optional("phase", &Sample::phase),
        optional("extra", &Sample::extra),
        optional("hint", &Sample::hint).when_present(),
    };
};

template <>
struct qv::json::Record<Widths> {
    static constexpr std::string_view name = "Widths";
    static inline const auto fields = std::tuple{
        defaulted("i8", &Widths::i8),   defaulted("u8", &Widths::u8),   defaulted("i16", &Widths::i16),
        defaulted("u16", &Widths::u16), defaulted("i32", &Widths::i32), defaulted("u32", &Widths::u32),
        defaulted("i64", &Widths::i64), defaulted("u64", &Widths::u64), defaulted("f64", &Widths::f64),
    };
};

template <>
struct qv::json::Record<Body> {
    static constexpr std::string_view name = "Body";
    static inline const auto fields = std::tuple{
        required("name", &Body::name),
        defaulted("size", &Body::size),
        optional("flag", &Body::flag),
    };
};

template <>
struct qv::json::Record<Sparse> {
    static constexpr std::string_view name = "Sparse";
    static inline const auto fields = std::tuple{
        defaulted("name", &Sparse::name).when_not_empty(),
        defaulted("list", &Sparse::list).when_not_empty(),
        optional("maybe", &Sparse::maybe).when_not_empty(),
        defaulted("count", &Sparse::count),
    };
};

namespace {

TEST(JsonRecord, ReadsKeysInAnyOrderAndAppliesDefaults) {
    auto r = read<Sample>(
        R"({"watch":true,"id":-7,"note":"a\u00e9\n","junk":{"x":[1,{"y":null}]},"phase":"DONE"})");
    // The streamed message is evaluated only when the assertion fails, so `error()` is reached
    // only on a failed result.
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->id, -7);
    EXPECT_EQ(r->note, "a\xC3\xA9\n");
    EXPECT_EQ(r->interval, 45);  // the declared default value
    EXPECT_EQ(r->kind, 1);       // the member's initialiser
    EXPECT_TRUE(r->watch);
    EXPECT_EQ(r->phase, Phase::Done);
    EXPECT_FALSE(r->inner);
    EXPECT_TRUE(r->extra.is_null());
}

// `name` becomes the parameterized test's name after sanitizing, and `message` is matched as a
// prefix.
struct Failing {
    const char* name;
    const char* text;
    const char* message;  // expected start of the message
};

class JsonRecordFailures : public ::testing::TestWithParam<Failing> {};

// Each failing case must start with its own message and go on to give a position, so the prefix
// alone is compared.
TEST_P(JsonRecordFailures, FailWithTheirMessage) {
    auto r = read<Sample>(GetParam().text);
    ASSERT_FALSE(r) << GetParam().name;
    EXPECT_THAT(r.error().message, StartsWith(GetParam().message)) << GetParam().name;
    EXPECT_THAT(r.error().message, HasSubstr(" at line ")) << GetParam().name;
}

// Repeating a declared key fails even when both values are null, unlike free values and maps where
// the last duplicate wins. Unknown values are still fully validated, and a short array must list
// all 10 `Sample` fields because none of the trailing ones is defaulted.
INSTANTIATE_TEST_SUITE_P(
    Table, JsonRecordFailures,
    ::testing::Values(
        Failing{"missing required", R"({"note":"x"})", "missing field `id`"},
        Failing{"duplicate listed key", R"({"id":1,"note":null,"note":null})", "duplicate field `note`"},
        Failing{"duplicate in nested record",
                R"({"id":1,"inner":{"openID":"a","logged":true,"logged":true}})", "duplicate field `logged`"},
        Failing{"nested missing", R"({"id":1,"inner":{}})", "missing field `openID`"},
        Failing{"fraction for integer", R"({"id":1.0})", "invalid type: floating point `1.0`, expected i64"},
        Failing{"exponent for integer", R"({"id":1e3})", "invalid type: floating point `1e3`, expected i64"},
        Failing{"string for integer", R"({"id":"3"})", "invalid type: string \"3\", expected i64"},
        Failing{"u8 above range", R"({"id":1,"kind":256})", "integer `256` out of range, expected u8"},
        Failing{"u8 negative", R"({"id":1,"kind":-1})", "integer `-1` out of range, expected u8"},
        Failing{"i32 above range", R"({"id":1,"interval":2147483648})", "integer `2147483648` out of range"},
        Failing{"beyond 64 bits", R"({"id":99999999999999999999})",
                "integer `99999999999999999999` out of range"},
        Failing{"null for defaulted", R"({"id":1,"interval":null})", "invalid type: null, expected i32"},
        Failing{"number for bool", R"({"id":1,"watch":1})", "invalid type: integer `1`, expected a boolean"},
        Failing{"status as number", R"({"id":1,"phase":3})",
                "invalid type: integer `3`, expected enum Phase"},
        Failing{"not a record", R"("x")", "invalid type: string \"x\", expected struct Sample"},
        Failing{"null record", "null", "invalid type: null, expected struct Sample"},
        Failing{"record in list of wrong type", R"({"id":1,"tags":{}})",
                "invalid type: map, expected a sequence"},
        Failing{"trailing comma", R"({"id":1,})", "trailing comma"},
        Failing{"comment", R"({"id":1 /* c */})", "expected `,` or `}`"},
        Failing{"invalid unknown value", R"({"id":1,"junk":[1,]})", "trailing comma"},
        Failing{"leading zero", R"({"id":01})", "invalid number"},
        Failing{"lone surrogate", R"({"id":1,"note":"\ud800"})", "lone leading surrogate"},
        Failing{"control character", "{\"id\":1,\"note\":\"a\tb\"}", "control character"},
        Failing{"invalid utf-8", "{\"id\":1,\"note\":\"\xC3\"}", "invalid UTF-8"},
        Failing{"end of input", R"({"id":1)", "unexpected end of input"},
        Failing{"array too short", R"([1,"n"])", "invalid length 2, expected struct Sample with 10 elements"},
        Failing{"trailing text", R"({"id":1} x)", "trailing characters"}),
    [](const auto& info) {
        // gtest parameter names may contain only letters, digits and underscores, so for example
        // "u8 above range" becomes "u8_above_range".
        std::string n = info.param.name;
        for (char& c : n)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        return n;
    });

TEST(JsonRecord, MessagesGiveLineAndColumn) {
    auto r = read<Sample>("{\n  \"id\": 1,\n  \"id\": 2\n}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "duplicate field `id` at line 3 column 7");
    auto typed = read<Sample>("{\"id\":1,\n\"inner\":{\"openID\":7}}");
    ASSERT_FALSE(typed);
    EXPECT_EQ(typed.error().message,
              "invalid type: integer `7`, expected a string for field `openID` at line 2 column 19");
    auto element = read<Sample>(R"({"id":1,"tags":[1,-2]})");
    ASSERT_FALSE(element);
    EXPECT_EQ(element.error().message,
              "integer `-2` out of range, expected u64 for field `tags` at line 1 column 20");
    auto top = read<std::vector<std::int32_t>>("[true]");
    ASSERT_FALSE(top);
    EXPECT_EQ(top.error().message, "invalid type: boolean `true`, expected i32 at line 1 column 5");
}

// Checks each width at both bounds and at one step past each, including -1 and 2^64 for u64.
TEST(JsonRecord, IntegerWidthsAcceptTheirBoundsAndRejectOneBeyond) {
    struct Case {
        const char* key;
        const char* lowest;
        const char* highest;
        const char* below;
        const char* above;
    };
    const Case cases[] = {
        {"i8", "-128", "127", "-129", "128"},
        {"u8", "0", "255", "-1", "256"},
        {"i16", "-32768", "32767", "-32769", "32768"},
        {"u16", "0", "65535", "-1", "65536"},
        {"i32", "-2147483648", "2147483647", "-2147483649", "2147483648"},
        {"u32", "0", "4294967295", "-1", "4294967296"},
        {"i64", "-9223372036854775808", "9223372036854775807", "-9223372036854775809", "9223372036854775808"},
        {"u64", "0", "18446744073709551615", "-1", "18446744073709551616"},
    };
    for (const auto& c : cases) {
        for (const char* ok : {c.lowest, c.highest}) {
            auto text = std::string("{\"") + c.key + "\":" + ok + "}";
            auto r = read<Widths>(text);
            ASSERT_TRUE(r) << text << ": " << r.error().message;
            // The written text must hold the same key and digits, so each bound survives `write`
            // unchanged.
            EXPECT_EQ(write(*r).find(std::string("\"") + c.key + "\":" + ok) != std::string::npos, true)
                << text;
        }
        for (const char* bad : {c.below, c.above}) {
            auto text = std::string("{\"") + c.key + "\":" + bad + "}";
            EXPECT_FALSE(read<Widths>(text)) << text;
        }
    }
    // -1.5e2 traces to -150.0. The exponent form that is rejected for integers is accepted for the
    // double.
    auto f = read<Widths>(R"({"f64":-1.5e2})");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->f64, -150.0);
    EXPECT_TRUE(read<Widths>(R"({"f64":3})"));  // an integer is a valid double
}

// Explicit nulls leave the optionals disengaged.
TEST(JsonRecord, OptionalAndDefaultedNulls) {
    auto r = read<Sample>(R"({"id":1,"note":null,"kind":null,"inner":null,"phase":null,"extra":null})");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_FALSE(r->note);
    EXPECT_EQ(r->kind, 1);  // or_null: null takes the default
    EXPECT_FALSE(r->inner);
    EXPECT_FALSE(r->phase);
}

TEST(JsonRecord, StatusNamesReadExactlyElseFallback) {
    // A wrong-case or unknown name gives `Unknown`, not an error. A one-key object whose value is
    // null reads as that name, and null leaves the optional field empty.
    const std::pair<const char*, std::optional<Phase>> cases[] = {
        {R"("PENDING")", Phase::Pending}, {R"("pending")", Phase::Unknown},  {R"("")", Phase::Unknown},
        {R"("OTHER")", Phase::Unknown},   {R"({"DONE":null})", Phase::Done}, {"null", std::nullopt},
    };
    for (const auto& [value, expected] : cases) {
        auto r = read<Sample>(std::string(R"({"id":1,"phase":)") + value + "}");
        ASSERT_TRUE(r) << value << ": " << r.error().message;
        EXPECT_EQ(r->phase, expected) << value;
    }
    // Rejected: non-string, non-object values, a one-key object whose value is not null, and an
    // object with more than one key.
    for (const char* bad : {"true", "[]", R"({"DONE":1})", R"({"DONE":null,"X":null})"}) {
        EXPECT_FALSE(read<Sample>(std::string(R"({"id":1,"phase":)") + bad + "}")) << bad;
    }
}

TEST(JsonRecord, ArrayFormInDeclarationOrder) {
    auto r = read<Inner>(R"(["abc", true])");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->open_id, "abc");
    EXPECT_TRUE(r->logged);
    auto one = read<Inner>(R"(["abc"])");
    ASSERT_FALSE(one);
    EXPECT_THAT(one.error().message, StartsWith("invalid length 1, expected struct Inner with 2 elements"));
    auto three = read<Inner>(R"(["abc", true, 1])");
    ASSERT_FALSE(three);
    // An extra element reports "trailing characters" rather than a length error.
    EXPECT_THAT(three.error().message, StartsWith("trailing characters"));
    // Trailing defaulted fields may be left out of the array; required and optional ones may not.
    auto widths = read<Widths>(R"([-1, 2])");
    ASSERT_TRUE(widths) << widths.error().message;
    EXPECT_EQ(widths->i8, -1);
    EXPECT_EQ(widths->u8, 2);
    EXPECT_EQ(widths->u64, 0u);
    auto body = read<Body>(R"(["n", 3, null])");
    ASSERT_TRUE(body) << body.error().message;
    EXPECT_EQ(body->size, 3);
    auto short_body = read<Body>(R"(["n", 3])");
    ASSERT_FALSE(short_body);
    EXPECT_THAT(short_body.error().message,
                StartsWith("invalid length 2, expected struct Body with 3 elements"));
}

// In the default mode, absent optionals are written as null except `when_present` `hint`. "weird"
// reads as the fallback and is written as "UNKNOWN", and `extra` keys come out sorted by bytes:
// "A" (0x41), then "a", then "b".
TEST(JsonRecord, WritesDeclarationOrderWithNullsForResults) {
    auto r = read<Sample>(R"({"phase":"weird","tags":[3,1],"id":5,"extra":{"b":1,"a":[true,null],"A":2.5}})");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(write(*r),
              R"({"id":5,"note":null,"interval":45,"kind":1,"watch":false,"tags":[3,1],"inner":null,)"
              R"("phase":"UNKNOWN","extra":{"A":2.5,"a":[true,null],"b":1}})");
}

// Body mode leaves out the absent `note`, `phase` and `extra`. `interval` is 30 because nothing
// was read, so only the initializer applies.
TEST(JsonRecord, BodyModeLeavesAbsentValuesOut) {
    Sample s;
    s.id = 2;
    s.inner = Inner{"x", true};
    s.hint = "h";
    EXPECT_EQ(
        write(s, {.mode = WriteMode::Body}),
        R"({"id":2,"interval":30,"kind":1,"watch":false,"tags":[],"inner":{"openID":"x","logged":true},)"
        R"("hint":"h"})");
}

// Each expected text must match in both modes and read back to the same text.
TEST(JsonRecord, FieldsWrittenOnlyWhenNotEmpty) {
    const std::pair<Sparse, const char*> cases[] = {
        {Sparse{}, R"({"count":0})"},
        {Sparse{.name = "n", .list = {1}, .maybe = std::vector<int>{}}, R"({"name":"n","list":[1],"count":0})"},
        {Sparse{.maybe = std::vector<int>{2}, .count = 3}, R"({"maybe":[2],"count":3})"},
    };
    for (const auto& [value, want] : cases) {
        EXPECT_EQ(write(value), want);
        EXPECT_EQ(write(value, {.mode = WriteMode::Body}), want);
        auto back = read<Sparse>(want);
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(write(*back), want);
    }
}

TEST(JsonRecord, WriterEscapes) {
    const std::string s = std::string("q\"b\\\n\x01<&>\xE2\x80\xA8") + "\xFF";
    EXPECT_EQ(write(s), "\"q\\\"b\\\\\\n\\u0001<&>\xE2\x80\xA8\xEF\xBF\xBD\"");
    EXPECT_EQ(write(s, {.escape_html = true}),
              "\"q\\\"b\\\\\\n\\u0001\\u003c\\u0026\\u003e\\u2028\xEF\xBF\xBD\"");
    EXPECT_EQ(write(nlohmann::json(1.0)), "1.0");
    EXPECT_EQ(write(nlohmann::json(0.1)), "0.1");
}

// Uses the extreme i64, i32, u8 and u64 values and surrogate-pair escapes. A second write must
// match the first.
TEST(JsonRecord, RoundTripsThroughTheWriter) {
    const std::string text =
        R"({"id":-9223372036854775808,"note":"\u4e2d\ud83d\ude00","interval":-2147483648,"kind":255,)"
        R"("watch":true,"tags":[18446744073709551615],"inner":{"openID":"\"","logged":false},"phase":"PENDING",)"
        R"("extra":[{"z":null,"k":"v"}],"hint":"x"})";
    auto r = read<Sample>(text);
    ASSERT_TRUE(r) << r.error().message;
    auto again = read<Sample>(write(*r));
    ASSERT_TRUE(again);
    EXPECT_EQ(write(*again), write(*r));
    EXPECT_EQ(r->note, "\xE4\xB8\xAD\xF0\x9F\x98\x80");
}

// "b" keeps its last value. Keys sort by raw bytes, so "Z" comes before "a", and "é" (C3 A9) comes
// last. A second top-level value and empty input are both rejected.
TEST(JsonFreeValue, LastDuplicateWinsAndKeysSortByBytes) {
    auto v = qv::json::read_value(R"({"b":1,"a":2,"b":{"y":1,"x":[1.5,-2,3]},"\u00e9":0,"Z":0})");
    ASSERT_TRUE(v) << v.error().message;
    EXPECT_EQ(write(*v), "{\"Z\":0,\"a\":2,\"b\":{\"x\":[1.5,-2,3],\"y\":1},\"\xC3\xA9\":0}");
    EXPECT_FALSE(qv::json::read_value(R"({"a":1} {})"));
    EXPECT_FALSE(qv::json::read_value(""));
}

// 127 nested arrays pass but 128 fail, so the outermost array counts as one level.
TEST(JsonFreeValue, NestingLimitCountsTheOuterValue) {
    auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    EXPECT_TRUE(qv::json::read_value(nested(127)));
    auto deep = qv::json::read_value(nested(128));
    ASSERT_FALSE(deep);
    EXPECT_THAT(deep.error().message, StartsWith("recursion limit exceeded"));
    // A value nobody reads is skipped whatever its depth, but it must be valid.
    EXPECT_TRUE(read<Inner>(R"({"openID":"a","logged":true,"deep":)" + nested(100000) + "}"));
    // The extra closing bracket makes the skipped value invalid, which fails the read even though
    // no field uses it.
    EXPECT_FALSE(read<Inner>(R"({"openID":"a","logged":true,"deep":)" + nested(1000) + "]}"));
}

// For a free-key map the last duplicate replaces the first, unlike declared record fields.
TEST(JsonMap, FreeKeysLastDuplicateWins) {
    auto m = read<std::map<std::string, Inner>>(
        R"({"x":{"openID":"1","logged":true},"x":{"openID":"2","logged":false}})");
    ASSERT_TRUE(m) << m.error().message;
    ASSERT_EQ(m->size(), 1u);
    EXPECT_EQ(m->at("x").open_id, "2");
}

// Members keep document order and duplicates. `text` is the raw slice with inner spacing kept,
// while keys are unescaped. A non-object or a bad value fails the whole split.
TEST(JsonMembers, SplitsTopLevelObject) {
    auto m = qv::json::read_members(R"( {"a": [1, {"b":2}] , "c\n":"s", "a": null} )");
    ASSERT_TRUE(m) << m.error().message;
    ASSERT_EQ(m->size(), 3u);
    EXPECT_EQ((*m)[0].key, "a");
    EXPECT_EQ((*m)[0].text, R"([1, {"b":2}])");
    EXPECT_EQ((*m)[1].key, "c\n");
    EXPECT_EQ((*m)[2].text, "null");
    EXPECT_FALSE(qv::json::read_members("[]"));
    EXPECT_FALSE(qv::json::read_members(R"({"a":tru})"));
}

TEST(JsonLenient, CaseInsensitiveLastWinsAndDefaults) {
    // The lenient policy matches keys case-insensitively, lets the last duplicate win, ignores
    // unknown keys and treats null for a required field as its default, as the `missing` case
    // shows with an empty `name`.
    const qv::json::ReadOptions lenient{.policy = Policy::Lenient};
    auto r = read<Body>(R"({"NAME":"first","size":1,"Size":2,"other":[1],"flag":null})", lenient);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->name, "first");
    EXPECT_EQ(r->size, 2);
    EXPECT_FALSE(r->flag);
    // Keys differing only in case bind the same field; the last wins.
    auto exact = read<Body>(R"({"name":"exact","Name":"folded"})", lenient);
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->name, "folded");  // both bind the same field; the last wins
    auto missing = read<Body>(R"({"name":null})", lenient);
    ASSERT_TRUE(missing) << missing.error().message;
    EXPECT_EQ(missing->name, "");
    // Lenient reading still rejects a wrong type and an array that is too short, but it replaces
    // invalid UTF-8 with U+FFFD instead of failing.
    EXPECT_FALSE(read<Body>(R"({"size":"2"})", lenient));
    EXPECT_FALSE(read<Body>(R"(["n"])", lenient));
    auto bad_utf8 = read<Body>("{\"name\":\"a\xFF\"}", lenient);
    ASSERT_TRUE(bad_utf8);
    EXPECT_EQ(bad_utf8->name, "a\xEF\xBF\xBD");
}

}  // namespace
