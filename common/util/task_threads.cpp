/*
 * Runs tasks each on its own thread with its own CancelToken, keeping one entry per thread under
 * the mutex. Each thread raises its shared done flag when it ends, even after an exception; spawn
 * first joins and drops finished entries. cancel_and_join, also run by the destructor, refuses
 * later spawns, cancels every token, then joins.
 */
#include "util/task_threads.hpp"

#include <atomic>
#include <cstdio>
#include <exception>
#include <system_error>

namespace qv {

TaskThreads::~TaskThreads() { cancel_and_join(); }

void TaskThreads::reap_locked() {
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->done->load()) {
            it->thread.join();
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
}

bool TaskThreads::spawn(std::function<void(const CancelToken&)> task) {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    reap_locked();
    Entry entry{{}, CancelToken(), std::make_shared<std::atomic<bool>>(false)};
    try {
        entry.thread = std::thread([task = std::move(task), cancel = entry.cancel, done = entry.done] {
            // Raised in a destructor, so the flag is set however the task ends.
            struct MarkDone {
                std::atomic<bool>& flag;
                ~MarkDone() { flag.store(true); }
            } mark{*done};
            try {
                task(cancel);
            } catch (const std::exception& e) {
                // A task that throws must not end the process; its own guards have run by now.
                std::fprintf(stderr, "[task] background task failed: %s\n", e.what());
            }
        });
    } catch (const std::system_error&) {
        // A thread that cannot be started leaves no entry, and spawn reports false.
        return false;
    }
    entries_.push_back(std::move(entry));
    return true;
}

void TaskThreads::cancel_and_join() {
    std::vector<Entry> entries;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // Joins run after the mutex is released, so a task calling spawn or running while being
        // joined does not deadlock; spawn then gets false.
        entries.swap(entries_);
    }
    for (auto& e : entries) e.cancel.cancel();
    for (auto& e : entries) {
        if (e.thread.joinable()) e.thread.join();
    }
}

std::size_t TaskThreads::running() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& e : entries_) n += e.done->load() ? 0 : 1;
    return n;
}

}  // namespace qv
