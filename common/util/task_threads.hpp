#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "util/cancel_token.hpp"

namespace qv {

// Long-lived work on threads of its own, each with a cancel token, so the owner's end can cancel
// every running task and join it. Finished threads are joined as new ones start.
//
//   TaskThreads tasks;
//   if (!tasks.spawn([](const CancelToken& cancel) { stream(req, handlers, cancel); })) release();
//   tasks.cancel_and_join();   // also done by the destructor
class TaskThreads {
public:
    TaskThreads() = default;
    TaskThreads(const TaskThreads&) = delete;
    TaskThreads& operator=(const TaskThreads&) = delete;
    ~TaskThreads();

    // False when the owner is ending or no thread could be started; the task has not run then.
    bool spawn(std::function<void(const CancelToken&)> task);

    // Cancels every running task, waits for all of them and refuses new ones from then on.
    void cancel_and_join();

    std::size_t running() const;

private:
    struct Entry {
        std::thread thread;
        CancelToken cancel;
        std::shared_ptr<std::atomic<bool>> done;
    };
    void reap_locked();

    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    bool stopping_ = false;
};

}  // namespace qv
