// Signing in and out through the commands, against the stand-in daemon and a running knowledge-base
// service, each started as its own process under a temporary home.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "fixtures/parsed_result.hpp"
#include "commands/auth.hpp"
#include "commands/command_table.hpp"
#include "commands/registry.hpp"
#include "core/app_state.hpp"
#include "fixtures/child_process.hpp"
#include "fixtures/scripted_server.hpp"
#include "fixtures/test_paths.hpp"
#include "http/client.hpp"
#include "shell/testing/recording_event_sink.hpp"

using qv::app::AppState;
using qv::test::ChildProcess;
using qv::test::Reply;
using qv::test::ScriptedServer;
using qv::test::TempDir;

namespace {

using namespace std::chrono_literals;

// The first line of a sidecar that carries "auth", as the supervision would read it; none when it
// ended or printed a fatal line first.
std::optional<nlohmann::json> first_state_line(ChildProcess& child) {
    for (int i = 0; i < 20; ++i) {
        auto line = child.read_line(15s);
        if (!line) break;
        auto j = nlohmann::json::parse(*line, nullptr, false);
        if (j.is_object() && j.contains("auth")) return j;
        if (j.is_object() && j.value("error", false)) break;
    }
    return std::nullopt;
}

std::string rejected(const std::string& text) { return nlohmann::json(text).dump(); }

class AuthCommands : public ::testing::Test {
protected:
    AuthCommands() : registry_(qv::app::CommandRegistry::with_placeholders()) {
        qv::app::install_auth_commands(registry_, events_,
                                       {.ensure_listener = [this] { ++listener_starts_; },
                                        .clear_notifications = [this] { ++notification_clears_; }});
    }

    std::expected<nlohmann::json, std::string> call(const char* name, const nlohmann::json& args = nlohmann::json::object()) {
        return qv::test::parsed(registry_.invoke(*qv::app::find_command(name), args.dump(), state_));
    }

    void start_daemon() {
        daemon_ = std::make_unique<ChildProcess>(qv::test::bin_dir() / "quorvane_server", std::vector<std::string>{},
                                                 ChildProcess::Env{{"HOME", home_.path().string()},
                                                                   {"QUORVANE_STANDIN_HOME", (home_.path() / "standin").string()}});
        auto line = first_state_line(*daemon_);
        ASSERT_TRUE(line.has_value()) << daemon_->stderr_text();
        state_.server_data.with([&](qv::app::ServerData& d) {
            d.token = (*line)["auth"].get<std::string>();
            d.port = (*line)["port"].get<std::uint16_t>();
            d.logged_in = line->value("login", false);
        });
    }

    // Suites run side by side and may race for the service's port; it then reports a fatal line and
    // is started again.
    void start_kb() {
        std::optional<nlohmann::json> line;
        for (int attempt = 0; attempt < 3 && !line; ++attempt) {
            kb_ = std::make_unique<ChildProcess>(qv::test::bin_dir() / "quorvane_kb", std::vector<std::string>{},
                                                 ChildProcess::Env{{"HOME", kb_home_.path().string()}});
            line = first_state_line(*kb_);
        }
        ASSERT_TRUE(line.has_value()) << kb_->stderr_text();
        state_.kb_data.with([&](qv::app::KbServerData& d) {
            d.token = (*line)["auth"].get<std::string>();
            d.port = (*line)["port"].get<std::uint16_t>();
        });
    }

    // What the knowledge-base service itself says about its key.
    bool kb_holds_key() {
        auto conn = state_.get_kb_connection_info();
        EXPECT_TRUE(conn.has_value());
        if (!conn) return false;
        qv::http::Request req{.method = "GET",
                              .url = "http://127.0.0.1:" + std::to_string(conn->port) + "/api/v1/config/master-key/status"};
        req.add_header("Authorization", conn->token);
        req.proxy = qv::http::ProxyProfile::direct();
        auto reply = qv::http::send(req);
        EXPECT_TRUE(reply.has_value());
        if (!reply) return false;
        auto j = nlohmann::json::parse(reply->body, nullptr, false);
        EXPECT_TRUE(j.is_object()) << reply->body;
        return j.is_object() && j["data"].value("set", false);
    }

