/*
 * Checks that PageParams reads either a JSON object or an array of at most two values and refuses
 * anything else, and that writing emits both keys in current-then-size order.
 */
#include "models/page_params.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "json/codec.hpp"

namespace {

using qv::app::PageParams;

TEST(PageParams, ReadsAnObjectOrAnArrayOfAtMostTwoValues) {
    const struct {
        const char* text;
        std::optional<PageParams> read;  // nullopt: refused
    } cases[] = {
        {R"({})", PageParams{}},
        {R"({"current":2,"size":20})", PageParams{2, 20}},
        {R"({"size":20,"current":null,"extra":"x"})", PageParams{std::nullopt, 20}},
        {R"({"current":18446744073709551615})", PageParams{18446744073709551615u, std::nullopt}},
        {R"([])", PageParams{}},
        {R"([3])", PageParams{3, std::nullopt}},
        {R"([3,50])", PageParams{3, 50}},
        {R"([null,50])", PageParams{std::nullopt, 50}},
        {R"([1,2,3])", std::nullopt},
        {R"({"current":-1})", std::nullopt},
        {R"({"size":2.5})", std::nullopt},
        {R"({"size":"20"})", std::nullopt},
        {R"({"current":1,"current":2})", std::nullopt},
        {R"(null)", std::nullopt},
        {R"(5)", std::nullopt},
    };
    // Each row is parsed. A nullopt row must fail, and any other row must succeed and compare
    // equal; for example [null,50] gives no current and a size of 50.
    for (const auto& c : cases) {
        auto r = qv::json::read<PageParams>(c.text);
        if (!c.read) {
            EXPECT_FALSE(r) << c.text;
            continue;
        }
        // ASSERT ends the loop here, so *r is never read from a failed result, and the message
        // shows why a row meant to pass was refused.
        ASSERT_TRUE(r) << c.text << ": " << r.error().message;
        EXPECT_EQ(*r, *c.read) << c.text;
    }
}

TEST(PageParams, WritesBothKeysInOrder) {
    // An absent size is still written, as null, after current.
    EXPECT_EQ(qv::json::write(PageParams{4, std::nullopt}), R"({"current":4,"size":null})");
}

}  // namespace
