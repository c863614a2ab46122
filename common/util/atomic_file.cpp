/*
 * Writes files so that a crash leaves either the old contents or the whole new ones, and keeps
 * numbered copies of files beside them. replace_file_atomic and keep_copy_aside both create a
 * fresh file with O_EXCL and hand it to fill_new_file, which writes, flushes and closes it, or
 * removes it on any failure. The replacement's temporary is then renamed over the target and the
 * folder flushed. move_aside and keep_copy_aside walk the kept-copy names from ".bak" upward and
 * take the first free one. Temporary names end in a random hex suffix that
 * is_replacement_temporary recognises, so remove_interrupted_replacements can clear what killed
 * replaces left behind.
 */
#include "util/atomic_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "crypto/random.hpp"

namespace qv {

namespace {
// Reads errno when called, so it is called before anything else can change it; abandon's argument
// is built before abandon closes and unlinks.
AtomicWriteFailure os_error(std::string_view step) {
    return {step, errno};
}

// Six random bytes as twelve lower-case hex digits, high nibble first; this count is what
// kSuffixDigits checks.
std::string hex_suffix() {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : crypto::random_bytes(6)) {
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 0xF]);
    }
    return out;
}

// Step names for the write, flush and close, so one filler reports failures as of a "temporary
// file" or of a "copy".
struct Steps {
    std::string_view write, flush, close;
};

// Sets the mode (open() applied the umask; an explicit mode is meant exactly), writes all of
// `contents`, flushes and closes `fd`, the new file `name`; on a failure the file goes.
std::expected<void, AtomicWriteFailure> fill_new_file(int fd, const std::filesystem::path& name,
                                                      std::string_view contents, std::optional<mode_t> mode,
                                                      const Steps& steps) {
    auto abandon = [&](AtomicWriteFailure failure) {
        ::close(fd);
        ::unlink(name.c_str());
        return std::unexpected(failure);
    };
    if (mode && ::fchmod(fd, *mode) != 0) return abandon(os_error("set permissions"));
    std::size_t written = 0;
    while (written < contents.size()) {
        const ssize_t n = ::write(fd, contents.data() + written, contents.size() - written);
        if (n < 0) {
            // An interrupted write is retried; a short write only advances `written`, and the loop
            // writes the rest.
            if (errno == EINTR) continue;
            return abandon(os_error(steps.write));
        }
        written += static_cast<std::size_t>(n);
    }
    // The data must reach the disk before a name points at it, or a crash after the rename could
    // leave an empty or partial file.
    if (::fsync(fd) != 0) return abandon(os_error(steps.flush));
    // After a failed close the descriptor is not closed again; errno is saved before unlink can
    // change it.
    if (::close(fd) != 0) {
        const AtomicWriteFailure failure = os_error(steps.close);
        ::unlink(name.c_str());
        return std::unexpected(failure);
    }
    return {};
}
}  // namespace

std::expected<void, AtomicWriteFailure> replace_file_atomic(const std::filesystem::path& path,
                                                            std::string_view contents,
                                                            std::optional<mode_t> mode) {
    // A bare name such as "a.json" has no parent, so the temporary goes to "."; it must share the
    // target's folder so that rename stays within one file system.
    const std::filesystem::path folder =
        path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    // For "/data/a.json" this gives "/data/.a.json.tmp-" plus twelve hex digits, the exact shape
    // is_replacement_temporary accepts.
    const std::filesystem::path temp = folder / ("." + path.filename().string() + ".tmp-" + hex_suffix());
    // O_EXCL refuses an existing file of that name instead of reusing it; with no mode given, 0666
    // less the umask stays as the final permission.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode.value_or(0666));
    if (fd < 0) return std::unexpected(os_error("create temporary file"));
    if (auto filled = fill_new_file(fd, temp, contents, mode,
                                    {"write temporary file", "flush temporary file", "close temporary file"});
        !filled) {
        return std::unexpected(filled.error());
    }
    // rename swaps the name in one step, so a failure here leaves the target as it was and only
    // the temporary is removed.
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const AtomicWriteFailure failure = os_error("replace file");
        ::unlink(temp.c_str());
        return std::unexpected(failure);
    }
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        // The rename has happened; a folder that cannot be flushed leaves it in the page cache only.
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

std::string describe(const AtomicWriteFailure& failure) {
    return fmt::format("{}: {}", failure.step, std::strerror(failure.error));
}

