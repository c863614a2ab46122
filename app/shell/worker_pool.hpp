#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "util/task_threads.hpp"

namespace qv::shell {

// A fixed set of threads that run IPC command bodies, first come first served.
class WorkerPool {
public:
    explicit WorkerPool(std::size_t threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Returns false once the pool is stopping; the task is then dropped.
    bool submit(std::function<void()> task);
    // Runs a task that may wait for minutes on a thread of its own, so the pool's threads stay free
    // for quick work; `stop` joins it too. False once stopping or when no thread can start.
    bool submit_apart(std::function<void()> task);
    // Finishes the queued tasks and joins the threads.
    void stop();

    std::size_t size() const { return threads_.size(); }

private:
    void loop();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
    TaskThreads apart_;
};

}  // namespace qv::shell
