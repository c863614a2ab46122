#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace qv {

// A shared stop flag. Copies share one state: cancelling any copy cancels all of them.
// Callbacks registered with `on_cancel` run once, on the thread that cancels (or at once, on
// the registering thread, when the token is already cancelled).
//
//   CancelToken token;
//   auto sub = token.on_cancel([&] { curl_multi_wakeup(multi); });   // removed with `sub`
//   if (token.wait_for(std::chrono::seconds(2))) return;              // true: cancelled
class CancelToken {
    struct State;

public:
    // Keeps a callback registered while it lives. Destroying it removes the callback; if the
    // callback is running on another thread at that moment, the destructor waits for it to return.
    class Subscription {
    public:
        Subscription() = default;
        ~Subscription();
        Subscription(Subscription&& other) noexcept;
        Subscription& operator=(Subscription&& other) noexcept;
        Subscription(const Subscription&) = delete;
        Subscription& operator=(const Subscription&) = delete;
        void reset();

    private:
        friend class CancelToken;
        Subscription(std::shared_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
        std::shared_ptr<State> state_;
        std::uint64_t id_ = 0;
    };

    CancelToken();

    void cancel() const;
    bool is_cancelled() const;

    [[nodiscard]] Subscription on_cancel(std::function<void()> callback) const;

    // Sleeps up to `duration`; returns true as soon as the token is cancelled.
    bool wait_for(std::chrono::steady_clock::duration duration) const;

    // Whether both are copies of one token.
    bool same_as(const CancelToken& other) const { return state_ == other.state_; }

private:
    std::shared_ptr<State> state_;
};

}  // namespace qv
