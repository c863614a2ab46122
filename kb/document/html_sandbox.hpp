#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "util/cancel_token.hpp"

struct GumboInternalOutput;

namespace qv::kb::document {

// What one run of the tree builder may spend. The tree builder cannot be stopped from inside (it
// has no failure path for memory), so it runs in a child process where the kernel ends it.
struct ParseLimits {
    std::size_t memory_bytes = 0;       // the most its allocations may reach, rounding included
    std::chrono::milliseconds cpu{0};   // its CPU time
    std::chrono::milliseconds wall{0};  // a loaded machine still gives it this long, then it ends
};

// Bytes of tree the tree builder takes for each byte of ordinary markup, at most: 9 for an article,
// 15-23 for a long list of links, a long table or lines parted by <br>, 88 for one-letter paragraphs,
// the densest markup measured (bench_kb_html_bounds); rounding and free lists of the run's allocator
// included. A first run within it keeps the tree of any ordinary page up to the largest body.
inline constexpr std::size_t kTreeBytesPerMarkupByte = 96;

// Limits that grow with the markup: `tree_bytes_per_byte` of tree for each byte of markup plus
// 16 MiB, and `cpu_per_mib` of CPU for each MiB plus 50 ms.
ParseLimits parse_limits_for(std::size_t markup_bytes, std::size_t tree_bytes_per_byte,
                             std::chrono::milliseconds cpu_per_mib);

enum class ParseFailure {
    OverLimits,  // the markup needs more memory or time than its limits
    Cancelled,   // the request it serves went away
    Failed,      // no child process could be started
    Killed,      // the system ended the child, short of memory
};

// How many tree-builder runs go at once and how much memory their limits add up to. A run
// reserves its limit before its child starts, keeps what its tree took while the tree is read,
// and gives it back after, so the memory all runs take stays bounded however many imports come.
class ParseBudget {
  public:
    ParseBudget(std::size_t runs, std::size_t bytes) : runs_left_(runs), bytes_(bytes), bytes_left_(bytes) {}
    // The service's: as many runs as cores, within a quarter of the machine's memory.
    static ParseBudget& shared();

    class Reservation {
      public:
        Reservation(Reservation&& other) noexcept;
        Reservation& operator=(Reservation&&) = delete;
        ~Reservation();
        std::size_t bytes() const { return bytes_; }
        // The run ended: its slot goes, and all but `kept` bytes.
        void keep_only(std::size_t kept);

      private:
        friend class ParseBudget;
        Reservation(ParseBudget* budget, std::size_t bytes) : budget_(budget), bytes_(bytes) {}
        ParseBudget* budget_;
        std::size_t bytes_;
        bool running_ = true;
    };

    // Waits for a run's turn with `bytes` of memory, a limit beyond the whole budget cut to it;
    // nothing when the request goes away meanwhile. Turns are taken in the order asked, so a large
    // run is not starved by small ones that keep fitting beside the others.
    std::optional<Reservation> reserve(std::size_t bytes, const CancelToken& cancel);

  private:
    void give_back(std::size_t bytes, bool run);
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t runs_left_;
    const std::size_t bytes_;
    std::size_t bytes_left_;
    std::deque<std::uint64_t> waiting_;  // tickets, in the order asked
    std::uint64_t next_ticket_ = 0;
};

// One tree-builder run over `markup` in a forked child, its allocations in memory shared with this
// process, so the finished tree is read here in place. The tree points into `markup`, which must
// outlive this object, and into memory this object unmaps when it goes.
class SandboxedTree {
  public:
    static std::expected<SandboxedTree, ParseFailure> parse(std::string_view markup,
                                                            const ParseLimits& limits,
                                                            const CancelToken& cancel,
                                                            ParseBudget& budget = ParseBudget::shared());
    SandboxedTree(SandboxedTree&& other) noexcept;
    SandboxedTree& operator=(SandboxedTree&&) = delete;
    ~SandboxedTree();

    const GumboInternalOutput* output() const;
    // Memory the run took, free lists and rounding included.
    std::size_t arena_bytes() const;

  private:
    SandboxedTree(void* base, std::size_t size, ParseBudget::Reservation reservation)
        : base_(base), size_(size), reservation_(std::move(reservation)) {}
    void* base_ = nullptr;
    std::size_t size_ = 0;
    ParseBudget::Reservation reservation_;
};

}  // namespace qv::kb::document
