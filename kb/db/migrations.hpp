#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::kb::db {

struct EmbeddedFile {
    const char* name;
    const unsigned char* begin;
    const unsigned char* end;
    std::string_view text() const {
        return {reinterpret_cast<const char*>(begin), static_cast<std::size_t>(end - begin)};
    }
};

// The SQL migrations compiled into the executable, sorted by name.
std::span<const EmbeddedFile> embedded_migrations();

// Lines that begin with "--" dropped, then cut at every ";", pieces trimmed, empty pieces skipped.
std::vector<std::string> split_statements(std::string_view sql);

}  // namespace qv::kb::db
