/*
 * Turns UTF-8 bytes into code points and back, trims white space at either end and counts code
 * points. The shared decoder `next` reads one code point and moves the index past it; any byte
 * that starts no well-formed sequence becomes U+FFFD and uses up that byte alone. Because of that
 * rule, `decode`, `count` and the byte-level `trim` all agree on how long any input is.
 */
#include "document/code_points.hpp"

#include "text/utf8.hpp"
#include "text/whitespace.hpp"

namespace qv::kb::document::detail {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at text[i]; advances i past it. A malformed sequence consumes one byte.
char32_t next(std::string_view text, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    std::size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    // Leads C0 and C1 are refused here because they could only start overlong forms. For three-
    // and four-byte leads, `min` catches overlong forms later: E0 80 80 decodes to 0, which is
    // below 0x800, so it becomes U+FFFD.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        ++i;
        return kReplacement;
    }
    // A sequence cut short at the end uses up only its lead byte. Each continuation byte that
    // follows then becomes a U+FFFD of its own.
    if (i + len > text.size()) {
        ++i;
        return kReplacement;
    }
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return kReplacement;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    // F4 90 80 80 decodes to 0x110000, which is above 0x10FFFF, so it is refused. Surrogates
    // encoded in UTF-8 are refused in the same way.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return kReplacement;
    }
    i += len;
    return cp;
}

}  // namespace

std::u32string decode(std::string_view utf8) {
    std::u32string out;
    // No input gives more code points than it has bytes, so this reserve is the most that can be
    // needed.
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) out.push_back(next(utf8, i));
    return out;
}

std::string encode(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text) {
        // Values outside Unicode and surrogates cannot be written as UTF-8, so each is written as
        // U+FFFD.
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
        text::append_utf8(out, c);
    }
    return out;
}

bool is_white_space(char32_t c) { return text::is_white_space(c); }

std::u32string_view trim(std::u32string_view text) {
    std::size_t b = 0;
    std::size_t e = text.size();
    while (b < e && is_white_space(text[b])) ++b;
    while (e > b && is_white_space(text[e - 1])) --e;
    return text.substr(b, e - b);
}

std::string trim(std::string_view utf8) {
    // Work on the bytes so that valid text comes back unchanged; only the ends are decoded.
    std::size_t b = 0;
    while (b < utf8.size()) {
        std::size_t i = b;
        const char32_t c = next(utf8, i);
        if (!is_white_space(c)) break;
        b = i;
    }
    std::size_t e = utf8.size();
    while (e > b) {
        std::size_t start = e - 1;
        while (start > b && (static_cast<unsigned char>(utf8[start]) & 0xC0) == 0x80 && e - start < 4) --start;
        std::size_t i = start;
        const char32_t c = next(utf8, i);
        if (i != e || !is_white_space(c)) break;
        e = start;
    }
    return std::string(utf8.substr(b, e - b));
}

std::size_t count(std::string_view utf8) {
    std::size_t n = 0;
    // Gives the same number as `decode(utf8).size()`, without building the string.
    for (std::size_t i = 0; i < utf8.size(); ++n) next(utf8, i);
    return n;
}

}  // namespace qv::kb::document::detail
