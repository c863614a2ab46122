/*
 * Matches a whole text against a pattern of `*` and `?` byte by byte, folding each byte with
 * std::tolower when case is insensitive.
 */
#include "text/wildcard.hpp"

#include <cctype>

namespace qv::text {

bool wildcard_match(std::string_view pattern, std::string_view text, Case letters) {
    auto same = [letters](char a, char b) {
        if (letters == Case::Sensitive) return a == b;
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    };
    // Greedy with one back-track point: the last star seen.
    std::size_t p = 0, n = 0, star_p = std::string_view::npos, star_n = 0;
    while (n < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star_p = p++;
            star_n = n;
        } else if (p < pattern.size() && (pattern[p] == '?' || same(pattern[p], text[n]))) {
            ++p;
            ++n;
        } else if (star_p != std::string_view::npos) {
            // On a mismatch the last star takes one more text byte and matching restarts after it:
            // for "a*c" against "abbc", "c" fails on both "b"s and then matches the final "c".
            p = star_p + 1;
            n = ++star_n;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

}  // namespace qv::text
