#pragma once

#include <string_view>

namespace qv::text {

// The Unicode White_Space property (U+0009-000D, U+0020, U+0085, U+00A0, U+1680, U+2000-200A,
// U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_white_space(char32_t cp);

// Views of `s` without white space at the ends; ill-formed bytes are never white space.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

}  // namespace qv::text
