/*
 * Tests wildcard_match, where * matches any run of characters, the empty run included, and ?
 * matches exactly one character. The pattern must cover the whole text. Case::Insensitive ignores
 * letter case, and the default is case-sensitive.
 */
#include "text/wildcard.hpp"

#include <gtest/gtest.h>

namespace {

using qv::text::Case;
using qv::text::wildcard_match;

TEST(Wildcard, MatchesWholeTextsWithStarsAndMarks) {
    struct Row {
        const char* pattern;
        const char* text;
        bool sensitive;
        bool insensitive;
    };
    const Row rows[] = {
        {"main", "main", true, true},
        {"main", "main-2", false, false},
        {"article-editor-*", "article-editor-9", true, true},
        {"article-editor-*", "article-editor-", true, true},
        {"*.PNG", "photo.png", false, true},
        {"a*b*c", "a-b-x-c", true, true},
        {"a*b*c", "a-c-b", false, false},
        {"?", "", false, false},
        {"**", "", true, true},
        {"", "x", false, false},
    };
    // Each row gives the expected result for both case modes; only the .PNG row differs between
    // them, and an empty pattern does not match x.
    for (const auto& r : rows) {
        EXPECT_EQ(wildcard_match(r.pattern, r.text), r.sensitive) << r.pattern << " ~ " << r.text;
        EXPECT_EQ(wildcard_match(r.pattern, r.text, Case::Insensitive), r.insensitive) << r.pattern << " ~ " << r.text;
    }
}

}  // namespace
