#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace qv::text {

// Decodes `bytes` in the named charset (a label as pages and feeds give it, any case: "utf-8",
// "GBK", "gb2312", "GB18030", "big5", "windows-1252", "iso-8859-1", "shift_jis", ...) to UTF-8.
// GB2312 and GBK are read as GB18030, their superset; ISO-8859-1 and US-ASCII as windows-1252, as
// browsers do. Bytes the charset cannot map become U+FFFD. An unknown label is an error.
std::expected<std::string, std::string> decode_charset(std::string_view bytes, std::string_view label);

}  // namespace qv::text
