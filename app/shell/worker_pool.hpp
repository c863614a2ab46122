#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "shell/lane.hpp"

namespace qv::shell {

// The threads that run IPC command bodies, first come first served within a lane. The quick lane
// has the core threads to itself, so a quick command answers however many slow ones wait. The
// waiting lanes share one set of threads, each lane up to its share. Those threads are started by
// the pool's own threads (one spare is kept ahead), never by the submitter, and each ends once idle
// for `linger`, giving back its stack and descriptors at once.
class WorkerPool {
  public:
    struct Limits {
        std::size_t core_threads = 4;
        // Each waiting call holds a socket and its transfer's wake-up pair: 3 descriptors.
        std::size_t max_waiting_threads = 128;
        // How many of those one lane may hold, in the order of the waiting lanes. The daemon serves
        // most pages; together the shares fill the cap.
        std::array<std::size_t, kWaitingLanes> shares{64, 32, 16, 16};
        // The system's default, as the main thread has: copying or writing an argument tree recurses
        // once per level, and 1 MiB gives out below 10,000 levels where 8 MiB holds past 40,000.
        std::size_t waiting_stack_bytes = 8u << 20;
        std::chrono::milliseconds linger = std::chrono::seconds(10);
    };

    // What the pool holds now, for tests and benchmarks.
    struct Figures {
        std::size_t waiting_threads = 0;       // started and not ended
        std::size_t busy_waiting_threads = 0;  // running a task
        std::size_t peak_waiting_threads = 0;
        std::size_t queued_waiting = 0;  // tasks of the waiting lanes no thread has taken yet
        std::size_t queued_quick = 0;
        std::array<std::size_t, kWaitingLanes> busy_by_lane{};
    };

    explicit WorkerPool(std::size_t core_threads);
    // Throws std::system_error when a thread, the first waiting one included, cannot be started.
    explicit WorkerPool(Limits limits);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // The core the application runs with: one per processor, from 4 to 16.
    static std::size_t default_core();

    // Returns false once the pool is stopping; the task is then dropped. Never starts a thread.
    bool submit(std::function<void()> task, Lane lane);
    // Finishes the queued tasks and waits for every thread to end.
    void stop();

    Figures figures() const;

  private:
    void core_loop();
    void waiting_loop();
    // Tasks queued in lanes that are below their share: what an idle thread could take now.
    std::size_t runnable() const;
    // Takes the next runnable task, going round the lanes so none waits behind another's queue.
    std::pair<std::function<void()>, std::size_t> take();
    // Starts a waiting thread when none is idle (up to two while tasks can run) and the cap allows.
    // Only the pool's own threads (and its constructor) call it, so no submit pays for a thread's start.
    // Returns the error of a start that failed, else 0.
    int keep_spare(std::unique_lock<std::mutex>& lock);
    static void* waiting_main(void* pool);

    const Limits limits_;
    // Each lane has its own lock, so the waiting lane's traffic never holds up a quick submit.
    mutable std::mutex quick_mutex_;
    std::condition_variable quick_wake_;
    std::deque<std::function<void()>> quick_;
    bool quick_stopping_ = false;
    std::vector<std::thread> core_;

    mutable std::mutex mutex_;  // the waiting lanes'
    std::condition_variable waiting_wake_;
    std::condition_variable ended_;
    struct WaitingLane {
        std::deque<std::function<void()>> queued;
        std::size_t busy = 0;
        std::size_t share = 0;
    };
    std::array<WaitingLane, kWaitingLanes> lanes_;
    std::size_t next_lane_ = 0;  // where the next take starts looking
    std::size_t queued_waiting_ = 0;
    std::size_t waiting_threads_ = 0;  // started (or being started) and not ended
    std::size_t idle_waiting_ = 0;
    std::size_t peak_waiting_ = 0;
    bool stopping_ = false;
};

}  // namespace qv::shell
