/*
 * Implements CancelToken's shared state: a flag, a condition variable and a map of callbacks keyed
 * by increasing ids, all under one mutex. cancel sets the flag once, wakes waiters, then runs the
 * callbacks one by one with the mutex released. While a callback runs, the state records its id
 * and thread. Subscription::reset removes its callback, or waits on the condition variable while
 * cancel runs it on another thread.
 */
#include "util/cancel_token.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace qv {

struct CancelToken::State {
    std::mutex mutex;
    std::condition_variable changed;
    bool cancelled = false;
    std::uint64_t next_id = 1;
    std::map<std::uint64_t, std::function<void()>> callbacks;
    // The callback being run by `cancel`, so a removal from another thread can wait for it.
    std::uint64_t running_id = 0;
    std::thread::id running_thread;
};

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

void CancelToken::cancel() const {
    std::unique_lock lock(state_->mutex);
    if (state_->cancelled) return;
    state_->cancelled = true;
    state_->changed.notify_all();
    // Each callback leaves the map before it runs, so a reset meanwhile finds nothing to erase and
    // waits on running_id instead; running unlocked lets a callback itself use the token.
    while (!state_->callbacks.empty()) {
        auto node = state_->callbacks.extract(state_->callbacks.begin());
        state_->running_id = node.key();
        state_->running_thread = std::this_thread::get_id();
        lock.unlock();
        node.mapped()();
        lock.lock();
        state_->running_id = 0;
        state_->changed.notify_all();
    }
}

bool CancelToken::is_cancelled() const {
    std::lock_guard lock(state_->mutex);
    return state_->cancelled;
}

CancelToken::Subscription CancelToken::on_cancel(std::function<void()> callback) const {
    {
        std::unique_lock lock(state_->mutex);
        if (!state_->cancelled) {
            std::uint64_t id = state_->next_id++;
            state_->callbacks.emplace(id, std::move(callback));
            return Subscription(state_, id);
        }
    }
    // Already cancelled: the callback runs here, outside the lock, and the empty Subscription
    // removes nothing.
    callback();
    return Subscription();
}

bool CancelToken::wait_for(std::chrono::steady_clock::duration duration) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, duration, [&] { return state_->cancelled; });
}

CancelToken::Subscription::~Subscription() { reset(); }

CancelToken::Subscription::Subscription(Subscription&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {
    other.id_ = 0;
}

CancelToken::Subscription& CancelToken::Subscription::operator=(Subscription&& other) noexcept {
    if (this != &other) {
        reset();
        state_ = std::move(other.state_);
        id_ = other.id_;
        other.id_ = 0;
    }
    return *this;
}

void CancelToken::Subscription::reset() {
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    // Nothing erased means the callback ran or is running; on the cancelling thread itself, where
    // a callback resets its own subscription, waiting would never end.
    if (state_->callbacks.erase(id_) == 0 && state_->running_thread != std::this_thread::get_id()) {
        state_->changed.wait(lock, [&] { return state_->running_id != id_; });
    }
    lock.unlock();
    state_.reset();
    id_ = 0;
}

}  // namespace qv
