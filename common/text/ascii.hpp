#pragma once

#include <string>
#include <string_view>

namespace qv::text {

// A-Z to a-z; every other byte unchanged (names, labels and header values compared without case).
inline std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace qv::text
