#include "document/html_sandbox.hpp"

#include <gumbo.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <new>
#include <optional>
#include <thread>
#include <utility>

namespace qv::kb::document {

namespace {

constexpr std::size_t kMiB = 1024 * 1024;
constexpr int kOverMemoryExit = 3;
constexpr int kNoParentExit = 4;

// A block is led by an 8-byte header naming its size class, so a freed block serves the next
// request of its class. Classes go by 8 bytes up to 1 KiB (tree nodes come in a few sizes just
// under it) and by powers of two above.
constexpr std::size_t kHeader = 8;
constexpr std::size_t kSmallStep = 8;
constexpr std::size_t kSmallMax = 1024;
constexpr unsigned kSmallClasses = kSmallMax / kSmallStep;
constexpr unsigned kClasses = kSmallClasses + 64;

struct SizeClass {
    unsigned index;
    std::size_t bytes;
};

// Room for the free list's link in every block; nothing when no class is that large.
std::optional<SizeClass> size_class(std::size_t size) {
    const std::size_t need = std::max<std::size_t>(size, sizeof(void*)) + kHeader;
    if (need < size) return std::nullopt;
    if (need <= kSmallMax) {
        const std::size_t steps = (need + kSmallStep - 1) / kSmallStep;
        return SizeClass{static_cast<unsigned>(steps - 1), steps * kSmallStep};
    }
    const unsigned power = static_cast<unsigned>(std::bit_width(need - 1));
    if (power >= 63) return std::nullopt;
    return SizeClass{kSmallClasses + power, std::size_t{1} << power};
}

struct Arena {
    GumboOutput* output = nullptr;  // written by the child once the tree is complete
    std::size_t top = 0;            // offset of the first byte never handed out
    std::size_t end = 0;            // size of the mapping
    void* free_lists[kClasses] = {};
};

constexpr std::size_t kFirstBlock = (sizeof(Arena) + 63) / 64 * 64;

// Runs in the child only: past its limit the child ends, which the parent reads as markup too
// costly to parse. Nothing here may take a lock: the child is a copy of a threaded process.
void* arena_allocate(void* userdata, std::size_t size) {
    auto* arena = static_cast<Arena*>(userdata);
    const auto cls = size_class(size);
    if (!cls) _exit(kOverMemoryExit);
    std::byte* block = nullptr;
    if (void* reused = arena->free_lists[cls->index]) {
        block = static_cast<std::byte*>(reused);
        arena->free_lists[cls->index] = *reinterpret_cast<void**>(block + kHeader);
    } else {
        if (cls->bytes > arena->end - arena->top) _exit(kOverMemoryExit);
        block = reinterpret_cast<std::byte*>(arena) + arena->top;
        arena->top += cls->bytes;
    }
    *reinterpret_cast<std::uint64_t*>(block) = cls->index;
    return block + kHeader;
}

void arena_free(void* userdata, void* ptr) {
    if (ptr == nullptr) return;
    auto* arena = static_cast<Arena*>(userdata);
    std::byte* block = static_cast<std::byte*>(ptr) - kHeader;
    const auto cls = static_cast<unsigned>(*reinterpret_cast<std::uint64_t*>(block));
    *reinterpret_cast<void**>(block + kHeader) = arena->free_lists[cls];
    arena->free_lists[cls] = block;
}

[[noreturn]] void run_child(Arena* arena, std::string_view markup, const ParseLimits& limits, pid_t parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) _exit(kNoParentExit);
    // Short of memory, the system ends this child before anything else.
    const int adj = ::open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
    if (adj >= 0) {
        [[maybe_unused]] auto n = ::write(adj, "1000", 4);
        ::close(adj);
    }
    // The CPU limit is a signal whose default action ends the process; the forking thread may
    // have blocked or caught it.
    ::signal(SIGPROF, SIG_DFL);
    ::signal(SIGXCPU, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPROF);
    sigaddset(&set, SIGXCPU);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    const auto cpu_us = std::chrono::duration_cast<std::chrono::microseconds>(limits.cpu).count();
    itimerval timer{};
    timer.it_value.tv_sec = static_cast<time_t>(cpu_us / 1'000'000);
    timer.it_value.tv_usec = static_cast<suseconds_t>(cpu_us % 1'000'000);
    ::setitimer(ITIMER_PROF, &timer, nullptr);
    // The kernel's own limit stands behind the timer.
    const rlim_t seconds = static_cast<rlim_t>(cpu_us / 1'000'000 + 2);
    const rlimit cpu{seconds, seconds + 1};
    ::setrlimit(RLIMIT_CPU, &cpu);

