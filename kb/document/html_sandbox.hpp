#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string_view>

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

// Limits that grow with the markup: 12 bytes of tree for each byte of markup (an ordinary article
// with links and emphasis takes 9) plus 16 MiB, and `cpu_per_mib` of CPU for each MiB plus 50 ms.
ParseLimits parse_limits_for(std::size_t markup_bytes, std::chrono::milliseconds cpu_per_mib);

enum class ParseFailure {
    OverLimits,  // the markup needs more memory or time than its limits
    Cancelled,   // the request it serves went away
    Failed,      // no child process could be started
};

// One tree-builder run over `markup` in a forked child, its allocations in memory shared with this
// process, so the finished tree is read here in place. The tree points into `markup`, which must
// outlive this object, and into memory this object unmaps when it goes.
class SandboxedTree {
  public:
    static std::expected<SandboxedTree, ParseFailure> parse(std::string_view markup,
                                                            const ParseLimits& limits,
                                                            const CancelToken& cancel);
    SandboxedTree(SandboxedTree&& other) noexcept;
    SandboxedTree& operator=(SandboxedTree&&) = delete;
    ~SandboxedTree();

    const GumboInternalOutput* output() const;
    // Memory the run took, free lists and rounding included.
    std::size_t arena_bytes() const;

  private:
    SandboxedTree(void* base, std::size_t size) : base_(base), size_(size) {}
    void* base_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace qv::kb::document
