#pragma once

#include <string>
#include <string_view>

// Code-point views of text for the chunker. Every ill-formed byte counts as one U+FFFD of its own,
// which is how chunk sizes are measured; white space and encoding come from the shared text module.
namespace qv::kb::document::detail {

// Invalid bytes each become U+FFFD, so every byte sequence has a code-point form.
std::u32string decode(std::string_view utf8);
std::string encode(std::u32string_view text);

bool is_white_space(char32_t c);
std::u32string_view trim(std::u32string_view text);
std::string trim(std::string_view utf8);

std::size_t count(std::string_view utf8);

}  // namespace qv::kb::document::detail
