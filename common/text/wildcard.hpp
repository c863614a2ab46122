#pragma once

#include <string_view>

namespace qv::text {

enum class Case { Sensitive, Insensitive };

// Whole-text match of a pattern where `*` stands for any run of bytes and `?` for one byte.
bool wildcard_match(std::string_view pattern, std::string_view text, Case letters = Case::Sensitive);

}  // namespace qv::text
