/*
 * Encodes one code point to UTF-8, and checks, repairs, counts or cuts UTF-8 text with decode_one.
 * Each loop advances by the length decode_one returns, or by minus that length for an ill-formed
 * prefix, so every step moves at least one byte.
 */
#include "text/utf8.hpp"

namespace qv::text {

namespace {
const unsigned char* bytes_of(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}
}  // namespace

void append_utf8(std::string& out, char32_t cp) {
    // Surrogates and values past U+10FFFF have no UTF-8 form and are written as U+FFFD.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool is_valid_utf8(std::string_view s) {
    const unsigned char* p = bytes_of(s);
    std::size_t i = 0, n = s.size();
    char32_t cp;
    while (i < n) {
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        const int len = decode_one(p + i, n - i, cp);
        if (len < 0) return false;
        i += static_cast<std::size_t>(len);
    }
    return true;
}

// A truncated sequence such as E2 82 at the end gives one U+FFFD for both bytes, since decode_one
// returns -2.
std::string decode_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    const unsigned char* p = bytes_of(s);
    std::size_t i = 0, n = s.size();
    char32_t cp;
    while (i < n) {
        const int len = decode_one(p + i, n - i, cp);
        if (len > 0) {
            out.append(s.data() + i, static_cast<std::size_t>(len));
            i += static_cast<std::size_t>(len);
        } else {
            out.append("\xEF\xBF\xBD");
            i += static_cast<std::size_t>(-len);
        }
    }
    return out;
}

std::size_t count_code_points(std::string_view s) {
    const unsigned char* p = bytes_of(s);
    std::size_t i = 0, n = s.size(), count = 0;
    char32_t cp;
    while (i < n) {
        const int len = decode_one(p + i, n - i, cp);
        i += static_cast<std::size_t>(len > 0 ? len : -len);
        ++count;
    }
    return count;
}

// Stops after `limit` code points, so a limit of 0 gives an empty view. A sequence, or an
// ill-formed prefix, is either kept whole or left out, and the view points into `s`.
std::string_view cut_code_points(std::string_view s, std::size_t limit) {
    const unsigned char* p = bytes_of(s);
    std::size_t i = 0, n = s.size(), count = 0;
    char32_t cp;
    while (i < n && count < limit) {
        const int len = decode_one(p + i, n - i, cp);
        i += static_cast<std::size_t>(len > 0 ? len : -len);
        ++count;
    }
    return s.substr(0, i);
}

}  // namespace qv::text
