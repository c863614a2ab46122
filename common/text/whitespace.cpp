/*
 * Trims Unicode white space from either end of UTF-8 text and returns views into the input. An
 * ill-formed sequence stops trimming like any other character that is not white space.
 */
#include "text/whitespace.hpp"

#include "text/utf8.hpp"

namespace qv::text {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string_view trim_start(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t i = 0;
    while (i < s.size()) {
        char32_t cp;
        const int len = decode_one(p + i, s.size() - i, cp);
        if (len < 0 || !is_white_space(cp)) break;
        i += static_cast<std::size_t>(len);
    }
    return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t end = s.size();
    while (end > 0) {
        // Step back to the start of the last sequence (at most 4 bytes).
        std::size_t start = end - 1;
        while (start > 0 && end - start < 4 && (p[start] & 0xC0) == 0x80) --start;
        // Backing up over at most three continuation bytes finds the start of the last sequence.
        // If decoding it does not end exactly at `end`, as with a stray continuation byte,
        // trimming stops. For example, "a" followed by C2 A0 (a no-break space) trims to "a".
        char32_t cp;
        const int len = decode_one(p + start, end - start, cp);
        if (len <= 0 || start + static_cast<std::size_t>(len) != end || !is_white_space(cp)) break;
        end = start;
    }
    return s.substr(0, end);
}

std::string_view trim(std::string_view s) {
    return trim_end(trim_start(s));
}

}  // namespace qv::text
