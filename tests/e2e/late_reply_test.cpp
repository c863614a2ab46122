// Replies that come after their page has gone, in the real application with the stand-in daemon:
// calls whose daemon read is held are left waiting while their window closes or their page
// reloads, and the application lives on when the replies come.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "page_test.hpp"
#include "process_tree.hpp"
#include "x11_windows.hpp"

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

class LateReplyE2e : public qv::e2e::PageTest {
  protected:
    // Every read of the article is held this long before the stand-in answers.
    static constexpr int kHoldMs = 2500;
    // Calls left waiting at once, so that a fault in the reply path cannot pass by chance.
    static constexpr int kCalls = 24;
    // Starts `kCalls` reads of the held article without waiting for them.
    const std::string leave_calls_waiting = "let settled = 0; for (let i = 0; i < " + std::to_string(kCalls) +
                                            "; i++) call('get_article', {id: 3}).finally(() => settled++);"
                                            "await sleep(300);"
                                            "if (settled) throw new Error(settled + ' calls were not held');";

    LateReplyE2e() : PageTest(qv::e2e::page_helpers()) {}

    void start() {
        start_app(json{{"routes", json::array({{{"route", "GET /article/get/3"}, {"hold", true}, {"hold_ms", kHoldMs}}})}});
        ASSERT_EQ(open_main_window(), "") << output();
        // Held calls must reach the daemon, not be refused because it has not started yet.
        ASSERT_EQ(wait_for_daemon(), "") << output();
        main_ = driver_->current();
    }

    // The replies have come and gone; the application still answers in its main window.
    void expect_alive_after_the_replies() {
        std::this_thread::sleep_for(std::chrono::milliseconds(kHoldMs) + 1500ms);
        ASSERT_TRUE(qv::e2e::alive(app_pid_)) << "the application ended as the late replies came\n" << output();
        driver_->switch_to(main_);
        STEP("const r = await call('qv_test_echo', {}); if (!r || r.ok !== true) throw new Error(JSON.stringify(r));");
    }

    std::string main_;
};

TEST_F(LateReplyE2e, RepliesForAClosedWindowAreDropped) {
    ASSERT_NO_FATAL_FAILURE(start());
    STEP("await call('qv_test_open_window', {label: 'late-reply', url: '/', title: 'late-reply'});");
    for (int i = 0; i < 100 && driver_->current() == main_; ++i) {
        for (const auto& h : driver_->handles())
            if (h != main_) driver_->switch_to(h);
        if (driver_->current() == main_) std::this_thread::sleep_for(50ms);
    }
    ASSERT_NE(driver_->current(), main_) << output();
    ASSERT_TRUE(driver_->wait_ready());
    STEP(leave_calls_waiting);
    ASSERT_TRUE(qv::e2e::request_close(app_pid_, "late-reply")) << "the window is not on the display";
    for (int i = 0; i < 100 && driver_->handles().size() != 1; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(driver_->handles().size(), 1u) << output();
    ASSERT_NO_FATAL_FAILURE(expect_alive_after_the_replies());
}

TEST_F(LateReplyE2e, RepliesForAReloadedPageAreDropped) {
    ASSERT_NO_FATAL_FAILURE(start());
    STEP(leave_calls_waiting + " setTimeout(() => location.reload(), 0);");
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(driver_->wait_ready()) << output();
    ASSERT_NO_FATAL_FAILURE(expect_alive_after_the_replies());
}

}  // namespace