    GumboOptions options = kGumboDefaultOptions;
    options.allocator = arena_allocate;
    options.deallocator = arena_free;
    options.userdata = arena;
    // Each recorded error copies the stack of open elements.
    options.max_errors = 0;
    arena->output = gumbo_parse_with_options(&options, markup.data(), markup.size());
    _exit(0);
}

// Ends when the child does, when the request is cancelled, or at the wall limit; the child is
// killed in the latter two. The outcome of a finished child is read from its status.
std::expected<void, ParseFailure> await_child(pid_t pid, int wake, const ParseLimits& limits) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    const auto deadline = std::chrono::steady_clock::now() + limits.wall;
    std::optional<ParseFailure> ended;
    int status = 0;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ended = ParseFailure::OverLimits;
            break;
        }
        // Without a process descriptor the child is looked at every 10 ms.
        pollfd fds[2] = {{wake, POLLIN, 0}, {pidfd, POLLIN, 0}};
        const int timeout = pidfd >= 0 ? static_cast<int>(left.count()) : 10;
        const int ready = ::poll(fds, pidfd >= 0 ? 2 : 1, std::min(timeout, static_cast<int>(left.count())));
        if (ready < 0 && errno != EINTR) {
            ended = ParseFailure::Failed;
            break;
        }
        if (fds[0].revents != 0) {
            ended = ParseFailure::Cancelled;
            break;
        }
        if (pidfd >= 0 ? fds[1].revents != 0 : ::waitpid(pid, &status, WNOHANG) == pid) break;
    }
    if (ended) ::kill(pid, SIGKILL);
    if (pidfd >= 0 || ended) {
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (pidfd >= 0) ::close(pidfd);
    if (ended) return std::unexpected(*ended);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    if (WIFEXITED(status) && WEXITSTATUS(status) == kOverMemoryExit)
        return std::unexpected(ParseFailure::OverLimits);
    if (WIFSIGNALED(status) && (WTERMSIG(status) == SIGPROF || WTERMSIG(status) == SIGXCPU))
        return std::unexpected(ParseFailure::OverLimits);
    // Not from here (this process kills only a child it gave up on, above): the system ran short
    // of memory.
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return std::unexpected(ParseFailure::Killed);
    return std::unexpected(ParseFailure::Failed);
}

}  // namespace

