// Both sidecars ended from outside while the real application runs: each is reaped, the window
// says which background service stopped and that restarting brings it back, and a sign-in against
// the gone daemon fails in the same words.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "driver.hpp"
#include "page_test.hpp"
#include "process_tree.hpp"

using namespace std::chrono_literals;

namespace {

constexpr const char* kDaemonStopped = "后台服务已停止运行，请重新启动 Quorvane 以恢复";
constexpr const char* kKbStopped = "知识库服务已停止运行，请重新启动 Quorvane 以恢复";

class SidecarEndE2e : public qv::e2e::PageTest {
  protected:
    SidecarEndE2e() : PageTest(qv::e2e::page_helpers()) {}

    void SetUp() override {
        start_app();
        ASSERT_EQ(open_main_window(), "") << output();
    }

    // The application's child of that name once it runs.
    pid_t sidecar(const std::string& name) const {
        for (int i = 0; i < 200; ++i) {
            if (const pid_t pid = qv::e2e::descendant_named(app_pid_, name)) return pid;
            std::this_thread::sleep_for(100ms);
        }
        return 0;
    }

    // Gone from the process table: reaped by its parent, not left a zombie.
    static bool reaped_within(pid_t pid, std::chrono::seconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (qv::e2e::proc_info(pid)) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }

};

TEST_F(SidecarEndE2e, EachStoppedServiceIsReapedAndNamedWithTheWayBack) {
    ASSERT_EQ(driver_->sign_in(), "") << output();
    const pid_t kb = sidecar("quorvane_kb");
    const pid_t daemon = sidecar("quorvane_server");
    ASSERT_NE(kb, 0) << output();
    ASSERT_NE(daemon, 0) << output();

    // The knowledge-base service: its notice says so while the signed-in frame stays.
    ASSERT_EQ(::kill(kb, SIGKILL), 0);
    STEP(std::string("await until('the knowledge-base notice', () => "
                     "document.querySelector(\"[aria-label='知识库提示']\")?.innerText.includes('") +
         kKbStopped + "'));");
    shot("01-kb-stopped");
    EXPECT_TRUE(reaped_within(kb, 10s)) << "the knowledge-base service was left a zombie\n" << output();
    STEP(std::string("const r = await call('kb_list_knowledge_bases', {});\n"
                     "if (r.ok || !String(r.error).includes('") +
         kKbStopped + "')) throw new Error(JSON.stringify(r));");

    // The daemon: the sign-in it held is gone, and the login page says why.
    ASSERT_EQ(::kill(daemon, SIGTERM), 0);
    STEP(std::string("await until('the reason on the login page', () => "
                     "document.querySelector(\"input[aria-label='验证码']\") && "
                     "document.querySelector(\"[role='alert']\")?.innerText.includes('") +
         kDaemonStopped + "'));");
    shot("02-daemon-stopped");
    EXPECT_TRUE(reaped_within(daemon, 10s)) << "the daemon was left a zombie\n" << output();

    // Signing in again is refused in the same words, not the transfer library's.
    STEP(std::string("const r = await call('verify_code', {code: '246810'});\n"
                     "if (r.ok || String(r.error) !== '") +
         kDaemonStopped + "') throw new Error(JSON.stringify(r));");
    EXPECT_TRUE(qv::e2e::alive(app_pid_)) << "the application ended with its sidecars\n" << output();
}

}  // namespace
