/*
 * Tests read_daemon_response, which parses the daemon's JSON envelope of code, msg and data into a
 * typed reply. It also tests into_result, which turns that reply into a payload, an empty value,
 * or the daemon's message. The Record<Item> specialisation tells the reader Item's name and
 * required fields. A parameterised table covers object and three-element array forms, success
 * codes, absent or null data, failure codes, and parse errors; each error message starts with the
 * expected detail and names a line. The last tests check the nesting limit, free JSON and string
 * payloads, and record errors.
 */
#include "json/daemon_response.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ::testing::StartsWith;

// The payload record used by the table and by the record-error test.
struct Item {
    std::int64_t id = 0;
    std::string name;
};

}  // namespace

// Lists Item's two required fields in order. The name appears in errors such as "expected struct
// Item with 2 elements".
template <>
struct qv::json::Record<Item> {
    static constexpr std::string_view name = "Item";
    static inline const auto fields = std::tuple{
        required("id", &Item::id),
        required("name", &Item::name),
    };
};

namespace {

using Items = std::vector<Item>;

// Builds levels of nested empty arrays: nested(3) is "[[[]]]".
std::string nested(int levels) {
    return std::string(levels, '[') + std::string(levels, ']');
}

// One table row: the name becomes the test name, body is the raw reply, and kind is the expected
// outcome.
struct Outcome {
    const char* name;
    std::string body;
    enum { Payload, Empty, Message, ParseError } kind;
    std::string detail;  // the message text, or the start of the parse error
};

// Payload: a list of records.
class ReplyOfItems : public ::testing::TestWithParam<Outcome> {};

TEST_P(ReplyOfItems, Outcome) {
    const Outcome& c = GetParam();
    // Parsing comes first, so type, duplicate and syntax errors surface here, before the code is
    // looked at.
    auto reply = qv::read_daemon_response<Items>(c.body);
    if (c.kind == Outcome::ParseError) {
        ASSERT_FALSE(reply) << c.name;
        EXPECT_THAT(reply.error().message, StartsWith(c.detail)) << c.name;
        EXPECT_THAT(reply.error().message, ::testing::HasSubstr(" at line ")) << c.name;
        return;
    }
    // gtest only evaluates the streamed message when the assertion fails, so error() is called
    // only when there is no reply.
    ASSERT_TRUE(reply) << c.name << ": " << reply.error().message;
    // The result's value is an optional payload, empty when data is absent or null. Its error is
    // the DaemonMessage built from msg.
    auto result = qv::into_result(std::move(*reply));
    switch (c.kind) {
        case Outcome::Payload:
            ASSERT_TRUE(result) << c.name;
            ASSERT_TRUE(result->has_value()) << c.name;
            ASSERT_EQ((*result)->size(), 1u) << c.name;
            // The first dereference takes the result's value, the second the optional, giving the
            // item list.
            EXPECT_EQ((**result)[0].name, c.detail) << c.name;
            break;
        case Outcome::Empty:
            ASSERT_TRUE(result) << c.name;
            EXPECT_FALSE(result->has_value()) << c.name;
            break;
        case Outcome::Message:
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error(), qv::DaemonMessage{c.detail}) << c.name;
            break;
        default:
            break;
    }
}

// A one-item list whose name "p" is the detail that Payload rows expect.
const std::string item = R"([{"id":1,"name":"p"}])";

