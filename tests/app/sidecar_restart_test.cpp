#include "server/sidecar_restart.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands/registry.hpp"
#include "util/token_claim.hpp"
#include "commands/sidecar_restart.hpp"
#include "shell/testing/recording_event_sink.hpp"

namespace {

using namespace std::chrono_literals;
using qv::app::AppState;
using qv::app::SidecarKind;
using qv::app::SidecarRestarts;
using qv::app::SidecarStatus;

const std::string kDaemonStopped = "后台服务已停止运行，请重新启动 Quorvane 以恢复";

qv::Guarded<SidecarStatus>& status_of(AppState& state, SidecarKind kind) {
    return kind == SidecarKind::Server ? state.daemon_status : state.kb_status;
}

// Starts as the application's does as far as the status goes; a start may be held until released.
class FakeControl final : public qv::app::SidecarControl {
  public:
    explicit FakeControl(AppState& state) : state_(state) {}

    void stop(SidecarKind kind) override { record(kind == SidecarKind::Server ? "stop server" : "stop kb"); }
    std::expected<void, std::string> start(SidecarKind kind) override {
        record(kind == SidecarKind::Server ? "start server" : "start kb");
        if (hold) {
            entered.set_value();
            release.get_future().wait();
        }
        if (fail) return std::unexpected(std::string("启动 quorvane_server 失败: Exec format error"));
        *status_of(state_, kind).lock() = SidecarStatus::running();
        return {};
    }
    std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    bool hold = false;
    bool fail = false;
    std::promise<void> entered;
    std::promise<void> release;

