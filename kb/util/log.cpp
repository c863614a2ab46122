/*
 * Writes log lines to standard error and, once setup_logging succeeds, to a kb.log file as well.
 * g_mutex guards both the writes and the shared descriptor g_file. setup_logging opens the file
 * and installs its descriptor. The closer it returns syncs and closes the file and sets g_file
 * back to -1, after which lines go to standard error only. Each line starts with a local date and
 * time, with microseconds only while the file is open.
 */
#include "util/log.hpp"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "home/home.hpp"

namespace qv::kb {

namespace {

std::mutex g_mutex;
// -1 means no log file; any other value is the open descriptor, read and changed only under
// g_mutex.
int g_file = -1;

// Retries a write that a signal interrupted and continues after a partial write. Any other error,
// or a write of zero bytes, drops the rest of the line without notice.
void write_all(int fd, const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
        ssize_t n = ::write(fd, s.data() + off, s.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
    }
}

std::string header(bool micro) {
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    std::tm tm{};
    ::localtime_r(&tv.tv_sec, &tm);
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
    std::string out(buf, n);
    if (micro) {
        std::snprintf(buf, sizeof buf, ".%06ld", static_cast<long>(tv.tv_usec));
        out += buf;
    }
    out += ' ';
    return out;
}

}  // namespace

void log_line(std::string_view text) {
    std::lock_guard lock(g_mutex);
    std::string line = header(g_file >= 0);
    line.append(text);
    // The text gets a newline unless it already ends in one, so each call writes whole lines.
    if (line.empty() || line.back() != '\n') line += '\n';
    write_all(2, line);
    if (g_file >= 0) write_all(g_file, line);
}

Result<std::function<void()>> setup_logging() {
    auto path = home::log_file("kb.log");
    if (!path) return fail_wrap("resolve log path: ", path.error());
    int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        const std::string why = std::strerror(errno);
        log_line("[warn] open log file " + path->string() + " failed: " + why + "; fallback to stderr only");
        // The failure is only logged. The empty closer lets callers handle exit the same way
        // whether or not the file opened.
        return std::function<void()>([] {});
    }
    {
        std::lock_guard lock(g_mutex);
        g_file = fd;
    }
    return std::function<void()>([] {
        std::lock_guard lock(g_mutex);
        if (g_file >= 0) {
            ::fsync(g_file);
            ::close(g_file);
            g_file = -1;
        }
    });
}

}  // namespace qv::kb
