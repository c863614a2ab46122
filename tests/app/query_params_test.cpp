/*
 * Tests for QueryParamsBuilder: each add_optional or add_multi call appends name/value pairs in
 * call order, and build joins them into query text with "&". An absent optional or an empty list
 * adds no pair. Values are percent-encoded only in the built text, while params() keeps them
 * exactly as given.
 */
#include "server/query_params.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

using qv::app::QueryParamsBuilder;

namespace {

// Wraps a string in an optional so that text values chain through add_optional just like the typed
// ones.
std::optional<std::string> text(std::string s) {
    return s;
}

// Absent values and an empty list leave both outputs empty: build returns "" with no leading "?"
// or stray "&".
TEST(QueryParams, AbsentValuesAddNothing) {
    QueryParamsBuilder b;
    b.add_optional("keyword", std::optional<std::string>())
        .add_optional("published", std::optional<bool>())
        .add_optional("current", std::optional<std::int64_t>())
        .add_multi("aid", std::vector<std::uint64_t>{});
    EXPECT_EQ(b.build(), "");
    EXPECT_TRUE(b.params().empty());
}

TEST(QueryParams, PairsKeepCallOrderAndDuplicates) {
    std::vector<std::uint64_t> ids{3, 1, 3};
    EXPECT_EQ(QueryParamsBuilder()
                  .add_optional("current", std::optional<std::int64_t>(1))
                  .add_optional("size", std::optional<std::int64_t>(10))
                  .build(),
              "current=1&size=10");
    // One pair per element in vector order, repeats kept: {3, 1, 3} gives three "aid" pairs in
    // that order.
    EXPECT_EQ(QueryParamsBuilder().add_multi("aid", ids).build(), "aid=3&aid=1&aid=3");
    // An empty list after other pairs leaves no trailing "&"; an absent value between pairs leaves
    // no empty "&&".
    EXPECT_EQ(QueryParamsBuilder()
                  .add_optional("a", text("1"))
                  .add_optional("skip", std::optional<bool>())
                  .add_optional("b", std::optional<bool>(true))
                  .add_multi("aid", std::vector<std::uint64_t>{})
                  .build(),
              "a=1&b=true");
    // A repeated name is not merged or overwritten; both pairs stay.
    EXPECT_EQ(QueryParamsBuilder().add_optional("x", text("1")).add_optional("x", text("2")).build(),
              "x=1&x=2");
}

TEST(QueryParams, ValueTextsByType) {
    struct Case {
        QueryParamsBuilder builder;
        std::string expected;
    };
    std::vector<Case> cases;
    cases.push_back({QueryParamsBuilder().add_optional("f", std::optional<bool>(false)), "f=false"});
    cases.push_back({QueryParamsBuilder().add_optional("t", std::optional<bool>(true)), "t=true"});
    // An 8-bit value is a number, never a character.
    cases.push_back({QueryParamsBuilder().add_optional("s", std::optional<std::uint8_t>(65)), "s=65"});
    cases.push_back({QueryParamsBuilder().add_optional("s", std::optional<std::uint8_t>(0)), "s=0"});
    cases.push_back({QueryParamsBuilder().add_optional("n", std::optional<std::int32_t>(-42)), "n=-42"});
    cases.push_back(
        {QueryParamsBuilder().add_optional("u", std::optional<std::uint32_t>(4294967295u)), "u=4294967295"});
    // The extremes of int64 and uint64 check that formatting neither overflows nor truncates.
    cases.push_back({QueryParamsBuilder().add_optional(
                         "min", std::optional<std::int64_t>(std::numeric_limits<std::int64_t>::min())),
                     "min=-9223372036854775808"});
    cases.push_back({QueryParamsBuilder().add_optional(
                         "max", std::optional<std::uint64_t>(std::numeric_limits<std::uint64_t>::max())),
                     "max=18446744073709551615"});
    // An empty string is present, not absent, so it still adds a pair with an empty value.
    cases.push_back({QueryParamsBuilder().add_optional("empty", text("")), "empty="});
    cases.push_back(
        {QueryParamsBuilder().add_multi("aid", std::vector<std::uint64_t>{0, 18446744073709551615u}),
         "aid=0&aid=18446744073709551615"});
    for (const auto& c : cases) EXPECT_EQ(c.builder.build(), c.expected);
}

// Values from the interface cannot add pairs, cut the query or change a byte on the way: all but
// the unreserved characters are percent-encoded, the unreserved ones stay as they are.
TEST(QueryParams, ValuesArePercentEncoded) {
    struct Case {
        std::string value;
        std::string encoded;
    };
    const std::vector<Case> cases = {
        {"abc-XYZ_0.9~", "abc-XYZ_0.9~"},
        {"a&b=c", "a%26b%3Dc"},
        {"x#frag", "x%23frag"},
        {"1+1 %20", "1%2B1%20%2520"},
        {"line\nbreak\ttab", "line%0Abreak%09tab"},
        {"中", "%E4%B8%AD"},
        {"a/b?c", "a%2Fb%3Fc"},
    };
    for (const auto& c : cases) {
        QueryParamsBuilder b;
        // The "next" pair after the value shows that an encoded "&", "#" or "=" neither starts a
        // new pair nor ends the query.
        b.add_optional("k", std::optional<std::string>(c.value)).add_optional("next", text("1"));
        // For "1+1 %20", "+" becomes %2B and the space %20. The "%" itself becomes %25, so an
        // already escaped "%20" turns into "%2520" and is not decoded.
        EXPECT_EQ(b.build(), "k=" + c.encoded + "&next=1") << c.value;
        // Stored as given; only the built text is encoded.
        EXPECT_EQ(b.params().front().second, c.value);
    }
}

}  // namespace
