#include "shell/worker_pool.hpp"

#include <cstdio>
#include <exception>

namespace qv::shell {

WorkerPool::WorkerPool(std::size_t threads) {
    if (threads == 0) threads = 1;
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { loop(); });
}

WorkerPool::~WorkerPool() { stop(); }

bool WorkerPool::submit(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return false;
        queue_.push_back(std::move(task));
    }
    wake_.notify_one();
    return true;
}

bool WorkerPool::submit_apart(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return false;
    }
    return apart_.spawn([task = std::move(task)](const CancelToken&) { task(); });
}

void WorkerPool::stop() {
    apart_.cancel_and_join();
    {
        std::lock_guard lock(mutex_);
        if (stopping_ && threads_.empty()) return;
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) {
        if (t.joinable()) t.join();
    }
    threads_.clear();
}

void WorkerPool::loop() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        try {
            task();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "[shell] worker task failed: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "[shell] worker task failed\n");
        }
    }
}

}  // namespace qv::shell
