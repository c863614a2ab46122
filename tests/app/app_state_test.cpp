/*
 * Exercises AppState, the shared holder of child process handles, daemon and knowledge-base
 * connection records, sidecar statuses, publish task lists, cancel tokens and pending saves, each
 * kept behind a wrapper that is read with copy() or changed under lock() or with(), plus atomic
 * flags. The connection getters turn a record into a ConnectionInfo or into an error carrying a
 * message. The exiting and kb_rebuilding flags are shared between threads.
 */
#include "core/app_state.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using qv::app::AppError;
using qv::app::AppState;
using qv::app::ConnectionInfo;
using qv::app::KbServerData;
using qv::app::ServerData;
using qv::app::SidecarStatus;

TEST(AppState, StartsEmpty) {
    AppState s;
    EXPECT_EQ(s.daemon_child.copy(), nullptr);
    EXPECT_EQ(s.kb_child.copy(), nullptr);
    EXPECT_EQ(s.server_data.copy(), ServerData{});
    EXPECT_FALSE(s.server_data.copy().logged_in);
    EXPECT_EQ(s.kb_data.copy(), KbServerData{});
    EXPECT_EQ(s.daemon_status.copy(), SidecarStatus::starting());
    EXPECT_EQ(s.kb_status.copy().state, SidecarStatus::State::Starting);
    EXPECT_TRUE(s.publish_tasks.lock()->empty());
    EXPECT_TRUE(s.publish_queue.lock()->empty());
    EXPECT_FALSE(s.sse_listener_token.lock()->has_value());
    EXPECT_FALSE(s.pending_save_data.lock()->has_value());
    EXPECT_FALSE(s.pending_save_markdown.lock()->has_value());
    EXPECT_FALSE(s.sidecar_update_token.lock()->has_value());
    EXPECT_FALSE(s.pandoc_install_token.lock()->has_value());
    // kb_rebuilding is held through a shared pointer, which must already exist when construction
    // ends.
    ASSERT_NE(s.kb_rebuilding, nullptr);
    EXPECT_FALSE(s.kb_rebuilding->load());
    EXPECT_FALSE(s.exiting.load());
    EXPECT_FALSE(s.startup_blocked.load());
}

TEST(AppState, DaemonConnectionInfo) {
    AppState s;
    EXPECT_EQ(s.get_connection_info().error(), AppError::message("服务未启动，请稍候重试"));

    // A port alone is not enough: the token decides.
    s.server_data.lock()->port = 9000;
    EXPECT_EQ(s.get_connection_info().error(), AppError::message("服务未启动，请稍候重试"));

    // With a token and no port, the daemon address falls back to 8910; the token is returned
    // unchanged, spaces included.
    s.server_data.with([](ServerData& d) {
        d.port.reset();
        d.token = " tok ";
    });
    EXPECT_EQ(s.get_connection_info(), (ConnectionInfo{8910, " tok "}));

    s.server_data.lock()->port = 43210;
    EXPECT_EQ(s.get_connection_info(), (ConnectionInfo{43210, " tok "}));

    // An empty token still counts as reported.
    s.server_data.lock()->token = "";
    EXPECT_EQ(s.get_connection_info(), (ConnectionInfo{43210, ""}));

    // The exit sequence's reset makes the daemon unreachable again.
    *s.server_data.lock() = ServerData{};
    EXPECT_FALSE(s.get_connection_info().has_value());
}

TEST(AppState, KnowledgeBaseConnectionInfo) {
    AppState s;
    // Neither token nor port: the token is tested first.
    EXPECT_EQ(s.get_kb_connection_info().error(), AppError::message("知识库服务未就绪，请稍候重试"));

    s.kb_data.lock()->port = 7000;
    EXPECT_EQ(s.get_kb_connection_info().error(), AppError::message("知识库服务未就绪，请稍候重试"));

    s.kb_data.with([](KbServerData& d) {
        d.port.reset();
        d.token = "k";
    });
    // Unlike the daemon record, a knowledge-base token without a port has no default port and
    // gives its own error.
    EXPECT_EQ(s.get_kb_connection_info().error(), AppError::message("知识库端口未就绪"));

    s.kb_data.with([](KbServerData& d) {
        d.port = 7000;
        d.token = "";
        d.master_key_injected = true;
    });
    EXPECT_EQ(s.get_kb_connection_info(), (ConnectionInfo{7000, ""}));

    // After the service is stopped its record is emptied, flag included.
    *s.kb_data.lock() = KbServerData{};
    EXPECT_EQ(s.get_kb_connection_info().error(), AppError::message("知识库服务未就绪，请稍候重试"));
    EXPECT_FALSE(s.kb_data.copy().master_key_injected);
}

TEST(AppState, OnlyOneCallerSeesTheExitFlagChange) {
    AppState s;
    std::atomic<int> first{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            // exchange returns the old value, so only the thread that turns false into true counts
            // itself, however the eight threads interleave.
            if (!s.exiting.exchange(true)) ++first;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(first.load(), 1);
    EXPECT_TRUE(s.exiting.exchange(true));  // a second exit request sees it set
}

TEST(AppState, RebuildFlagOutlivesTheStateHolder) {
    std::shared_ptr<std::atomic<bool>> held;
    {
        AppState s;
        EXPECT_FALSE(s.kb_rebuilding->exchange(true));
        // Copying the shared pointer keeps the flag alive after AppState is destroyed, so a holder
        // that outlives the state can still read and reset it.
        held = s.kb_rebuilding;
    }
    EXPECT_TRUE(held->load());
    held->store(false);
}

}  // namespace