namespace {

// The mark and digit count that replace_file_atomic and hex_suffix put into temporary names.
constexpr std::string_view kTemporaryMark = ".tmp-";
constexpr std::size_t kSuffixDigits = 12;
// Past this many copies of one file something else is wrong; the move fails instead of searching on.
constexpr int kKeptCopies = 1000;

// Best effort: a folder that cannot be opened is simply not flushed, with no error.
void flush_folder(const std::filesystem::path& folder) {
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    ::fsync(dir);
    ::close(dir);
}

std::filesystem::path folder_of(const std::filesystem::path& path) {
    return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

// Renames without ever replacing `to`: EEXIST when a file stands there.
int rename_new(const std::filesystem::path& from, const std::filesystem::path& to) {
    // RENAME_NOREPLACE makes the kernel fail with EEXIST rather than replace `to`.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // EINVAL or ENOSYS mean the flag is not supported; link, used then, also fails with EEXIST
    // when `to` exists, so nothing is replaced either way.
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without the flag: a second name, then the first removed.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    ::unlink(from.c_str());
    return 0;
}

}  // namespace

std::filesystem::path kept_copy_name(const std::filesystem::path& path, int n) {
    std::filesystem::path out = path;
    // For "a.json": n == 1 gives "a.json.bak", n == 3 gives "a.json.bak.3".
    out += n == 1 ? std::string(".bak") : ".bak." + std::to_string(n);
    return out;
}

std::expected<std::filesystem::path, AtomicWriteFailure> move_aside(const std::filesystem::path& path) {
    // EEXIST means that name is taken, so the next is tried; any other error ends the search, and
    // with all 1000 names taken the move fails with EEXIST.
    for (int n = 1; n <= kKeptCopies; ++n) {
        const std::filesystem::path candidate = kept_copy_name(path, n);
        const int err = rename_new(path, candidate);
        if (err == EEXIST) continue;
        if (err != 0) return std::unexpected(AtomicWriteFailure{"move aside", err});
        flush_folder(folder_of(path));
        return candidate;
    }
    return std::unexpected(AtomicWriteFailure{"move aside", EEXIST});
}

std::expected<std::filesystem::path, AtomicWriteFailure> keep_copy_aside(const std::filesystem::path& path,
                                                                         std::string_view contents,
                                                                         mode_t mode) {
    for (int n = 1; n <= kKeptCopies; ++n) {
        const std::filesystem::path candidate = kept_copy_name(path, n);
        // O_CREAT with O_EXCL claims a free name in one call, so a taken name shows up as EEXIST.
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) return std::unexpected(os_error("create copy"));
        // `mode` is always passed on here, so fill_new_file sets it exactly, whatever the umask.
        if (auto filled = fill_new_file(fd, candidate, contents, mode, {"write copy", "flush copy", "close copy"});
            !filled) {
            return std::unexpected(filled.error());
        }
        flush_folder(folder_of(path));
        return candidate;
    }
    return std::unexpected(AtomicWriteFailure{"create copy", EEXIST});
}

bool is_replacement_temporary(std::string_view name) {
    // The shortest name accepted is 19 bytes: the dot, one character, ".tmp-" and twelve digits,
    // as in ".a.tmp-0123456789ab".
    if (name.size() < 1 + 1 + kTemporaryMark.size() + kSuffixDigits || name.front() != '.') return false;
    const std::string_view suffix = name.substr(name.size() - kSuffixDigits);
    const bool hex = std::all_of(suffix.begin(), suffix.end(),
                                 [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    // Upper-case hex is refused, since hex_suffix writes only lower case.
    return hex && name.substr(name.size() - kSuffixDigits - kTemporaryMark.size(), kTemporaryMark.size()) ==
                      kTemporaryMark;
}

std::vector<std::string> remove_interrupted_replacements(const std::filesystem::path& folder) {
    std::vector<std::string> removed;
    std::error_code ec;
    // A folder that cannot be read, or an error while advancing, ends the scan with what was
    // removed so far.
    for (auto it = std::filesystem::directory_iterator(folder, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!is_replacement_temporary(name)) continue;
        // Only files: a folder or a link under such a name is none of ours.
        std::error_code type_ec;
        // is_regular_file follows links, hence the separate is_symlink check; an entry whose type
        // cannot be read is skipped, and a failed unlink is not reported.
        if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
        if (::unlink(it->path().c_str()) == 0) removed.push_back(name);
    }
    return removed;
}

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path,
                                                   std::string_view contents, std::optional<mode_t> mode) {
    auto written = replace_file_atomic(path, contents, mode);
    if (!written) return std::unexpected(describe(written.error()));
    return {};
}

}  // namespace qv