  private:
    void record(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    AppState& state_;
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

// The reader's part once the process ended by itself: Failed, then the report.
qv::app::StoppedReport end_by_itself(AppState& state, SidecarRestarts& restarts, SidecarKind kind) {
    *status_of(state, kind).lock() = SidecarStatus::failed(kDaemonStopped);
    return restarts.stopped(kind, kDaemonStopped);
}

// A sidecar that ends again within a minute of its restart is not offered again, and a restart
// asked for anyway is refused without a start; one that lasted a minute is offered as before.
TEST(SidecarRestart, OneThatEndsWithinAMinuteOfItsRestartIsNotOfferedAgain) {
    struct Case {
        SidecarKind kind;
        std::chrono::seconds lasted;
        bool offered_again;
    };
    const std::vector<Case> cases = {
        {SidecarKind::Server, 0s, false}, {SidecarKind::Server, 59s, false}, {SidecarKind::Server, 60s, true},
        {SidecarKind::Kb, 59s, false},    {SidecarKind::Kb, 3600s, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(qv::app::executable_name(c.kind)) + " lasted " +
                     std::to_string(c.lasted.count()));
        AppState state;
        FakeControl control(state);
        qv::shell::testing::RecordingEventSink sink;
        qv::ManualClock clock;
        int listener_stops = 0;
        SidecarRestarts restarts({.state = state,
                                  .control = control,
                                  .events = sink,
                                  .before_daemon_start = [&] { ++listener_stops; },
                                  .clock = &clock});

        // The first end, long after launch, offers the restart.
        clock.advance(10min);
        const auto first = end_by_itself(state, restarts, c.kind);
        EXPECT_EQ(first.message, kDaemonStopped);
        EXPECT_TRUE(first.restartable);
        ASSERT_TRUE(restarts.restart(c.kind));
        EXPECT_EQ(status_of(state, c.kind).copy(), SidecarStatus::running());
        EXPECT_EQ(listener_stops, c.kind == SidecarKind::Server ? 1 : 0);

        clock.advance(c.lasted);
        const auto second = end_by_itself(state, restarts, c.kind);
        EXPECT_EQ(second.restartable, c.offered_again);
        EXPECT_EQ(second.message, c.offered_again ? kDaemonStopped : qv::app::restart_given_up_text(c.kind));

        // Asked anyway, later still: refused while given up, started otherwise.
        clock.advance(1h);
        auto again = restarts.restart(c.kind);
        EXPECT_EQ(again.has_value(), c.offered_again);
        if (!again) {
            EXPECT_EQ(again.error().text(), qv::app::restart_given_up_text(c.kind));
        }
        EXPECT_EQ(control.calls().size(), c.offered_again ? 4u : 2u);  // a stop and a start per restart
        if (!c.offered_again) {
            EXPECT_TRUE(end_by_itself(state, restarts, c.kind).message.find("不到一分钟") !=
                        std::string::npos);
        }
    }
}

// Only a sidecar that failed starts again, and one start at a time: a second restart while the first
// still starts, a restart during the start at launch and one of a running sidecar are refused,
// so no second process is ever started beside the first.
TEST(SidecarRestart, StartsOnlyAFailedSidecarAndOnlyOnce) {
    AppState state;
    FakeControl control(state);
    control.hold = true;
    qv::shell::testing::RecordingEventSink sink;
    SidecarRestarts restarts({.state = state, .control = control, .events = sink});

    // The start at launch has not ended: the status is still the first one.
    auto during_launch = restarts.restart(SidecarKind::Server);
    ASSERT_FALSE(during_launch);
    EXPECT_EQ(during_launch.error().text(), "后台服务正在启动，请稍候");

    *state.daemon_status.lock() = SidecarStatus::failed(kDaemonStopped);
    auto entered = control.entered.get_future();
    auto first = std::async(std::launch::async, [&] { return restarts.restart(SidecarKind::Server); });
    ASSERT_EQ(entered.wait_for(20s), std::future_status::ready);
    auto second = restarts.restart(SidecarKind::Server);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text(), "后台服务正在启动，请稍候");
    control.release.set_value();
    ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(first.get());

    auto running = restarts.restart(SidecarKind::Server);
    ASSERT_FALSE(running);
    EXPECT_EQ(running.error().text(), "后台服务正在运行，无需重新启动");

    // Nor beside a sidecar update, which stops and starts the same processes, nor once the exit began.
    *state.daemon_status.lock() = SidecarStatus::failed(kDaemonStopped);
    {
        auto update = qv::TokenClaim::take(state.sidecar_update_token);
        ASSERT_TRUE(update);
        auto during_update = restarts.restart(SidecarKind::Server);
        ASSERT_FALSE(during_update);
        EXPECT_EQ(during_update.error().text(), "已有后端更新进行中，请稍后再试");
    }
    state.exiting.store(true);
    auto exiting = restarts.restart(SidecarKind::Server);
    ASSERT_FALSE(exiting);
    EXPECT_EQ(exiting.error().text(), "后台服务正在随应用退出");
    EXPECT_EQ(state.daemon_status.copy(), SidecarStatus::failed(kDaemonStopped));
    EXPECT_EQ(control.calls(), (std::vector<std::string>{"stop server", "start server"}));
    EXPECT_TRUE(sink.sent().empty());
}

// A restart whose start fails is reported as any failed start is, and may be asked for again.
TEST(SidecarRestart, AFailedStartIsReportedAndMayBeTriedAgain) {
    AppState state;
    FakeControl control(state);
    control.fail = true;
    qv::shell::testing::RecordingEventSink sink;
    SidecarRestarts restarts({.state = state, .control = control, .events = sink});
    *state.daemon_status.lock() = SidecarStatus::failed(kDaemonStopped);

    auto failed = restarts.restart(SidecarKind::Server);
    ASSERT_FALSE(failed);
    const std::string text = "启动 quorvane_server 失败: Exec format error";
    EXPECT_EQ(failed.error().text(), text);
    EXPECT_EQ(state.daemon_status.copy(), SidecarStatus::failed(text));
    const auto errors = sink.named("daemon:error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].payload, (nlohmann::json{{"message", text}}));

    control.fail = false;
    EXPECT_TRUE(restarts.restart(SidecarKind::Server));
}

// The command names the sidecar by its executable; another name starts nothing.
TEST(SidecarRestart, TheCommandNamesTheSidecarByItsExecutable) {
    AppState state;
    FakeControl control(state);
    qv::shell::testing::RecordingEventSink sink;
    SidecarRestarts restarts({.state = state, .control = control, .events = sink});
    auto registry = qv::app::CommandRegistry::with_placeholders();
    qv::app::install_restart_command(registry, restarts);
    const auto* command = qv::app::find_command("restart_sidecar");
    ASSERT_NE(command, nullptr);
    *state.kb_status.lock() = SidecarStatus::failed("知识库服务已停止运行，请重新启动 Quorvane 以恢复");

    EXPECT_EQ(registry.invoke(*command, R"({"sidecar":"server"})", state).error(),
              R"("参数无效: 未知的后台组件: server")");
    auto done = registry.invoke(*command, R"({"sidecar":"quorvane_kb"})", state);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->str(), "null");
    EXPECT_EQ(control.calls(), (std::vector<std::string>{"stop kb", "start kb"}));
}

}  // namespace
