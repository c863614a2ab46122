#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "util/task_threads.hpp"

namespace qv::shell {

// The threads that run IPC command bodies, first come first served. Most bodies wait on another
// process (a daemon or service request, a converter, a download, a dialog) for as long as it
// takes, so a bound on the threads would let a few slow calls freeze every window: a task that
// finds no idle thread gets one of its own, and those beyond the core end once idle for `linger`.
class WorkerPool {
  public:
    explicit WorkerPool(std::size_t core_threads,
                        std::chrono::milliseconds linger = std::chrono::seconds(10));
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // The core the application runs with: one per processor, from 4 to 16.
    static std::size_t default_core();

    // Returns false once the pool is stopping; the task is then dropped.
    bool submit(std::function<void()> task);
    // Finishes the queued tasks and joins the threads.
    void stop();

  private:
    void loop(bool extra);

    const std::chrono::milliseconds linger_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> core_;
    TaskThreads extra_;
};

}  // namespace qv::shell
