/*
 * Locates and creates the data folder `.Quorvane` under HOME and its `logs` subfolder, and
 * tightens the permission bits of those folders and of the known data and log files. path and
 * log_dir create their folders on each call, while file and log_file only build paths.
 */
#include "home/home.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace qv::kb::home {

namespace fs = std::filesystem;

namespace {

fs::path home_or_empty() {
    const char* h = std::getenv("HOME");
    // An unset HOME and an empty HOME both give an empty path, which path reports as unknown.
    return (h != nullptr && h[0] != '\0') ? fs::path(h) : fs::path();
}

// mkdir -p with 0700 for the folders it creates; existing folders keep their modes.
Status make_dirs(const fs::path& dir) {
    fs::path so_far;
    for (const auto& part : dir) {
        so_far /= part;
        // The root component of an absolute path is skipped, so mkdir is never called on "/".
        if (so_far.empty() || part == "/") continue;
        // EEXIST is accepted for each component, which also lets an existing non-directory pass.
        // The is_directory check afterwards catches that case for the final folder.
        if (::mkdir(so_far.c_str(), 0700) != 0 && errno != EEXIST) {
            return fail("mkdir " + so_far.string() + ": " + std::strerror(errno));
        }
    }
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return fail("mkdir " + dir.string() + ": not a directory");
    return {};
}

}  // namespace

Result<fs::path> path() {
    const fs::path h = home_or_empty();
    if (h.empty()) return fail("user home directory unknown: $HOME is not defined");
    fs::path dir = h / ".Quorvane";
    if (auto made = make_dirs(dir); !made) return std::unexpected(made.error());
    return dir;
}

fs::path file(std::string_view name) { return home_or_empty() / ".Quorvane" / fs::path(name); }

Result<fs::path> log_dir() {
    auto base = path();
    if (!base) return base;
    fs::path dir = *base / "logs";
    if (auto made = make_dirs(dir); !made) return std::unexpected(made.error());
    return dir;
}

Result<fs::path> log_file(std::string_view name) {
    auto dir = log_dir();
    if (!dir) return dir;
    return *dir / fs::path(name);
}

void restrict_modes() {
    const fs::path dir = home_or_empty() / ".Quorvane";
    auto set = [](const fs::path& p, mode_t want, bool directory) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) return;
        if (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return;
        // lstat keeps symbolic links from being followed: a link is neither a directory nor a
        // regular file here, so it is skipped, as is a missing path. Masking with 07777 also
        // clears setuid, setgid and sticky bits. The result of chmod is ignored.
        if ((st.st_mode & 07777) != want) ::chmod(p.c_str(), want);
    };
    set(dir, 0700, true);
    set(dir / "logs", 0700, true);
    for (const char* name : {"kb.db", "kb.db-wal", "kb.db-shm", "kb.json"}) set(dir / name, 0600, false);
    set(dir / "logs" / "kb.log", 0600, false);
}

}  // namespace qv::kb::home
