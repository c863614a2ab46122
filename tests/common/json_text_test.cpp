/*
 * Tests that Text writes a JSON value as text in that value kind's own key order: sorted for json,
 * insertion order for ordered_json. It also tests that Text compares by parsed value against a
 * json, and by exact text against another Text.
 */
#include "json/text.hpp"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using qv::json::Text;

TEST(JsonText, WritesEachKindOfValueWithItsOwnKeyOrder) {
    // The object nested inside the array keeps insertion order at every depth, not only for the
    // top-level keys.
    ordered_json nested = ordered_json::array({ordered_json{{"z", 1}, {"a", {{"y", true}, {"b", nullptr}}}}});
    const struct {
        Text text;
        const char* written;
    } cases[] = {
        {json{{"z", 1}, {"a", 2}}, R"({"a":2,"z":1})"},
        {ordered_json{{"z", 1}, {"a", 2}}, R"({"z":1,"a":2})"},
        {nested, R"([{"z":1,"a":{"y":true,"b":null}}])"},
        {Text::from_written(R"({"k":[1,2.5]})"), R"({"k":[1,2.5]})"},
        {Text{}, "null"},
        {nullptr, "null"},
        {std::string("x\xff"), "\"x\xEF\xBF\xBD\""},
        {-3, "-3"},
    };
    // Text{} and nullptr both write null, and an invalid byte inside a string value is written as
    // U+FFFD instead of failing.
    for (const auto& c : cases) EXPECT_EQ(c.text.str(), c.written);
}

TEST(JsonText, ComparesAsTextOrAsValue) {
    const Text ordered = ordered_json{{"z", 1}, {"a", 2}};
    EXPECT_EQ(ordered, (json{{"a", 2}, {"z", 1}})) << "the value, whatever the order";
    EXPECT_NE(ordered, Text(json{{"a", 2}, {"z", 1}})) << "the text, order included";
    // parse_ordered keeps the written order, so the first key read back is z rather than the
    // sorted a.
    EXPECT_EQ(ordered.parse_ordered().begin().key(), "z");
}

}  // namespace
