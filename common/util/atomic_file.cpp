#include "util/atomic_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "crypto/random.hpp"

namespace qv {

namespace {
AtomicWriteFailure os_error(std::string_view step) {
    return {step, errno};
}

std::string hex_suffix() {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : crypto::random_bytes(6)) {
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 0xF]);
    }
    return out;
}
}  // namespace

std::expected<void, AtomicWriteFailure> replace_file_atomic(const std::filesystem::path& path,
                                                            std::string_view contents,
                                                            std::optional<mode_t> mode) {
    const std::filesystem::path folder =
        path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    const std::filesystem::path temp = folder / ("." + path.filename().string() + ".tmp-" + hex_suffix());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode.value_or(0666));
    if (fd < 0) return std::unexpected(os_error("create temporary file"));
    auto abandon = [&](AtomicWriteFailure failure) {
        ::close(fd);
        ::unlink(temp.c_str());
        return std::unexpected(failure);
    };
    // open() applies the umask; an explicit mode is meant exactly.
    if (mode && ::fchmod(fd, *mode) != 0) return abandon(os_error("set permissions"));
    std::size_t written = 0;
    while (written < contents.size()) {
        const ssize_t n = ::write(fd, contents.data() + written, contents.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return abandon(os_error("write temporary file"));
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return abandon(os_error("flush temporary file"));
    if (::close(fd) != 0) {
        const AtomicWriteFailure failure = os_error("close temporary file");
        ::unlink(temp.c_str());
        return std::unexpected(failure);
    }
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

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path,
                                                   std::string_view contents, std::optional<mode_t> mode) {
    auto written = replace_file_atomic(path, contents, mode);
    if (!written)
        return std::unexpected(
            fmt::format("{}: {}", written.error().step, std::strerror(written.error().error)));
    return {};
}

}  // namespace qv
