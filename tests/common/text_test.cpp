/*
 * Tests the text helpers: lossy UTF-8 decoding and validation, code-point counting and cutting,
 * Unicode white-space trimming, percent-encoding, strict base64, and decoding of page charsets
 * into UTF-8. Each helper is checked on its own with small tables of input bytes and expected
 * bytes.
 */
#include <gtest/gtest.h>

#include <string>

#include "text/base64.hpp"
#include "text/charset.hpp"
#include "text/percent.hpp"
#include "text/utf8.hpp"
#include "text/whitespace.hpp"

namespace {

using namespace qv::text;

TEST(Utf8, LossyDecodingReplacesEachMaximalIllFormedPrefix) {
    // One U+FFFD replaces each maximal prefix of a sequence that could still have been valid. A
    // byte that cannot start or continue such a prefix gets its own replacement, so the overlong,
    // surrogate and above-range inputs give two, three and four replacements.
    const std::pair<std::string, std::string> cases[] = {
        {"plain \xE4\xB8\xAD", "plain \xE4\xB8\xAD"},
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"\xE4\xB8", "\xEF\xBF\xBD"},  // cut at the end: one replacement
        {"\xE4\xB8"
         "x",
         "\xEF\xBF\xBD"
         "x"},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                                  // overlong: two
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // surrogate: three
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(decode_lossy(in), out);
        // is_valid_utf8 must agree with the decoder: an input is valid exactly when lossy decoding
        // leaves it unchanged.
        EXPECT_EQ(is_valid_utf8(in), in == out);
    }
}

TEST(Utf8, CountsAndCutsCodePoints) {
    const std::string s = "a\xE4\xB8\xAD\xF0\x9F\x98\x80z";  // a, 中, 😀, z
    // s is 1 + 3 + 4 + 1 bytes, so it holds four code points.
    EXPECT_EQ(count_code_points(s), 4u);
    EXPECT_EQ(cut_code_points(s, 0), "");
    EXPECT_EQ(cut_code_points(s, 2), "a\xE4\xB8\xAD");
    // A cut at 2 keeps 4 bytes and a cut at 3 keeps 8, never splitting a sequence; a count past
    // the end returns the whole string.
    EXPECT_EQ(cut_code_points(s, 3), "a\xE4\xB8\xAD\xF0\x9F\x98\x80");
    EXPECT_EQ(cut_code_points(s, 10), s);
    // Invalid bytes count as one code point each, so the two stray bytes give 2.
    EXPECT_EQ(count_code_points("\xFF\xFE"), 2u);
}

TEST(WhiteSpace, TrimsTheFullUnicodeSet) {
    const std::string ws =
        " \t\n\v\f\r\xC2\x85\xC2\xA0\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9"
        "\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80";
    // ws holds ASCII white space together with multi-byte white space of two and three bytes; all
    // of it is removed on both sides.
    EXPECT_EQ(trim(ws + "v2.4.0" + ws), "v2.4.0");
    EXPECT_EQ(trim(ws), "");
    EXPECT_EQ(trim_start(ws + "x "), "x ");
    EXPECT_EQ(trim_end(" x" + ws), " x");
    // Zero-width space and BOM are not White_Space; a stray byte is never trimmed.
    EXPECT_EQ(trim("\xE2\x80\x8Bx\xEF\xBB\xBF"), "\xE2\x80\x8Bx\xEF\xBB\xBF");
    // The spaces around a stray byte go, and the byte itself stays.
    EXPECT_EQ(trim(" \x80 "), "\x80");
    // A three-byte white-space sequence from ws is removed whole on each side, without touching
    // the three-byte text between them.
    EXPECT_EQ(trim("\xE3\x80\x80\xE4\xB8\xAD\xE3\x80\x80"), "\xE4\xB8\xAD");
}

TEST(Percent, EncodesAllButUnreservedWithUpperHex) {
    EXPECT_EQ(percent_encode("AZaz09-._~"), "AZaz09-._~");
    // Only letters, digits and -._~ pass through; every other byte, including / ? = & # and %
    // itself, becomes %XX with upper-case hex.
    EXPECT_EQ(percent_encode("a b/c?d=e&f#g%"), "a%20b%2Fc%3Fd%3De%26f%23g%25");
    EXPECT_EQ(percent_encode("\xE4\xB8\xAD"), "%E4%B8%AD");
    // NUL and bytes above 0x7F are encoded byte by byte, so the explicit length of 2 keeps the NUL
    // in the input.
    EXPECT_EQ(percent_encode(std::string("\0\xFF", 2)), "%00%FF");
}

TEST(Base64, RoundTripsAndDecodesStrictly) {
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xFF\xFE\x00", 3), "//4A"},
    };
    for (const auto& [raw, encoded] : vectors) {
        EXPECT_EQ(base64_encode(raw), encoded);
        // Each vector checks both directions, so encode and decode must be exact inverses, the
        // empty string included.
        EXPECT_EQ(base64_decode(encoded), raw);
    }
    for (const char* bad :
         {"Zg", "Zg=", "Zh==", "Zm9=", "Zg==Zg==", "Z===", "Zm9v\n", "Zm 9v", "Zm-_", "=Zg="}) {
        EXPECT_FALSE(base64_decode(bad)) << bad;
    }
}

TEST(Charset, DecodesCommonPageCharsets) {
    const struct {
        const char* label;
        std::string bytes;
        std::string utf8;
    } cases[] = {
        {"GBK", "\xD6\xD0\xCE\xC4", "\xE4\xB8\xAD\xE6\x96\x87"},
        {"gb2312", "\xD6\xD0\xCE\xC4", "\xE4\xB8\xAD\xE6\x96\x87"},
        {"GB18030", "\x81\x30\x81\x30", "\xC2\x80"},
        {"Big5", "\xA4\xA4\xA4\xE5", "\xE4\xB8\xAD\xE6\x96\x87"},
        {"windows-1252", "caf\xE9 \x80", "caf\xC3\xA9 \xE2\x82\xAC"},
        {"ISO-8859-1", "\x93q\x94", "\xE2\x80\x9Cq\xE2\x80\x9D"},  // read as windows-1252
        {" UTF-8 ", "ok\xFF", "ok\xEF\xBF\xBD"},
        {"shift_jis", "\x93\xFA\x96\x7B", "\xE6\x97\xA5\xE6\x9C\xAC"},
    };
    for (const auto& c : cases) {
        auto r = decode_charset(c.bytes, c.label);
        // On failure the result carries an error text, which is printed with the label.
        ASSERT_TRUE(r) << c.label << ": " << r.error();
        // Labels are read case-insensitively and after trimming, as " UTF-8 " shows, and the UTF-8
        // label decodes lossily rather than failing.
        EXPECT_EQ(*r, c.utf8) << c.label;
    }
    auto bad = decode_charset("a\xD6", "gbk");  // cut in the middle of a character
    ASSERT_TRUE(bad);
    // A character cut short becomes one U+FFFD and is not an error; only an unknown label makes
    // decode_charset fail.
    EXPECT_EQ(*bad, "a\xEF\xBF\xBD");
    EXPECT_FALSE(decode_charset("x", "no-such-charset"));
}

}  // namespace
