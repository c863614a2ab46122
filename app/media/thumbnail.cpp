/*
 * Makes a cover for a video file. The path must carry a video extension and name a regular file;
 * the frame program is found on a search path and spawned in its own process group, with stdin
 * from /dev/null and its output collected under a time limit. The PNG bytes it prints are written
 * under a random name into the data folder's thumb-video directory, and that path is returned.
 * resolve_video_thumb does this only when the caller sent no covers, and only for the first file.
 */
#include "media/thumbnail.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <thread>

#include "crypto/random.hpp"
#include "media/image.hpp"
#include "util/file_path.hpp"
#include "text/utf8.hpp"
#include "util/data_dir.hpp"

// The process environment, passed unchanged to the spawned program.
extern char** environ;

namespace qv::app {

namespace {

constexpr std::string_view kVideoExtensions[] = {"mp4", "mov", "avi", "mkv", "m4v", "webm"};

// Walks the colon-separated list like a shell: an empty entry, including the one after a trailing
// colon, means ".", so "/usr/bin:" tries "/usr/bin/ffmpeg" then "./ffmpeg". The first regular,
// executable file wins. Without PATH, a fixed three-folder list is used.
std::optional<std::string> find_program(const std::string& program, const std::optional<std::string>& search_path) {
    std::string dirs;
    if (search_path) {
        dirs = *search_path;
    } else if (const char* env = std::getenv("PATH")) {
        dirs = env;
    } else {
        dirs = "/usr/local/bin:/usr/bin:/bin";
    }
    std::size_t start = 0;
    while (start <= dirs.size()) {
        std::size_t colon = dirs.find(':', start);
        if (colon == std::string::npos) colon = dirs.size();
        std::string dir = dirs.substr(start, colon - start);
        if (dir.empty()) dir = ".";
        std::string candidate = dir + "/" + program;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        start = colon + 1;
    }
    return std::nullopt;
}

// Owns one descriptor and closes it on destruction or reset, so every early return also closes the
// pipe ends.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
};

// Reads what is there now; false once the pipe has ended.
bool drain(Fd& fd, std::string* sink) {
    // Reads in 64 KiB chunks until the pipe would block (returns true, still open) or reports end
    // or an error (closes it, returns false). A null sink discards stderr, so the child never
    // stalls on a full pipe.
    std::array<char, 64 * 1024> buffer{};
    while (fd.get() >= 0) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n > 0) {
            if (sink != nullptr) sink->append(buffer.data(), static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        fd.reset();
    }
    return false;
}

bool leader_exited(pid_t pid) {
    siginfo_t info{};
    // WNOWAIT leaves the child unreaped, so its pid, and with it the process-group id, stays
    // reserved for the kill that follows.
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// The program's standard output when it ended by itself within the limit; none when it could not
// start, was killed at the limit or died of a signal.
std::optional<std::string> run_capturing(const std::string& program, const std::vector<std::string>& args,
                                         std::chrono::milliseconds limit) {
    int out_pipe[2];
    int err_pipe[2];
    // If the second pipe fails, the first pair is closed by its Fd owners.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::nullopt;
    Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::nullopt;
    Fd err_read(err_pipe[0]), err_write(err_pipe[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input reads /dev/null, and stdout and stderr go to the pipe write ends.
    // Close-on-exec keeps the original descriptors out of the child, while the dup2 copies stay
    // open.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own process group, so a kill at the limit also reaches anything it started.
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    // The child gets SIGPIPE at its default action and an empty signal mask, whatever this process
    // has set.
    posix_spawnattr_setsigdefault(&attr, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The parent's write ends must be closed before reading, or the pipes would never report the
    // end of output.
    out_write.reset();
    err_write.reset();
    if (spawned != 0) return std::nullopt;

    ::fcntl(out_read.get(), F_SETFL, O_NONBLOCK);
    ::fcntl(err_read.get(), F_SETFL, O_NONBLOCK);
    std::string output;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool killed = false;
    // Each pass drains both pipes, then stops when the child has exited or the limit has passed.
    // It waits up to 50 ms in poll while a pipe is open, or sleeps 10 ms once both have ended, and
    // never waits past the deadline.
    while (true) {
        const bool open_out = drain(out_read, &output);
        const bool open_err = drain(err_read, nullptr);
        if (leader_exited(pid)) {
            // Whatever is still buffered belongs to the run; a child it left behind is not waited for.
            drain(out_read, &output);
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            killed = true;
            break;
        }
        std::array<pollfd, 2> fds{pollfd{out_read.get(), POLLIN, 0}, pollfd{err_read.get(), POLLIN, 0}};
        const int wait_ms = static_cast<int>(std::min<long long>(left.count(), (open_out || open_err) ? 50 : 10));
        if (open_out || open_err) {
            ::poll(fds.data(), fds.size(), wait_ms);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
        }
    }
    // The leader is not reaped yet, so its group id cannot have been taken by another process.
    ::kill(-pid, SIGKILL);
    int status = 0;
    // Reaps the leader, retrying when a signal interrupts the wait.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A non-zero exit status still returns what was printed; only a timeout or death by signal
    // gives none.
    if (killed || WIFSIGNALED(status)) return std::nullopt;
    return output;
}

// Only the file itself, read by one of the video demuxers, may be opened, so a playlist disguised
// as a video cannot reach other files or addresses.
std::vector<std::string> frame_arguments(std::string_view path) {
    // The "file:" prefix makes ffmpeg read the path as a plain file even if it looks like another
    // protocol's address. One frame is encoded as PNG to standard output ("-").
    return {"-nostdin",
            "-protocol_whitelist",
            "file",
            "-format_whitelist",
            "mov,mp4,m4a,3gp,3g2,mj2,avi,matroska,webm",
            "-i",
            "file:" + std::string(path),
            "-vframes",
            "1",
            "-f",
            "image2",
            "-vcodec",
            "png",
            "-"};
}

}  // namespace

bool is_video(std::string_view path) {
    const std::size_t dot = path.rfind('.');
    // The tail is cut at the whole path's last dot, so "clip.MOV" is a video but "v.mp4/x" is not;
    // a path without any dot is compared whole.
    const std::string_view tail = dot == std::string_view::npos ? path : path.substr(dot + 1);
    if (!text::is_valid_utf8(tail)) return false;
    const std::string lowered = lower_unicode(tail);
    for (std::string_view e : kVideoExtensions) {
        if (e == lowered) return true;
    }
    return false;
}

std::optional<std::string> first_video_frame_to_file(std::string_view path, const FrameExtraction& how) {
    if (!is_video(path) || !names_a_file(path)) return std::nullopt;
    // Only a regular file (a link to one included) goes to ffmpeg: no device, pipe or folder.
    struct stat st {};
    if (::stat(std::string(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    const auto program = find_program(how.program, how.search_path);
    if (!program) return std::nullopt;
    auto frame = run_capturing(*program, frame_arguments(path), how.limit);
    // Empty output counts as failure.
    if (!frame || frame->empty()) return std::nullopt;

    const auto data_dir = user_data_dir();
    if (!data_dir) return std::nullopt;
    const std::filesystem::path dir = *data_dir / "thumb-video";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::nullopt;
    // Each call uses a fresh random name, so earlier covers are never overwritten.
    const std::filesystem::path file = dir / (crypto::uuid_v4() + ".png");
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        if (!out) return std::nullopt;
        out.write(frame->data(), static_cast<std::streamsize>(frame->size()));
        out.flush();
        if (!out) return std::nullopt;
    }
    return text::decode_lossy(file.string());
}

std::vector<std::string> resolve_video_thumb(const std::vector<std::string>& files, std::vector<std::string> thumb,
                                             const FrameExtraction& how) {
    // Covers the caller sent are returned as they are, even when there are no files.
    if (!thumb.empty()) return thumb;
    if (files.empty()) return {};
    if (auto cover = first_video_frame_to_file(files.front(), how)) return {std::move(*cover)};
    return {};
}

}  // namespace qv::app
