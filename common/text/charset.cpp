/*
 * Maps a charset label to a name for iconv and converts through iconv to UTF-8, with UTF-8 input
 * going to decode_lossy instead. Bytes that iconv rejects become U+FFFD one at a time.
 */
#include "text/charset.hpp"

#include <iconv.h>

#include <cerrno>
#include <cstring>

#include "text/utf8.hpp"
#include "text/whitespace.hpp"

namespace qv::text {

namespace {

std::string canonical(std::string_view label) {
    std::string l(trim(label));
    for (char& c : l) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (l == "gb2312" || l == "gbk" || l == "x-gbk" || l == "gb_2312-80" || l == "cp936" || l == "gb18030") {
        return "GB18030";
    }
    if (l == "iso-8859-1" || l == "latin1" || l == "iso8859-1" || l == "us-ascii" || l == "ascii" ||
        l == "windows-1252" || l == "cp1252" || l == "x-cp1252") {
        return "CP1252";
    }
    if (l == "big5" || l == "big5-hkscs" || l == "x-x-big5") return "BIG5-HKSCS";
    if (l == "utf8" || l == "unicode-1-1-utf-8") return "UTF-8";
    // Labels not listed pass on trimmed and lower-cased, for iconv to accept or refuse.
    return l;
}

}  // namespace

std::expected<std::string, std::string> decode_charset(std::string_view bytes, std::string_view label) {
    const std::string from = canonical(label);
    // The lower-case form is an unlisted label passed through; the upper-case form comes from the
    // aliases above.
    if (from == "utf-8" || from == "UTF-8") return decode_lossy(bytes);
    iconv_t cd = iconv_open("UTF-8", from.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::unexpected("unknown charset: " + std::string(label));
    std::string out;
    out.reserve(bytes.size() * 2);
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    char buffer[4096];
    while (in_left > 0) {
        char* dst = buffer;
        std::size_t dst_left = sizeof buffer;
        const std::size_t rc = iconv(cd, &in, &in_left, &dst, &dst_left);
        out.append(buffer, static_cast<std::size_t>(dst - buffer));
        if (rc != static_cast<std::size_t>(-1)) continue;
        // E2BIG only means the 4096-byte buffer filled up. Its bytes were appended above, so the
        // loop goes on with an empty buffer.
        if (errno == E2BIG) continue;
        // EILSEQ, or EINVAL for a sequence cut at the end: replace one byte and go on.
        out.append("\xEF\xBF\xBD");
        ++in;
        --in_left;
        // Resets the conversion state after the skipped byte, so a stateful charset starts afresh.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    char* dst = buffer;
    std::size_t dst_left = sizeof buffer;
    // With no input, iconv writes any bytes needed to return the output to its initial state.
    iconv(cd, nullptr, nullptr, &dst, &dst_left);
    out.append(buffer, static_cast<std::size_t>(dst - buffer));
    iconv_close(cd);
    return out;
}

}  // namespace qv::text
