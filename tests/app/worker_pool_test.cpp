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

using namespace std::chrono_literals;
using qv::shell::Lane;
using qv::shell::WorkerPool;

namespace {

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

TEST(WorkerPool, AThousandWaitingTasksHoldNoMoreThreadsThanTheCapAndQuickTasksStillRun) {
    constexpr int kTasks = 1000;
    constexpr std::size_t kCore = 8;
    const std::size_t cap = WorkerPool::Limits{}.max_waiting_threads;
    ASSERT_LT(cap, static_cast<std::size_t>(kTasks));
    const std::size_t before = qv::test::process_threads();
    Gate gate;
    std::atomic<int> done{0};
    WorkerPool pool(WorkerPool::Limits{.core_threads = kCore, .linger = 100ms});
    for (int i = 0; i < kTasks; ++i) {
        ASSERT_TRUE(pool.submit([&] {
            gate.wait();
            ++done;
        }));
    }
    ASSERT_EQ(gate.waiting_once(cap, 10s), cap);
    // Were there no cap, more would come now.
    EXPECT_EQ(gate.waiting_once(cap + 1, 300ms), cap);
    EXPECT_LE(qv::test::process_threads(), before + kCore + cap);
    const auto held = pool.figures();
    EXPECT_EQ(held.waiting_threads, cap);
    EXPECT_EQ(held.busy_waiting_threads, cap);
    EXPECT_EQ(held.queued_waiting, kTasks - cap);

    // The quick lane is the core's alone: its tasks pass the thousand.
    for (int i = 0; i < 2 * static_cast<int>(kCore); ++i) {
        std::promise<void> ran;
        auto f = ran.get_future();
        ASSERT_TRUE(pool.submit([&ran] { ran.set_value(); }, Lane::Quick));
        ASSERT_EQ(f.wait_for(2s), std::future_status::ready) << "quick task " << i << " waited";
    }

    gate.open();
    ASSERT_TRUE(reaches(done, kTasks, 20s)) << done.load() << " of " << kTasks << " ran";
    EXPECT_LE(pool.figures().peak_waiting_threads, cap);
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
        }));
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
        }, i % 2 == 0 ? Lane::Quick : Lane::MayWait));
    }
    pool.stop();
    EXPECT_EQ(done.load(), 50);
    EXPECT_FALSE(pool.submit([] {}));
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
