/*
 * Checks split, which cuts a document body into chunks of at most chunk_size code points numbered
 * from zero across the whole body. Inside a section, each window after the first starts
 * chunk_overlap code points before the previous cut. Cuts fall on sentence-ending punctuation or a
 * line feed at or after six tenths of the window, else at the window's end. Lines that start a
 * heading open a new section that is never merged with its neighbours. Pieces are trimmed of
 * Unicode white space, and blank bodies give no chunks.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "document/splitter.hpp"

namespace {

using qv::kb::document::Chunk;
using qv::kb::document::split;
using qv::kb::document::SplitConfig;

// Keeps only each chunk's text so a whole split can be compared with one vector equality.
std::vector<std::string> contents(const std::vector<Chunk>& chunks) {
    std::vector<std::string> out;
    for (const Chunk& c : chunks) out.push_back(c.content);
    return out;
}

std::string repeat(const std::string& unit, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += unit;
    return out;
}

struct SplitCase {
    const char* name;
    std::string body;
    SplitConfig config;
    std::vector<std::string> want;
};

void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class DocumentSplit : public testing::TestWithParam<SplitCase> {};

// Every chunk's index must equal its position, so numbering has no gaps.
TEST_P(DocumentSplit, CutsIntoTheExpectedPieces) {
    const SplitCase& c = GetParam();
    const std::vector<Chunk> chunks = split(c.body, c.config);
    EXPECT_EQ(contents(chunks), c.want);
    for (std::size_t i = 0; i < chunks.size(); ++i) EXPECT_EQ(chunks[i].index, static_cast<int>(i));
}

// With size 10 and overlap 3 on 25 letters, windows start at 0, 7, 14 and 21, giving a–j, h–q, o–x
// and the 4-letter tail. The sentence case cuts after "three." at 14 code points, then restarts 4
// back. Colon, full-width comma and ideographic comma are no boundaries. Headings may be indented
// by spaces or followed by a tab, but not indented by U+3000; "#hashtag" and a lone "###" are no
// headings.
INSTANTIATE_TEST_SUITE_P(
    Cases, DocumentSplit,
    testing::Values(
        SplitCase{"HardCutsWithOverlap", "abcdefghijklmnopqrstuvwxy", {10, 3},
                  {"abcdefghij", "hijklmnopq", "opqrstuvwx", "vwxy"}},
        SplitCase{"SentenceEndsAndHardCut", "One two three. Four five six seven! Eight nine", {20, 4},
                  {"One two three.", "ree. Four five six s", "ix seven! Eight nine"}},
        SplitCase{"ExactlyOneWindow", "abcdefghij", {10, 3}, {"abcdefghij"}},
        SplitCase{"EmptyBody", "", {10, 3}, {}},
        SplitCase{"BlankBody", " \n\t\u3000\n ", {10, 3}, {}},
        SplitCase{"LineFeedIsABoundary", "abcdefg\nhijklmnop", {10, 0}, {"abcdefg", "hijklmnop"}},
        SplitCase{"BoundaryBeforeSixTenthsIgnored", "ab.defghijklmno", {10, 0}, {"ab.defghij", "klmno"}},
        SplitCase{"CommasAndColonsAreNoBoundaries", "abcdef:\uff0c\u3001hijkl", {10, 0},
                  {"abcdef:\uff0c\u3001h", "ijkl"}},
        SplitCase{"HeadingsOpenSections", "# A\n# B\ntext", {800, 100}, {"# A", "# B\ntext"}},
        SplitCase{"NotHeadingLines", "#hashtag line\n###\ntext", {800, 100}, {"#hashtag line\n###\ntext"}},
        SplitCase{"IndentedAndTabHeadings", "pre\n  ## indented\nx\n#\tTabbed", {800, 100},
                  {"pre", "## indented\nx", "#\tTabbed"}},
        SplitCase{"ShortSectionsNeverMerged", "intro\n# H1\n\n# H2\nbody", {800, 100},
                  {"intro", "# H1", "# H2\nbody"}},
        SplitCase{"IdeographicSpaceIsNoHeadingIndent", "intro\n\u3000# x", {800, 100}, {"intro\n\u3000# x"}},
        SplitCase{"IdeographicSpacesTrimmed", "\u3000\u3000正文\u3000", {800, 100}, {"正文"}},
        SplitCase{"ChineseFullStopAndExclamation",
                  "甲乙丙丁戊己庚。辛壬癸子丑寅卯！辰巳午未申酉戌亥", {10, 2},
                  {"甲乙丙丁戊己庚。", "庚。辛壬癸子丑寅卯！", "卯！辰巳午未申酉戌亥"}},
        SplitCase{"ChineseSemicolonAndQuestion", "甲乙丙丁戊己庚；辛壬癸子丑寅卯？辰巳午", {10, 0},
                  {"甲乙丙丁戊己庚；", "辛壬癸子丑寅卯？", "辰巳午"}},
        SplitCase{"FullWidthCommaIsNoBoundary", "甲乙丙丁戊己，庚辛壬癸", {10, 0},
                  {"甲乙丙丁戊己，庚辛壬", "癸"}},
        SplitCase{"PieceTrimmedAfterCut", "abcdefgh.\u3000\u3000ijklmn", {10, 0}, {"abcdefgh.", "ijklmn"}}),
    [](const auto& info) { return std::string(info.param.name); });

// want_lengths are the chunks' token counts, which on an all-'a' body equal their byte lengths.
struct ParamCase {
    SplitConfig config;
    int body_length;
    std::vector<int> want_lengths;
};

// Without boundary characters the cut positions reveal the size and overlap in force.
TEST(DocumentSplit, DefaultsAndOverlapCorrection) {
    // A size below 1 falls back to 800 with overlap 100: 1700 gives windows at 0, 700 and 1400,
    // that is 800, 800 and 300. An overlap not below size, or a negative one, becomes size / 8 in
    // integer division. 100 / 8 = 12, so 250 starts at 0, 88 and 176, leaving 74. 5 / 8 = 0 gives
    // 5, 5 and 2. Overlap 9 of 10 steps by one: 0, 1 and 2, where the third window reaches the
    // end.
    const ParamCase cases[] = {
        {{0, 50}, 1700, {800, 800, 300}},    // size below 1: 800 and 100, whatever the overlap says
        {{-3, 0}, 900, {800, 200}},          // 900 - 700
        {{100, 100}, 250, {100, 100, 74}},   // overlap not below size: 100 / 8 = 12
        {{100, 200}, 250, {100, 100, 74}},
        {{5, -1}, 12, {5, 5, 2}},            // negative overlap: 5 / 8 = 0
        {{10, 9}, 12, {10, 10, 10}},              // largest valid overlap still advances
    };
    for (const ParamCase& c : cases) {
        const std::vector<Chunk> chunks = split(repeat("a", c.body_length), c.config);
        std::vector<int> lengths;
        for (const Chunk& chunk : chunks) {
            lengths.push_back(chunk.token_count);
            EXPECT_EQ(chunk.content.size(), static_cast<std::size_t>(chunk.token_count));
        }
        EXPECT_EQ(lengths, c.want_lengths) << c.config.chunk_size << "/" << c.config.chunk_overlap;
    }
}

// 25 '知' at size 10 without overlap give 10, 10 and 5 code points, 3 bytes each in UTF-8. The
// heading opens a fourth chunk whose count 9 is '#', space, '二', the line feed and five '识'. Its
// index continues at 3.
TEST(DocumentSplit, CountsCodePointsNotBytesAndNumbersAcrossSections) {
    const std::string body = repeat("知", 25) + "\n# 二\n" + repeat("识", 5);
    const std::vector<Chunk> chunks = split(body, {10, 0});
    ASSERT_EQ(chunks.size(), 4u);
    EXPECT_EQ(chunks[0].content, repeat("知", 10));
    EXPECT_EQ(chunks[0].token_count, 10);
    EXPECT_EQ(chunks[2].content, repeat("知", 5));
    EXPECT_EQ(chunks[3].content, "# 二\n" + repeat("识", 5));
    EXPECT_EQ(chunks[3].token_count, 9);
    EXPECT_EQ(chunks[3].index, 3);
}

// The lone 0xff byte becomes U+FFFD in the chunk text and still takes one of the three code points
// of the first window.
TEST(DocumentSplit, InvalidUtf8BecomesReplacementCharacters) {
    const std::vector<Chunk> chunks = split("ab\xff" "cd", {3, 0});
    EXPECT_EQ(contents(chunks), (std::vector<std::string>{"ab\uFFFD", "cd"}));
}

}  // namespace
