#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv::text {

// Decodes one UTF-8 sequence at the start of `p` (n > 0 bytes available). Returns the length of a
// well-formed sequence and sets `cp`; for an ill-formed one returns minus the length of its maximal
// ill-formed prefix, so that lossy decoding replaces exactly that prefix with one U+FFFD.
inline int decode_one(const unsigned char* p, std::size_t n, char32_t& cp) {
    const unsigned char b0 = p[0];
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    int len = 0;
    char32_t c = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        c = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        c = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        c = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return -1;
    }
    for (int i = 1; i < len; ++i) {
        if (static_cast<std::size_t>(i) >= n) return -i;
        const unsigned char b = p[i];
        if (b < lo || b > hi) return -i;
        lo = 0x80;
        hi = 0xBF;
        c = (c << 6) | (b & 0x3F);
    }
    cp = c;
    return len;
}

void append_utf8(std::string& out, char32_t cp);

bool is_valid_utf8(std::string_view bytes);

// Ill-formed sequences become U+FFFD, one per maximal ill-formed prefix.
std::string decode_lossy(std::string_view bytes);

// Counts code points; an ill-formed prefix counts as the one U+FFFD it would decode to.
std::size_t count_code_points(std::string_view s);

// The longest prefix of `s` holding at most `n` code points; never splits a sequence.
std::string_view cut_code_points(std::string_view s, std::size_t n);

}  // namespace qv::text