    std::optional<qv::app::UserInfo> cached_user() {
        return state_.server_data.with([](const qv::app::ServerData& d) { return d.user; });
    }
    bool logged_in() {
        return state_.server_data.with([](const qv::app::ServerData& d) { return d.logged_in; });
    }

    TempDir home_;
    TempDir kb_home_;
    std::unique_ptr<ChildProcess> daemon_;
    std::unique_ptr<ChildProcess> kb_;
    AppState state_;
    qv::shell::testing::RecordingEventSink events_;
    int listener_starts_ = 0;
    int notification_clears_ = 0;
    qv::app::CommandRegistry registry_;
};

const std::string kBadFormat = "参数无效: 验证码格式不正确";
const std::string kBadChars = "参数无效: 验证码只能包含字母和数字";
const std::string kRefused = "验证码无效";  // the daemon's own text, passed through

std::string times(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

TEST_F(AuthCommands, CodeTableAgainstTheDaemon) {
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    struct Case {
        std::string code;
        std::optional<std::string> error;  // none: signed in
    };
    const Case cases[] = {
        {"", "参数无效: 验证码不能为空"},
        {" \t\u3000 ", "参数无效: 验证码不能为空"},
        {times("a", 33), kBadFormat},
        {times("码", 11), kBadFormat},                  // 33 bytes
        {"!" + times("a", 32), kBadFormat},              // the length is tested first
        {"abc-123", kBadChars},
        {"12 34", kBadChars},
        {times("a", 32), kRefused},                      // passes the check; the daemon refuses it
        {times("码", 10), kRefused},
        {"١٢٣٤٥٦", kRefused},                            // digits of another script pass the check
        {"12345", kRefused},
        {"  123456 \n", std::nullopt},                   // reaches the daemon trimmed
    };
    for (const auto& c : cases) {
        auto got = call("verify_code", {{"code", c.code}});
        if (c.error) {
            EXPECT_EQ(got, std::unexpected(rejected(*c.error))) << c.code;
            EXPECT_FALSE(cached_user().has_value()) << c.code;
            EXPECT_FALSE(logged_in()) << c.code;
            continue;
        }
        ASSERT_TRUE(got.has_value()) << got.error();
        EXPECT_EQ((*got)["success"], true);
        EXPECT_EQ((*got)["message"], "登录成功");
        ASSERT_TRUE((*got)["user"].is_object());
        auto user = cached_user();
        ASSERT_TRUE(user.has_value());
        EXPECT_EQ((*got)["user"]["open_id"], user->open_id);
        EXPECT_TRUE(logged_in());
    }
    // The daemon announced the sign-in on its own output.
    bool announced = false;
    for (int i = 0; i < 5 && !announced; ++i) {
        auto line = daemon_->read_line(5s);
        if (!line) break;
        announced = nlohmann::json::parse(*line, nullptr, false).value("login", false);
    }
    EXPECT_TRUE(announced);
}

// Letters and digits by the Unicode properties, not by general category: marks pass only where they
// are part of a script's letters.
TEST(ValidateCode, UnicodeLettersAndDigits) {
    struct Case {
        const char* code;
        bool accepted;
    };
    const Case cases[] = {
        {"\u0301", false},            // a lone combining accent
        {"ab\u0301", false},          // and after a letter
        {"\u20DD1", false},           // an enclosing mark
        {"\u0915\u093F", true},      // Devanagari KA with its vowel sign (Other_Alphabetic)
        {"\u0E01\u0E34", true},      // Thai KO KAI with SARA I, a non-spacing mark that is alphabetic
        {"\u216B\u00BD\u00B2", true},  // a Roman numeral, a fraction, a superscript: numeric
        {"\u00E9\u00DF\u03A9", true},
        {"\u00B7", false},            // a middle dot is punctuation
        {"a\u200Db", false},          // a zero-width joiner is a format character
    };
    for (const auto& c : cases) {
        const auto got = qv::app::validate_code(c.code);
        EXPECT_EQ(got.has_value(), c.accepted) << c.code;
        if (!c.accepted && !got) {
            EXPECT_EQ(got.error().display(), kBadChars) << c.code;
        }
    }
}

TEST_F(AuthCommands, WithoutADaemonTokenABadCodeIsReportedFirst) {
    EXPECT_EQ(call("verify_code", {{"code", "a-b"}}), std::unexpected(rejected(kBadChars)));
    const std::string not_running = rejected("quorvane_server进程未启动，请按下方提示操作");
    EXPECT_EQ(call("verify_code", {{"code", "123456"}}), std::unexpected(not_running));
    EXPECT_EQ(call("get_user_info"), nlohmann::json(nullptr));  // logged out: nothing to ask
    state_.server_data.with([](qv::app::ServerData& d) { d.logged_in = true; });
    EXPECT_EQ(call("get_user_info"), std::unexpected(not_running));
    EXPECT_EQ(call("refresh_user_info"), std::unexpected(not_running));
    EXPECT_EQ(listener_starts_, 0);
}

TEST_F(AuthCommands, ABadCodeSendsNothingAndAReplyWithoutAUserChangesNothing) {
    ScriptedServer server;
    server.add(Reply(200).body(R"({"code":0,"msg":"ok","data":null})"));
    state_.server_data.with([&](qv::app::ServerData& d) {
        d.port = server.port();
        d.token = "tok";
    });
    EXPECT_FALSE(call("verify_code", {{"code", "abc-123"}}).has_value());
    EXPECT_TRUE(server.requests().empty());

    EXPECT_EQ(call("verify_code", {{"code", " 654321 "}}), std::unexpected(rejected("登录响应缺少用户信息")));
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target, "/user/login");
    EXPECT_EQ(nlohmann::json::parse(server.requests()[0].body), nlohmann::json({{"code", "654321"}}));
    EXPECT_FALSE(logged_in());
    EXPECT_FALSE(cached_user().has_value());
    EXPECT_EQ(listener_starts_, 0);
}

TEST_F(AuthCommands, SignInStartsTheListenerOnceAndHandsTheKeyToTheKnowledgeBase) {
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    ASSERT_NO_FATAL_FAILURE(start_kb());
    EXPECT_FALSE(kb_holds_key());

    auto signed_in = call("verify_code", {{"code", "123456"}});
    ASSERT_TRUE(signed_in.has_value()) << signed_in.error();
    EXPECT_EQ(listener_starts_, 1);
    EXPECT_TRUE(state_.kb_data.with([](const qv::app::KbServerData& d) { return d.master_key_injected; }));
    EXPECT_TRUE(kb_holds_key());

    // The cached user answers without starting the listener again.
    auto info = call("get_user_info");
    ASSERT_TRUE(info.has_value()) << info.error();
    EXPECT_EQ(*info, (*signed_in)["user"]);
    EXPECT_EQ(listener_starts_, 1);

    // With the cache empty, the user is read from the daemon and kept.
    state_.server_data.with([](qv::app::ServerData& d) { d.user.reset(); });
    info = call("get_user_info");
    ASSERT_TRUE(info.has_value()) << info.error();
    EXPECT_EQ(*info, (*signed_in)["user"]);
    EXPECT_TRUE(cached_user().has_value());

    // The daemon lost: the cached user is still given, a refresh gives none and keeps the cache.
    state_.server_data.with([](qv::app::ServerData& d) { d.logged_in = false; });
    EXPECT_EQ(call("get_user_info"), (*signed_in)["user"]);
    EXPECT_EQ(call("refresh_user_info"), nlohmann::json(nullptr));
    EXPECT_TRUE(cached_user().has_value());
    state_.server_data.with([](qv::app::ServerData& d) { d.logged_in = true; });
    EXPECT_EQ(call("refresh_user_info"), (*signed_in)["user"]);

    // Signing out leaves the service's key and the hand-over flag; signing in again starts the
    // listener again while the hand-over flag stays set.
    EXPECT_EQ(call("clear_auth_state"), nlohmann::json(nullptr));
    EXPECT_TRUE(kb_holds_key());
    ASSERT_TRUE(call("verify_code", {{"code", "123456"}}).has_value());
    EXPECT_EQ(listener_starts_, 2);
    EXPECT_TRUE(state_.kb_data.with([](const qv::app::KbServerData& d) { return d.master_key_injected; }));
}

TEST_F(AuthCommands, SignOutClearsTheStateAndCancelsAllPublishing) {
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    ASSERT_TRUE(call("verify_code", {{"code", "123456"}}).has_value());

    qv::CancelToken listener;
    qv::CancelToken running;
    state_.sse_listener_token.with([&](auto& t) { t = listener; });
    state_.publish_tasks.with([&](auto& m) { m["run-1"] = running; });
    state_.publish_queue.with([](auto& q) {
        for (const char* id : {"q-1", "q-2"}) {
            qv::app::QueuedPublishTask task;
            task.task_id = id;
            q.push_back(task);
        }
    });
    const auto before = state_.server_data.with([](const qv::app::ServerData& d) { return d; });

    EXPECT_EQ(call("clear_auth_state"), nlohmann::json(nullptr));
    EXPECT_TRUE(listener.is_cancelled());
    EXPECT_FALSE(state_.sse_listener_token.with([](auto& t) { return t.has_value(); }));
    EXPECT_TRUE(running.is_cancelled());
    EXPECT_TRUE(state_.publish_tasks.with([](auto& m) { return m.empty(); }));
    EXPECT_TRUE(state_.publish_queue.with([](auto& q) { return q.empty(); }));
    auto cancelled = events_.named("publish:cancelled");
    ASSERT_EQ(cancelled.size(), 3u);
    EXPECT_EQ(cancelled[0].payload, nlohmann::json({{"taskId", "run-1"}}));
    EXPECT_EQ(cancelled[1].payload, nlohmann::json({{"taskId", "q-1"}}));
    EXPECT_EQ(cancelled[2].payload, nlohmann::json({{"taskId", "q-2"}}));
    EXPECT_FALSE(cancelled[0].target.has_value());
    EXPECT_EQ(notification_clears_, 1);

    auto after = state_.server_data.with([](const qv::app::ServerData& d) { return d; });
    EXPECT_FALSE(after.logged_in);
    EXPECT_FALSE(after.user.has_value());
    EXPECT_EQ(after.token, before.token);  // the connection data stays
    EXPECT_EQ(after.port, before.port);

    // The daemon was told: it reports the sign-out on its output.
    bool announced = false;
    for (int i = 0; i < 5 && !announced; ++i) {
        auto line = daemon_->read_line(5s);
        if (!line) break;
        auto j = nlohmann::json::parse(*line, nullptr, false);
        announced = j.is_object() && j.contains("login") && j["login"] == false && !j.contains("auth");
    }
    EXPECT_TRUE(announced);
    EXPECT_EQ(call("get_user_info"), nlohmann::json(nullptr));
}

TEST_F(AuthCommands, SignOutWithoutADaemonStillClearsTheState) {
    state_.server_data.with([](qv::app::ServerData& d) {
        d.logged_in = true;
        d.user = qv::app::UserInfo{};
    });
    EXPECT_EQ(call("clear_auth_state"), nlohmann::json(nullptr));
    EXPECT_FALSE(logged_in());
    EXPECT_FALSE(cached_user().has_value());
    EXPECT_TRUE(events_.sent().empty());
}

}  // namespace
