// Both sidecars ended from outside while the real application runs: each is reaped, the window
// says which background service stopped and that restarting brings it back, and a sign-in against
// the gone daemon fails in the same words; the window's offer starts each one again.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "driver.hpp"
#include "page_test.hpp"
#include "process_tree.hpp"

namespace {

using namespace std::chrono_literals;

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

    // The notification listener reported a connection after writing `attempt` (10 s at most).
    bool connected_after(const std::string& attempt) const {
        for (int i = 0; i < 100; ++i) {
            const std::string all = output();
            if (const auto at = all.find(attempt);
                at != std::string::npos && all.find("[sse-listener] 已连接", at) != std::string::npos)
                return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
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
                     "all(\"[role='alert']\").some((a) => a.innerText.includes('") +
         kDaemonStopped + "')));");
    shot("02-daemon-stopped");
    EXPECT_TRUE(reaped_within(daemon, 10s)) << "the daemon was left a zombie\n" << output();

    // Signing in again is refused in the same words, not the transfer library's.
    STEP(std::string("const r = await call('verify_code', {code: '246810'});\n"
                     "if (r.ok || String(r.error) !== '") +
         kDaemonStopped + "') throw new Error(JSON.stringify(r));");
    EXPECT_TRUE(qv::e2e::alive(app_pid_)) << "the application ended with its sidecars\n" << output();
}

// Each service started again from its message: the daemon comes back with the session it keeps, the
// dashboard and a notification stream of its own; the knowledge-base service is handed the key anew
// and searches the knowledge base made before it stopped.
TEST_F(SidecarEndE2e, EachStoppedServiceStartsAgainFromItsMessage) {
    ASSERT_EQ(driver_->sign_in(), "") << output();
    const pid_t daemon = sidecar("quorvane_server");
    ASSERT_NE(daemon, 0) << output();

    ASSERT_EQ(::kill(daemon, SIGTERM), 0);
    STEP(std::string("await until('the way back on the login page', () => "
                     "all(\"[role='alert']\").some((a) => a.innerText.includes('") +
         kDaemonStopped + "')) && named('重新启动后台服务'));");
    shot("03-daemon-restart-offered");
    STEP("click('the restart', () => named('重新启动后台服务'));");
    ASSERT_TRUE(driver_->wait_signed_in(20000)) << "the kept session did not come back\n" << output();
    EXPECT_TRUE(driver_->wait_for_text("发布次数")) << output();
    shot("04-daemon-back");
    const pid_t again = sidecar("quorvane_server");
    EXPECT_NE(again, 0);
    EXPECT_NE(again, daemon);
    STEP(
        "const r = await call('get_dashboard', {});\n"
        "if (!r.ok) throw new Error(JSON.stringify(r));");
    // The notification stream follows the new daemon instead of calling the old port.
    const nlohmann::json status = step("const r = await call('get_server_status', {}); return r.value;");
    ASSERT_TRUE(status.value("ok", false)) << status.dump();
    const std::string stream =
        "[sse-listener] 连接 http://127.0.0.1:" + status["v"]["port"].dump() + "/sse/listen";
    EXPECT_TRUE(connected_after(stream)) << "no notification stream to the new daemon\n" << output();

    // The knowledge-base service with a base and a provider made before it stops.
    const std::string key_set =
        "for (let i = 0; i < 300; i++) {\n"
        "  const c = await call('kb_get_connection', {});\n"
        "  if (c.ok && c.value.ready && c.value.master_key_set) break;\n"
        "  await sleep(50);\n"
        "}\n";
    STEP(key_set +
         "const cfg = await call('kb_create_llm_config', {body: {provider: 'mock', model: 'm', "
         "embed_provider: 'mock', embed_model: 'e', embed_dim: 1536}});\n"
         "if (!cfg.ok) throw new Error(JSON.stringify(cfg));\n"
         "const made = await call('kb_create_knowledge_base', {body: {name: '重启前的知识库'}});\n"
         "if (!made.ok) throw new Error(JSON.stringify(made));\n"
         "localStorage.setItem('e2e-kb', made.value.id);");
    const pid_t kb = sidecar("quorvane_kb");
    ASSERT_NE(kb, 0) << output();
    ASSERT_EQ(::kill(kb, SIGKILL), 0);
    STEP(
        "await until('the offer in the knowledge-base notice', () => "
        "named('重新启动知识库服务', document.querySelector(\"[aria-label='知识库提示']\")));");
    shot("05-kb-restart-offered");
    STEP(
        "click('the restart', () => named('重新启动知识库服务'));\n"
        "await until('the notice gone', () => !document.querySelector(\"[aria-label='知识库提示']\"));");
    EXPECT_NE(sidecar("quorvane_kb"), kb);
    STEP(key_set +
         "const c = await call('kb_get_connection', {});\n"
         "if (!c.ok || !c.value.master_key_set) throw new Error('no key: ' + JSON.stringify(c));\n"
         "const r = await call('kb_search', {kbId: localStorage.getItem('e2e-kb'), "
         "payload: {query: '向量检索', top_k: 3}});\n"
         "if (!r.ok) throw new Error(JSON.stringify(r));");
    EXPECT_TRUE(qv::e2e::alive(app_pid_)) << output();
}

}  // namespace
