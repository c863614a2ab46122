#include "shell/worker_pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <exception>
#include <system_error>

namespace qv::shell {

namespace {

void run_guarded(std::function<void()>& task) {
    try {
        task();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[shell] worker task failed: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "[shell] worker task failed\n");
    }
}

}  // namespace

WorkerPool::WorkerPool(std::size_t core_threads) : WorkerPool(Limits{.core_threads = core_threads}) {}

WorkerPool::WorkerPool(Limits limits) : limits_(limits) {
    for (std::size_t i = 0; i < kWaitingLanes; ++i)
        lanes_[i].share = std::clamp<std::size_t>(limits_.shares[i], 1, std::max<std::size_t>(limits_.max_waiting_threads, 1));
    const std::size_t core = std::max<std::size_t>(limits_.core_threads, 1);
    core_.reserve(core);
    for (std::size_t i = 0; i < core; ++i) core_.emplace_back([this] { core_loop(); });
    std::unique_lock lock(mutex_);
    // Only a waiting thread starts the next one, so a lane without its first would never run a task.
    if (const int error = keep_spare(lock); error != 0) {
        lock.unlock();
        stop();
        throw std::system_error(error, std::generic_category(), "no worker thread could be started");
    }
}

WorkerPool::~WorkerPool() { stop(); }

std::size_t WorkerPool::default_core() {
    return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 4, 16);
}

bool WorkerPool::submit(std::function<void()> task, Lane lane) {
    if (lane == Lane::Quick) {
        {
            std::lock_guard lock(quick_mutex_);
            if (quick_stopping_) return false;
            quick_.push_back(std::move(task));
        }
        quick_wake_.notify_one();
        return true;
    }
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return false;
        lanes_[static_cast<std::size_t>(lane) - 1].queued.push_back(std::move(task));
        ++queued_waiting_;
    }
    waiting_wake_.notify_one();
    return true;
}

void WorkerPool::stop() {
    {
        std::scoped_lock lock(quick_mutex_, mutex_);
        quick_stopping_ = true;
        stopping_ = true;
    }
    quick_wake_.notify_all();
    waiting_wake_.notify_all();
    for (auto& t : core_) {
        if (t.joinable()) t.join();
    }
    core_.clear();
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [this] { return waiting_threads_ == 0; });
}

WorkerPool::Figures WorkerPool::figures() const {
    std::scoped_lock lock(quick_mutex_, mutex_);
    Figures f{waiting_threads_, waiting_threads_ - idle_waiting_, peak_waiting_, queued_waiting_, quick_.size(), {}};
    for (std::size_t i = 0; i < kWaitingLanes; ++i) f.busy_by_lane[i] = lanes_[i].busy;
    return f;
}

std::size_t WorkerPool::runnable() const {
    std::size_t n = 0;
    for (const WaitingLane& lane : lanes_)
        if (lane.busy < lane.share) n += std::min(lane.queued.size(), lane.share - lane.busy);
    return n;
}

std::pair<std::function<void()>, std::size_t> WorkerPool::take() {
    for (std::size_t step = 0; step < kWaitingLanes; ++step) {
        const std::size_t i = (next_lane_ + step) % kWaitingLanes;
        WaitingLane& lane = lanes_[i];
        if (lane.queued.empty() || lane.busy >= lane.share) continue;
        std::function<void()> task = std::move(lane.queued.front());
        lane.queued.pop_front();
        ++lane.busy;
        --queued_waiting_;
        next_lane_ = (i + 1) % kWaitingLanes;
        return {std::move(task), i};
    }
    return {nullptr, kWaitingLanes};
}

void WorkerPool::core_loop() {
    std::unique_lock lock(quick_mutex_);
    for (;;) {
        quick_wake_.wait(lock, [this] { return quick_stopping_ || !quick_.empty(); });
        if (quick_.empty()) return;  // stopping
        std::function<void()> task = std::move(quick_.front());
        quick_.pop_front();
        lock.unlock();
        run_guarded(task);
        task = nullptr;  // what the task holds goes before the next one is taken
        lock.lock();
    }
}

int WorkerPool::keep_spare(std::unique_lock<std::mutex>& lock) {
    // One spare; two while tasks queue that could run, so a burst doubles the threads at each step
    // instead of starting them one after another.
    for (int started_now = 0; started_now < 2; ++started_now) {
        const std::size_t can_run = runnable();
        const std::size_t want = can_run == 0 ? 1 : std::min<std::size_t>(2, can_run);
        if (stopping_ || idle_waiting_ >= want || waiting_threads_ >= limits_.max_waiting_threads) return 0;
        // Counted as idle from now on, so no other thread starts one for the same need.
        ++waiting_threads_;
        ++idle_waiting_;
        peak_waiting_ = std::max(peak_waiting_, waiting_threads_);
        lock.unlock();
        pthread_attr_t attr;
        int error = pthread_attr_init(&attr);
        if (error == 0) {
            (void)pthread_attr_setstacksize(&attr, std::max<std::size_t>(limits_.waiting_stack_bytes, PTHREAD_STACK_MIN));
            (void)pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
            pthread_t thread{};
            error = pthread_create(&thread, &attr, &WorkerPool::waiting_main, this);
            (void)pthread_attr_destroy(&attr);
        }
        lock.lock();
        if (error != 0) {
            // The queued tasks wait for the thread that tried, which runs on; the next task taken tries again.
            std::fprintf(stderr, "[shell] no worker thread could be started\n");
            --waiting_threads_;
            --idle_waiting_;
            ended_.notify_all();
            return error;
        }
    }
    return 0;
}

void* WorkerPool::waiting_main(void* pool) {
    static_cast<WorkerPool*>(pool)->waiting_loop();
    return nullptr;
}

void WorkerPool::waiting_loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        (void)waiting_wake_.wait_for(lock, limits_.linger, [this] {
            return runnable() > 0 || (stopping_ && queued_waiting_ == 0);
        });
        auto [task, lane] = take();
        if (!task) {
            // Idle for its linger: ends, unless it is the spare. Stopping: ends once nothing is
            // queued; what a full lane still queues is taken by its threads as they finish.
            if (stopping_ ? queued_waiting_ == 0 : idle_waiting_ > 1) break;
            continue;
        }
        --idle_waiting_;
        keep_spare(lock);
        lock.unlock();
        run_guarded(task);
        task = nullptr;
        lock.lock();
        --lanes_[lane].busy;
        ++idle_waiting_;
        // A task of this lane that waited for the share may go now; the last one of a stop lets
        // every idle thread end.
        if (stopping_ && queued_waiting_ == 0) waiting_wake_.notify_all();
    }
    --idle_waiting_;
    --waiting_threads_;
    // Notified under the lock: once stop() sees the count at zero, this thread touches the pool no more.
    ended_.notify_all();
}

}  // namespace qv::shell
