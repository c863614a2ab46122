#pragma once

#include <string>
#include <string_view>

namespace qv {

// The system's calls read a path only up to its first NUL byte, so a text holding one would name
// another file than the one given. Such a text names no file: it fails as a missing file would.
inline bool names_a_file(std::string_view path) { return path.find('\0') == std::string_view::npos; }

// A file's path as a caller gave it: kept whole for messages and for peers that open it themselves.
struct FilePath {
    std::string text;

    bool names_file() const { return names_a_file(text); }
};

}  // namespace qv
