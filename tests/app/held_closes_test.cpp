/*
 * Drives HeldCloses through a fixture that records closes and keeps scheduled timers instead of
 * running them, so each test decides when time passes. Each request hands back its own token.
 * Answering with taken, marking a label unresponsive, forgetting it, or letting its timer fire
 * decides whether the close effect runs.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "shell/held_closes.hpp"
#include "util/clock.hpp"

namespace qv::shell {
namespace {

using namespace std::chrono_literals;

// The closes made without the page and the timers asked for, run when the test says.
struct HeldFixture {
    // Divides durations by 1000, so the 5s answer time becomes 5ms.
    ScaledClock clock{1000};
    std::vector<std::string> closed;
    std::vector<std::pair<Clock::Duration, std::function<void()>>> timers;
    // Declared after clock, closed and timers, which the effects it is built with use; it is held
    // through a pointer so a test can destroy the registry while its timers stay queued.
    std::unique_ptr<HeldCloses> held = std::make_unique<HeldCloses>(
        clock, HeldCloses::Effects{.close = [this](const std::string& label) { closed.push_back(label); },
                                   .after = [this](Clock::Duration d, std::function<void()> fn) {
                                       timers.emplace_back(d, std::move(fn));
                                   }});

    void time_passes() {
        // The pending list is taken out before any callback runs, so a callback that schedules
        // another timer adds it for the next pass instead of growing the vector being walked.
        auto due = std::exchange(timers, {});
        for (auto& [_, fn] : due) fn();
    }
};

TEST(HeldCloses, APageThatTakesTheRequestInTimeKeepsItsWindowAndOneThatDoesNotLosesIt) {
    HeldFixture f;
    const auto editor = f.held->request("article-editor-2", true);
    const auto hung = f.held->request("article-editor-3", true);
    ASSERT_TRUE(editor && hung);
    EXPECT_NE(*editor, *hung);
    ASSERT_EQ(f.timers.size(), 2u);
    // The answer time runs on the clock, so a scaled clock shortens it.
    EXPECT_EQ(f.timers[0].first, f.clock.scaled(5s));
    EXPECT_EQ(f.timers[0].first, 5ms);

    // Answering with editor's own token ends only that wait; the later pass fires both timers and
    // closes just the unanswered window.
    f.held->taken("article-editor-2", *editor);
    EXPECT_FALSE(f.held->waiting("article-editor-2"));
    EXPECT_TRUE(f.held->waiting("article-editor-3"));
    f.time_passes();
    EXPECT_EQ(f.closed, std::vector<std::string>{"article-editor-3"});
    EXPECT_FALSE(f.held->waiting("article-editor-3"));
}

TEST(HeldCloses, ASecondCloseWhileTheFirstIsUnansweredClosesAtOnceAndOnlyOnce) {
    HeldFixture f;
    ASSERT_TRUE(f.held->request("article-editor-3", true));
    // A repeat request while the first is unanswered holds nothing and returns no token.
    EXPECT_EQ(f.held->request("article-editor-3", true), std::nullopt);
    // The first request's time passing later does not close the window a second time.
    f.time_passes();
    EXPECT_TRUE(f.closed.empty());

    // Once taken, the next close is the page's to answer again.
    const auto first = f.held->request("article-editor-4", true);
    f.held->taken("article-editor-4", *first);
    EXPECT_TRUE(f.held->request("article-editor-4", true));
}

TEST(HeldCloses, AWebProcessThatDoesNotRespondLosesTheSay) {
    HeldFixture f;
    // With the second argument false, nothing is held and no timer is scheduled.
    EXPECT_EQ(f.held->request("article-editor-3", false), std::nullopt);
    EXPECT_TRUE(f.timers.empty());

    ASSERT_TRUE(f.held->request("article-editor-4", true));
    // The window closes immediately, without waiting for its timer.
    f.held->unresponsive("article-editor-4");
    EXPECT_EQ(f.closed, std::vector<std::string>{"article-editor-4"});
    // Not responding without a close waiting closes nothing.
    f.held->unresponsive("article-editor-5");
    f.time_passes();
    EXPECT_EQ(f.closed, std::vector<std::string>{"article-editor-4"});
}

TEST(HeldCloses, AReplacedPageStartsAfreshAndALateAnswerOfTheOldOneCountsForNothing) {
    HeldFixture f;
    const auto old_ask = f.held->request("article-editor-3", true);
    // Forgetting drops the wait, so its timer later closes nothing.
    f.held->forget("article-editor-3");
    f.time_passes();
    EXPECT_TRUE(f.closed.empty());

    const auto new_ask = f.held->request("article-editor-3", true);
    ASSERT_TRUE(new_ask);
    // The stale token from before forget does not answer the new request, whose timer then closes
    // the window.
    f.held->taken("article-editor-3", *old_ask);
    EXPECT_TRUE(f.held->waiting("article-editor-3"));
    f.time_passes();
    EXPECT_EQ(f.closed, std::vector<std::string>{"article-editor-3"});
}

TEST(HeldCloses, ATimerDueAfterTheRegistryWentDoesNothing) {
    HeldFixture f;
    ASSERT_TRUE(f.held->request("article-editor-3", true));
    // The queued timer outlives the registry and must not reach it.
    f.held.reset();
    f.time_passes();
    EXPECT_TRUE(f.closed.empty());
}

}  // namespace
}  // namespace qv::shell
