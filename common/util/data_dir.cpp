#include "util/data_dir.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace qv {

std::optional<std::filesystem::path> home_dir() {
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
        return std::filesystem::path(home);
    }
    // No usable HOME: fall back to the account database, as a login shell would.
    if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr &&
                                                  entry->pw_dir[0] == '/') {
        return std::filesystem::path(entry->pw_dir);
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> user_data_dir() {
    auto home = home_dir();
    if (!home) return std::nullopt;
    return *home / ".Quorvane";
}

}  // namespace qv
