#include "shell/worker_pool.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>

namespace qv::shell {

WorkerPool::WorkerPool(std::size_t core_threads, std::chrono::milliseconds linger) : linger_(linger) {
    core_threads = std::max<std::size_t>(core_threads, 1);
    core_.reserve(core_threads);
    for (std::size_t i = 0; i < core_threads; ++i) core_.emplace_back([this] { loop(false); });
}

WorkerPool::~WorkerPool() { stop(); }

std::size_t WorkerPool::default_core() {
    return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 4, 16);
}

bool WorkerPool::submit(std::function<void()> task) {
    bool grow = false;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return false;
        queue_.push_back(std::move(task));
        grow = queue_.size() > idle_;
    }
    // Should no thread start, the task waits for the next one that comes free.
    if (grow) (void)extra_.spawn([this](const CancelToken&) { loop(true); });
    wake_.notify_one();
    return true;
}

void WorkerPool::stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopping_ && core_.empty()) return;
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : core_) {
        if (t.joinable()) t.join();
    }
    core_.clear();
    extra_.cancel_and_join();
}

void WorkerPool::loop(bool extra) {
    std::unique_lock lock(mutex_);
    for (;;) {
        const auto ready = [this] { return stopping_ || !queue_.empty(); };
        ++idle_;
        if (extra) {
            (void)wake_.wait_for(lock, linger_, ready);
        } else {
            wake_.wait(lock, ready);
        }
        --idle_;
        if (queue_.empty()) return;  // stopping, or an extra thread idle for its linger
        std::function<void()> task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        try {
            task();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "[shell] worker task failed: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "[shell] worker task failed\n");
        }
        lock.lock();
    }
}

}  // namespace qv::shell
