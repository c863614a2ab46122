/*
 * Tests parse_version and the ordering of its results. parse_version trims surrounding white
 * space, including multi-byte white space, and leading v and V letters. It then reads a strict
 * major.minor.patch with optional pre-release and build parts. to_string gives the canonical text
 * without the prefixes, and the comparison operators give one strict order that also places build
 * metadata.
 */
#include "util/semver.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using qv::parse_version;

TEST(ParseVersion, AcceptsStrictVersionsAfterTrimAndPrefixes) {
    const std::pair<const char*, const char*> ok[] = {
        {"2.4.0", "2.4.0"},
        {"v2.3.7", "2.3.7"},
        {"vV2.4.0", "2.4.0"},
        {" \t v2.3.7 \n", "2.3.7"},
        {"\xE3\x80\x80"
         "1.0.0\xC2\xA0",
         "1.0.0"},
        {"2.3.7-beta.1", "2.3.7-beta.1"},
        {"2.3.7+build5", "2.3.7+build5"},
        {"1.0.0-rc.1+exp.sha.5114f85", "1.0.0-rc.1+exp.sha.5114f85"},
        {"1.0.0-0A.is.legal", "1.0.0-0A.is.legal"},
        {"1.0.0+001", "1.0.0+001"},
        {"0.0.0", "0.0.0"},
        {"18446744073709551615.0.0", "18446744073709551615.0.0"},
    };
    // Each accepted input must also print back as its canonical form, so trimming and prefix
    // removal never leak into the stored parts.
    for (const auto& [text, canonical] : ok) {
        const auto v = parse_version(text);
        ASSERT_TRUE(v) << text;
        EXPECT_EQ(qv::to_string(*v), canonical) << text;
    }
    // Rejected inputs: missing or extra parts, leading zeros in numeric parts or numeric
    // pre-release identifiers, an empty pre-release, build or identifier, an underscore, inner or
    // trailing text, a prefix other than v, and a major part one above 18446744073709551615.
    for (const char* bad : {"", "v", "2.4", "2.4.0.1", "2.4.0 beta", "latest", "01.2.3", "1.02.3", "1.2.03",
                            "1.2.3-01", "1.2.3-", "1.2.3+", "1.2.3-a..b", "1.2.3+a_b", "-1.2.3", "1.2.3v",
                            "18446744073709551616.0.0", "1 .2.3", "x1.2.3"}) {
        EXPECT_FALSE(parse_version(bad)) << bad;
    }
}

// The third chain requires 2.3.7 below 2.3.7+1 and +1 below +01 below +2 below +a, so build
// metadata takes part in ordering here and a < b stays strict between any two different texts.
TEST(CompareVersions, OneOrderForEveryRule) {
    // Each list ascends strictly.
    const std::vector<std::vector<const char*>> chains = {
        {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11",
         "1.0.0-rc.1", "1.0.0"},
        {"1.9.0", "1.10.0", "1.11.0", "2.0.0", "2.1.0", "2.1.1"},
        {"2.3.7", "2.3.7+1", "2.3.7+01", "2.3.7+2", "2.3.7+a", "2.3.7+a.1", "2.3.7+b"},
        {"2.3.7-beta.1", "2.3.7-beta.1+z", "2.3.7"},
        {"1.0.0-2", "1.0.0-10", "1.0.0-a"},
    };
    for (const auto& chain : chains) {
        for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
            const auto a = parse_version(chain[i]), b = parse_version(chain[i + 1]);
            ASSERT_TRUE(a && b) << chain[i] << " " << chain[i + 1];
            // Both operators are checked on each pair, so > cannot drift from <.
            EXPECT_TRUE(*a < *b) << chain[i] << " < " << chain[i + 1];
            EXPECT_TRUE(*b > *a) << chain[i + 1] << " > " << chain[i];
        }
    }
    // A prefix and surrounding spaces parse to the same value, so the two compare equal.
    EXPECT_TRUE(*parse_version("v2.3.7") == *parse_version(" 2.3.7 "));
    // Build metadata never lowers: an override tagged with a build still meets its baseline.
    EXPECT_TRUE(*parse_version("2.3.7+build5") >= *parse_version("v2.3.7"));
    EXPECT_TRUE(*parse_version("2.3.7-beta.1") < *parse_version("v2.3.7"));
    EXPECT_TRUE(*parse_version("2.3.7-beta.1") > *parse_version("v2.3.0"));
}

}  // namespace