// Only codes 0 and 200 succeed; any other code gives its msg and drops the payload. Yet a wrongly
// typed data still fails parsing, and unknown keys are skipped, even 500 levels deep.
INSTANTIATE_TEST_SUITE_P(
    Envelope, ReplyOfItems,
    ::testing::Values(
        Outcome{"code 200 with payload", R"({"code":200,"msg":"ok","data":)" + item + "}", Outcome::Payload,
                "p"},
        Outcome{"code 0 with payload", R"({"code":0,"msg":"","data":)" + item + "}", Outcome::Payload, "p"},
        Outcome{"members in any order", R"({"data":)" + item + R"(,"msg":"ok","code":200})", Outcome::Payload,
                "p"},
        Outcome{"no data key", R"({"code":200,"msg":"ok"})", Outcome::Empty, ""},
        Outcome{"data null", R"({"code":200,"msg":"ok","data":null})", Outcome::Empty, ""},
        Outcome{"code 201", R"({"code":201,"msg":"created"})", Outcome::Message, "created"},
        Outcome{"code -1", R"({"code":-1,"msg":"失败了"})", Outcome::Message, "失败了"},
        Outcome{"empty msg", R"({"code":500,"msg":""})", Outcome::Message, ""},
        Outcome{"failure drops payload", R"({"code":400,"msg":"bad","data":)" + item + "}", Outcome::Message,
                "bad"},
        Outcome{"failure with wrong data", R"({"code":400,"msg":"bad","data":{"id":1}})", Outcome::ParseError,
                "invalid type: map, expected a sequence"},
        Outcome{"string where list", R"({"code":200,"msg":"ok","data":"x"})", Outcome::ParseError,
                "invalid type: string \"x\", expected a sequence"},
        Outcome{"msg null", R"({"code":200,"msg":null})", Outcome::ParseError,
                "invalid type: null, expected a string"},
        Outcome{"msg missing", R"({"code":200})", Outcome::ParseError, "missing field `msg`"},
        Outcome{"both missing", R"({"data":null})", Outcome::ParseError, "missing field `code`"},
        Outcome{"code as string", R"({"code":"200","msg":"ok"})", Outcome::ParseError,
                "invalid type: string \"200\", expected i32"},
        Outcome{"code with fraction", R"({"code":200.0,"msg":"ok"})", Outcome::ParseError,
                "invalid type: floating point `200.0`, expected i32"},
        Outcome{"code above i32", R"({"code":2147483648,"msg":"ok"})", Outcome::ParseError,
                "integer `2147483648` out of range"},
        Outcome{"code below i32", R"({"code":-2147483649,"msg":"ok"})", Outcome::ParseError,
                "integer `-2147483649` out of range"},
        Outcome{"code null", R"({"code":null,"msg":"ok"})", Outcome::ParseError,
                "invalid type: null, expected i32"},
        Outcome{"repeated data", R"({"code":200,"msg":"ok","data":null,"data":null})", Outcome::ParseError,
                "duplicate field `data`"},
        Outcome{"repeated code fails before its value", R"({"code":200,"msg":"ok","code":[})",
                Outcome::ParseError, "duplicate field `code`"},
        Outcome{"keys differing in case", R"({"Code":200,"MSG":"ok","code":200})", Outcome::ParseError,
                "missing field `msg`"},
        Outcome{"other keys ignored",
                R"({"x":1.5e9,"code":0,"y":{"a":[null,true]},"msg":"m","z":[],"data":)" + item + "}",
                Outcome::Payload, "p"},
        Outcome{"array form", R"([200,"ok",)" + item + "]", Outcome::Payload, "p"},
        Outcome{"array form with null payload", R"([0,"ok",null])", Outcome::Empty, ""},
        Outcome{"array form failure", R"([7,"no",null])", Outcome::Message, "no"},
        Outcome{"array of two", R"([200,"ok"])", Outcome::ParseError,
                "invalid length 2, expected struct DaemonResponse with 3 elements"},
        Outcome{"array of none", "[]", Outcome::ParseError,
                "invalid length 0, expected struct DaemonResponse with 3 elements"},
        Outcome{"array of four", R"([200,"ok",null,1])", Outcome::ParseError, "trailing characters"},
        Outcome{"empty body", "", Outcome::ParseError, "unexpected end of input"},
        Outcome{"blank body", " \r\n\t", Outcome::ParseError, "unexpected end of input"},
        Outcome{"html page", "<html><body>502 Bad Gateway</body></html>", Outcome::ParseError,
                "expected a value"},
        Outcome{"null alone", "null", Outcome::ParseError,
                "invalid type: null, expected struct DaemonResponse"},
        Outcome{"number alone", "200", Outcome::ParseError,
                "invalid type: integer `200`, expected struct DaemonResponse"},
        Outcome{"white space after", "{\"code\":200,\"msg\":\"ok\"} \n", Outcome::Empty, ""},
        Outcome{"text after", R"({"code":200,"msg":"ok"}x)", Outcome::ParseError, "trailing characters"},
        Outcome{"not json", R"({code:200})", Outcome::ParseError, "expected a key in double quotes"},
        Outcome{"payload nesting at limit", R"({"code":200,"msg":"ok","x":)" + nested(500) + "}",
                Outcome::Empty, ""}),
    [](const auto& info) {
        // Test names may hold only letters, digits and underscores, so "code -1" becomes
        // "code__1".
        std::string n = info.param.name;
        for (char& ch : n)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

TEST(Envelope, NestingCountsTheEnvelopeAsTheFirstLevel) {
    // Envelope (1) + 126 arrays = 127 levels: accepted; one more is the recursion-limit error.
    auto ok = qv::read_daemon_response<nlohmann::json>(R"({"code":200,"msg":"","data":)" + nested(126) + "}");
    ASSERT_TRUE(ok) << ok.error().message;
    // 127 arrays plus the envelope make 128 levels, one past the limit.
    auto deep =
        qv::read_daemon_response<nlohmann::json>(R"({"code":200,"msg":"","data":)" + nested(127) + "}");
    ASSERT_FALSE(deep);
    EXPECT_THAT(deep.error().message, StartsWith("recursion limit exceeded"));
}

TEST(Envelope, FreeAndTextPayloads) {
    // A free JSON payload keeps the last of the repeated "b" keys, and it is written back with
    // keys in sorted order.
    auto any =
        qv::read_daemon_response<nlohmann::json>(R"({"code":0,"msg":"","data":{"b":[1],"a":"x","b":2}})");
    ASSERT_TRUE(any);
    auto value = qv::into_result(std::move(*any));
    ASSERT_TRUE(value && value->has_value());
    EXPECT_EQ(qv::json::write(**value), R"({"a":"x","b":2})");

    auto text = qv::read_daemon_response<std::string>(R"({"code":200,"msg":"ok","data":"https://x/\u0041"})");
    ASSERT_TRUE(text);
    auto url = qv::into_result(std::move(*text));
    ASSERT_TRUE(url && url->has_value());
    EXPECT_EQ(**url, "https://x/A");

    auto wrong = qv::read_daemon_response<std::string>(R"({"code":200,"msg":"ok","data":5})");
    ASSERT_FALSE(wrong);
    EXPECT_THAT(wrong.error().message, StartsWith("invalid type: integer `5`, expected a string"));
}

TEST(Envelope, RecordPayloadNamesTheRecord) {
    // A record given as an array must have one element per field: one element against two fields
    // fails.
    auto r = qv::read_daemon_response<Item>(R"({"code":200,"msg":"ok","data":[1]})");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message, StartsWith("invalid length 1, expected struct Item with 2 elements"));
    auto s = qv::read_daemon_response<Item>(R"({"code":200,"msg":"ok","data":true})");
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().message, StartsWith("invalid type: boolean `true`, expected struct Item"));
}

}  // namespace
