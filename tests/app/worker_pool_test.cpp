// The command pool under many tasks that wait: its threads stop at the cap, the rest queue, quick
// tasks still run, and the threads end once the waits are over.
#include "shell/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "fixtures/process_figures.hpp"

using qv::shell::Lane;
using qv::shell::WorkerPool;

namespace {

using namespace std::chrono_literals;

// Where the tasks wait until the test lets them go.
class Gate {
  public:
    void wait() {
        std::unique_lock lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
        --waiting_;
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // How many wait once `n` do or `limit` has passed.
    std::size_t waiting_once(std::size_t n, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, limit, [&] { return waiting_ >= n; });
        return waiting_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t waiting_ = 0;
    bool open_ = false;
};

// Waits for `done` to reach `n`, at most `limit`.
bool reaches(const std::atomic<int>& done, int n, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (done.load() < n) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A thousand tasks held on one peer take its share of the threads and no more; the rest of that
// peer's queue waits, while every other peer's tasks and the quick ones still run at once.
TEST(WorkerPool, AThousandTasksOnOnePeerHoldOnlyItsShareAndOtherPeersStillRun) {
    constexpr int kTasks = 1000;
    constexpr std::size_t kCore = 8;
    const WorkerPool::Limits limits{.core_threads = kCore, .linger = 100ms};
    const std::size_t share = limits.shares[0];  // the daemon's
    ASSERT_LT(share, static_cast<std::size_t>(kTasks));
    ASSERT_LT(share, limits.max_waiting_threads);
    const std::size_t before = qv::test::process_threads();
    Gate gate;
    std::atomic<int> done{0};
    WorkerPool pool(limits);
    for (int i = 0; i < kTasks; ++i) {
        ASSERT_TRUE(pool.submit([&] {
            gate.wait();
            ++done;
        }, Lane::Daemon));
    }
    ASSERT_EQ(gate.waiting_once(share, 10s), share);
    // Were there no share, more would come now.
    EXPECT_EQ(gate.waiting_once(share + 1, 300ms), share);
    const auto held = pool.figures();
    EXPECT_EQ(held.busy_by_lane[0], share);
    EXPECT_EQ(held.queued_waiting, kTasks - share);

    // Every other peer's call runs while the daemon's queue stands, each on a thread of its own,
    // and so does the quick lane, which is the core's alone.
    for (const Lane lane : {Lane::KnowledgeBase, Lane::OutsideHosts, Lane::LocalWork, Lane::Quick}) {
        for (int i = 0; i < 4; ++i) {
            std::promise<void> ran;
            auto f = ran.get_future();
            ASSERT_TRUE(pool.submit([&ran] { ran.set_value(); }, lane));
            ASSERT_EQ(f.wait_for(2s), std::future_status::ready)
                << "lane " << static_cast<int>(lane) << " task " << i << " waited";
        }
    }
    // A peer's share is its own also when it is full: a second held peer takes its own, no more.
    Gate kb_gate;
    const std::size_t kb_share = limits.shares[1];
    for (std::size_t i = 0; i < kb_share + 10; ++i) ASSERT_TRUE(pool.submit([&] { kb_gate.wait(); }, Lane::KnowledgeBase));
    EXPECT_EQ(kb_gate.waiting_once(kb_share, 10s), kb_share);
    EXPECT_EQ(kb_gate.waiting_once(kb_share + 1, 300ms), kb_share);
    EXPECT_LE(qv::test::process_threads(), before + kCore + limits.max_waiting_threads);
    std::promise<void> local_ran;
    auto local_done = local_ran.get_future();
    ASSERT_TRUE(pool.submit([&local_ran] { local_ran.set_value(); }, Lane::LocalWork));
    EXPECT_EQ(local_done.wait_for(2s), std::future_status::ready) << "two full peers held up a third";

    kb_gate.open();
    gate.open();
    ASSERT_TRUE(reaches(done, kTasks, 20s)) << done.load() << " of " << kTasks << " ran";
    EXPECT_LE(pool.figures().peak_waiting_threads, limits.max_waiting_threads);
    // Idle past their linger, the threads end and are gone from the process, but for the spare.
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (pool.figures().waiting_threads > 1 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(pool.figures().waiting_threads, 1u);
    for (int i = 0; i < 100 && qv::test::process_threads() > before + kCore + 1; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_LE(qv::test::process_threads(), before + kCore + 1);
}

// The waiting lane grows by one thread per task taken, so waits do not queue behind each other
// below the cap, and the pool starts over after its threads ended.
TEST(WorkerPool, WaitsBelowTheCapRunTogetherAndTheLaneGrowsAgainAfterItShrank) {
    WorkerPool pool(WorkerPool::Limits{.core_threads = 2, .max_waiting_threads = 16, .linger = 50ms});
    for (int round = 0; round < 2; ++round) {
        Gate gate;
        std::atomic<int> done{0};
        for (int i = 0; i < 16; ++i) ASSERT_TRUE(pool.submit([&] {
            gate.wait();
            ++done;
        }, Lane::Daemon));
        EXPECT_EQ(gate.waiting_once(16, 10s), 16u) << "round " << round;
        EXPECT_EQ(pool.figures().queued_waiting, 0u);
        gate.open();
        ASSERT_TRUE(reaches(done, 16, 10s));
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (pool.figures().waiting_threads > 1 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(10ms);
        EXPECT_EQ(pool.figures().waiting_threads, 1u) << "round " << round;
    }
}

TEST(WorkerPool, StopRunsWhatIsQueuedAndRefusesMore) {
    std::atomic<int> done{0};
    WorkerPool pool(WorkerPool::Limits{.core_threads = 1, .max_waiting_threads = 2});
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(pool.submit([&] {
            std::this_thread::sleep_for(1ms);
            ++done;
        }, i % 2 == 0 ? Lane::Quick : Lane::LocalWork));
    }
    pool.stop();
    EXPECT_EQ(done.load(), 50);
    EXPECT_FALSE(pool.submit([] {}, Lane::LocalWork));
    EXPECT_EQ(pool.figures().waiting_threads, 0u);
}

// A pool whose waiting lane cannot start its first thread would queue every such task for good;
// it is refused as the core threads' failure is. No stack this size fits in the address space.
TEST(WorkerPool, APoolThatCannotStartItsWaitingLaneIsNotMade) {
    const auto make = [] {
        WorkerPool pool(WorkerPool::Limits{.core_threads = 1, .waiting_stack_bytes = std::size_t{1} << 47});
    };
    EXPECT_THROW(make(), std::system_error);
}

}  // namespace
