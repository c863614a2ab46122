#include "server/pandoc.hpp"

#include <sys/stat.h>

#include "util/data_dir.hpp"

namespace qv::app {

bool pandoc_is_installed() {
    const auto dir = user_data_dir();
    if (!dir) return false;
    struct stat st {};
    return ::stat((*dir / "bin" / "pandoc").c_str(), &st) == 0;
}

}  // namespace qv::app
