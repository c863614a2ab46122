/*
 * Tests the shared cancel token. Copies see one state. A callback runs once on the first cancel,
 * or at once if the token is already cancelled. A Subscription removes its callback when it is
 * destroyed, reset or moved into a holder that is reset. Removal blocks while the callback runs on
 * another thread, yet a callback may reset its own subscription. wait_for returns true once
 * cancelled and false when the time runs out.
 */
#include "util/cancel_token.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using namespace std::chrono_literals;
using qv::CancelToken;

TEST(CancelToken, CopiesShareOneStateAndCallbacksRunOnce) {
    CancelToken token;
    CancelToken copy = token;
    int runs = 0;
    // sub is kept alive; dropping it would remove the callback before the cancel.
    auto sub = copy.on_cancel([&] { ++runs; });
    EXPECT_FALSE(token.is_cancelled());
    token.cancel();
    token.cancel();
    EXPECT_TRUE(copy.is_cancelled());
    EXPECT_EQ(runs, 1);
}

TEST(CancelToken, RegisteringOnACancelledTokenRunsAtOnce) {
    CancelToken token;
    token.cancel();
    bool ran = false;
    auto sub = token.on_cancel([&] { ran = true; });
    EXPECT_TRUE(ran);
}

TEST(CancelToken, RemovedCallbackDoesNotRun) {
    CancelToken token;
    bool ran = false;
    {
        // Destroyed at the end of the block, before cancel, so it must never run.
        auto sub = token.on_cancel([&] { ran = true; });
    }
    auto moved_from = token.on_cancel([&] { ran = true; });
    CancelToken::Subscription holder = std::move(moved_from);
    holder.reset();
    token.cancel();
    EXPECT_FALSE(ran);
}

TEST(CancelToken, RemovalWaitsForARunningCallback) {
    CancelToken token;
    std::atomic<bool> inside{false};
    std::atomic<bool> finished{false};
    auto sub = std::make_unique<CancelToken::Subscription>(token.on_cancel([&] {
        inside = true;
        std::this_thread::sleep_for(100ms);
        finished = true;
    }));
    std::thread canceller([&] { token.cancel(); });
    // Polls for up to about 500ms, until the callback has started on the other thread.
    for (int i = 0; i < 500 && !inside; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(inside.load());
    sub.reset();  // must not return while the callback still runs
    EXPECT_TRUE(finished.load());
    canceller.join();
}

TEST(CancelToken, CallbackMayRemoveItself) {
    CancelToken token;
    CancelToken::Subscription sub;
    bool ran = false;
    sub = token.on_cancel([&] {
        ran = true;
        // Resets from inside the callback, on the cancelling thread; removal must not wait for
        // itself here.
        sub.reset();
    });
    token.cancel();
    EXPECT_TRUE(ran);
}

TEST(CancelToken, WaitForEndsOnCancelOrAfterTheDuration) {
    CancelToken token;
    EXPECT_FALSE(token.wait_for(20ms));
    std::thread canceller([&] {
        std::this_thread::sleep_for(30ms);
        token.cancel();
    });
    EXPECT_TRUE(token.wait_for(60s));
    canceller.join();
    // A zero duration returns true at once, because the token is already cancelled.
    EXPECT_TRUE(token.wait_for(0ms));
}

}  // namespace