ParseLimits parse_limits_for(std::size_t markup_bytes, std::size_t tree_bytes_per_byte,
                             std::chrono::milliseconds cpu_per_mib) {
    ParseLimits limits;
    limits.memory_bytes = tree_bytes_per_byte * markup_bytes + 16 * kMiB;
    limits.cpu =
        std::chrono::milliseconds(50 + markup_bytes * static_cast<std::size_t>(cpu_per_mib.count()) / kMiB);
    limits.wall = std::chrono::milliseconds(5'000) + 10 * limits.cpu;
    return limits;
}

ParseBudget& ParseBudget::shared() {
    // Never destroyed: a run may still end while the process exits.
    static ParseBudget* budget = [] {
        const long pages = ::sysconf(_SC_PHYS_PAGES);
        const long page = ::sysconf(_SC_PAGESIZE);
        const std::size_t memory =
            pages > 0 && page > 0 ? static_cast<std::size_t>(pages) * static_cast<std::size_t>(page) : 4096 * kMiB;
        return new ParseBudget(std::max(1u, std::thread::hardware_concurrency()), memory / 4);
    }();
    return *budget;
}

std::optional<ParseBudget::Reservation> ParseBudget::reserve(std::size_t bytes, const CancelToken& cancel) {
    bytes = std::min(bytes, bytes_);
    // Before the lock: a token cancelled already runs this at once.
    auto subscription = cancel.on_cancel([this] {
        std::lock_guard lock(mutex_);
        changed_.notify_all();
    });
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = next_ticket_++;
    waiting_.push_back(ticket);
    changed_.wait(lock, [&] {
        return cancel.is_cancelled() || (waiting_.front() == ticket && runs_left_ > 0 && bytes_left_ >= bytes);
    });
    std::erase(waiting_, ticket);
    changed_.notify_all();  // the next in line may go now
    if (cancel.is_cancelled()) return std::nullopt;
    --runs_left_;
    bytes_left_ -= bytes;
    return Reservation(this, bytes);
}

void ParseBudget::give_back(std::size_t bytes, bool run) {
    {
        std::lock_guard lock(mutex_);
        bytes_left_ += bytes;
        if (run) ++runs_left_;
    }
    changed_.notify_all();
}

ParseBudget::Reservation::Reservation(Reservation&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)),
      running_(std::exchange(other.running_, false)) {}

ParseBudget::Reservation::~Reservation() {
    if (budget_ != nullptr) budget_->give_back(bytes_, running_);
}

void ParseBudget::Reservation::keep_only(std::size_t kept) {
    kept = std::min(kept, bytes_);
    budget_->give_back(bytes_ - kept, running_);
    bytes_ = kept;
    running_ = false;
}

std::expected<SandboxedTree, ParseFailure> SandboxedTree::parse(std::string_view markup,
                                                                const ParseLimits& limits,
                                                                const CancelToken& cancel, ParseBudget& budget) {
    if (cancel.is_cancelled()) return std::unexpected(ParseFailure::Cancelled);
    auto reservation = budget.reserve(kFirstBlock + limits.memory_bytes, cancel);
    if (!reservation) return std::unexpected(ParseFailure::Cancelled);
    const std::size_t size = reservation->bytes();
    // Shared, so the child's tree is here once it ends; pages are taken only as the child writes.
    void* base =
        ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) return std::unexpected(ParseFailure::Failed);
    SandboxedTree tree(base, size, std::move(*reservation));
    auto* arena = new (base) Arena{};
    arena->top = kFirstBlock;
    arena->end = size;

    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return std::unexpected(ParseFailure::Failed);
    std::expected<void, ParseFailure> outcome;
    {
        auto subscription = cancel.on_cancel([wake] {
            const std::uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
        });
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid == 0) run_child(arena, markup, limits, parent);
        outcome = pid < 0 ? std::unexpected(ParseFailure::Failed) : await_child(pid, wake, limits);
    }
    ::close(wake);
    if (!outcome) return std::unexpected(outcome.error());
    if (arena->output == nullptr) return std::unexpected(ParseFailure::Failed);
    // The next run may start; the tree's memory stays counted while it is read.
    tree.reservation_.keep_only(arena->top);
    return tree;
}

SandboxedTree::SandboxedTree(SandboxedTree&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)), size_(std::exchange(other.size_, 0)),
      reservation_(std::move(other.reservation_)) {}

SandboxedTree::~SandboxedTree() {
    // The tree is never freed node by node: its memory goes at once.
    if (base_ != nullptr) ::munmap(base_, size_);
}

const GumboInternalOutput* SandboxedTree::output() const {
    return base_ == nullptr ? nullptr : static_cast<const Arena*>(base_)->output;
}

std::size_t SandboxedTree::arena_bytes() const {
    return base_ == nullptr ? 0 : static_cast<const Arena*>(base_)->top;
}

}  // namespace qv::kb::document
