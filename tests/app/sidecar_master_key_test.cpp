/*
 * Tests inject_master_key_if_logged_in, which posts the logged-in user's open id as the master key
 * to the knowledge-base service once its port and token are known, and records success in
 * kb_data.master_key_injected. Scripted servers supply chosen replies to check which envelopes
 * count as accepted, what gets logged and that the key never appears in a log line; a closed port
 * covers the request-failure path. The last test launches the real service binary, lets the kb
 * stdout reader's ready line trigger the hand-over through HandOver, confirms it through the
 * service's status endpoint, then shuts down and checks that the kb record is reset.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/app_state.hpp"
#include "fixtures/scripted_server.hpp"
#include "fixtures/test_paths.hpp"
#include "http/client.hpp"
#include "server/master_key.hpp"
#include "server/process.hpp"
#include "server/state_lines.hpp"

using qv::app::AppState;
using qv::test::Reply;
using qv::test::ScriptedServer;

namespace {

using namespace std::chrono_literals;

// id is fixed at 1, because only the open id matters to the key hand-over.
qv::app::UserInfo user_with(std::string open_id) {
    qv::app::UserInfo user;
    user.id = 1;
    user.open_id = std::move(open_id);
    return user;
}

struct Logged {
    std::vector<std::string> lines;
    // The returned sink captures this, so the Logged object must outlive every call made with it.
    qv::app::LogLine sink() {
        return [this](const std::string& l) { lines.push_back(l); };
    }
};

// Fills in the kb connection record; a null open_id leaves no user, which counts as logged out.
void ready(AppState& state, std::uint16_t port, std::string token, std::optional<std::string> open_id) {
    state.kb_data.with([&](auto& d) {
        d.port = port;
        d.token = std::move(token);
    });
    if (open_id) state.server_data.with([&](auto& d) { d.user = user_with(*open_id); });
}

bool injected(AppState& state) {
    return state.kb_data.with([](auto& d) { return d.master_key_injected; });
}

TEST(SidecarMasterKey, AcceptedOnlyOnAnAcceptingEnvelope) {
    struct Case {
        Reply reply;
        bool accepted;
        std::string log_start;  // empty: nothing logged
    };
    // Codes 0 and 200 are accepted, and 425 only with the already-set message. Any other code, an
    // unparsable body or a non-2xx status fails and logs the status line followed by the body.
    const Case cases[] = {
        {Reply(200).body(R"({"code":0,"msg":"ok","data":null})"), true, ""},
        {Reply(200).body(R"({"code":200,"msg":"ok"})"), true, ""},
        {Reply(200).body(R"({"code":425,"msg":"master key already set; ignored"})"), true, ""},
        {Reply(200).body(R"({"code":425,"msg":"provider missing"})"), false, "[kb] 注入主密钥失败: HTTP 200 OK "},
        {Reply(200).body(R"({"code":500,"msg":"boom"})"), false, "[kb] 注入主密钥失败: HTTP 200 OK "},
        {Reply(200).body("not json"), false, "[kb] 注入主密钥失败: HTTP 200 OK not json"},
        {Reply(401, "Unauthorized").body(""), false, "[kb] 注入主密钥失败: HTTP 401 Unauthorized"},
    };
    for (const auto& c : cases) {
        ScriptedServer server;
        server.add(c.reply);
        AppState state;
        // The token holds +, / and =, and the key keeps its surrounding spaces; both are expected
        // verbatim in the request.
        ready(state, server.port(), "Tok+/==", "  user key ");
        Logged log;
        qv::app::inject_master_key_if_logged_in(state, log.sink());
        EXPECT_EQ(injected(state), c.accepted) << c.log_start;
        if (c.log_start.empty()) {
            EXPECT_TRUE(log.lines.empty());
        } else {
            ASSERT_EQ(log.lines.size(), 1u);
            EXPECT_TRUE(log.lines[0].starts_with(c.log_start)) << log.lines[0];
            EXPECT_EQ(log.lines[0].find("user key"), std::string::npos);  // the key is never logged
        }
        // Each case's server has exactly one scripted reply, so request 0 is the one this call
        // made.
        auto req = server.wait_request(0, 5s);
        ASSERT_TRUE(req);
        EXPECT_EQ(req->method, "POST");
        EXPECT_EQ(req->target, "/api/v1/config/master-key");
        EXPECT_EQ(req->header("Authorization"), "Tok+/==");  // as stored, no scheme word
        EXPECT_EQ(nlohmann::json::parse(req->body), (nlohmann::json{{"key", "  user key "}}));
    }
}

TEST(SidecarMasterKey, SentOnceAndSilentStops) {
    ScriptedServer server;
    server.route("/api/v1/config/master-key", Reply(200).body(R"({"code":0,"msg":"ok"})"));
    // No user, an empty id, and an id made only of whitespace (including the ideographic space)
    // all count as logged out, so nothing is sent or logged.
    const std::optional<std::string> silent_users[] = {std::nullopt, "", " \t\u3000"};
    for (const auto& user : silent_users) {
        AppState state;
        ready(state, server.port(), "tok", user);
        Logged log;
        qv::app::inject_master_key_if_logged_in(state, log.sink());
        EXPECT_FALSE(injected(state));
        EXPECT_TRUE(log.lines.empty());
    }
    // A user without a kb port or token is not ready, so no request is made; this call relies on
    // the default log argument.
    AppState not_ready;
    not_ready.server_data.with([](auto& d) { d.user = user_with("k"); });
    qv::app::inject_master_key_if_logged_in(not_ready);
    EXPECT_TRUE(server.requests().empty());

    AppState state;
    ready(state, server.port(), "tok", "k");
    Logged log;
    qv::app::inject_master_key_if_logged_in(state, log.sink());
    ASSERT_TRUE(injected(state));
    // Once the key is injected, a later call sends nothing even though the user changed, because
    // the flag decides, not the user.
    state.server_data.with([](auto& d) { d.user = user_with("another user"); });
    qv::app::inject_master_key_if_logged_in(state, log.sink());
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(log.lines.empty());
}

TEST(SidecarMasterKey, GoneServiceIsARequestFailure) {
    std::uint16_t port = 0;
    {
        // The server is destroyed at the end of this block, leaving a port with nothing listening
        // on it.
        ScriptedServer closed;
        port = closed.port();
    }
    AppState state;
    ready(state, port, "tok", "k");
    Logged log;
    qv::app::inject_master_key_if_logged_in(state, log.sink());
    EXPECT_FALSE(injected(state));
    ASSERT_EQ(log.lines.size(), 1u);
    // A transport failure logs a different prefix from an HTTP-level rejection.
    EXPECT_TRUE(log.lines[0].starts_with("[kb] 注入主密钥请求失败: ")) << log.lines[0];
}

// The reader's ready line hands the key to a real running service.
class HandOver : public qv::app::KbEvents {
  public:
    explicit HandOver(AppState& s) : state(s) {}
    std::expected<void, std::string> state_changed(const qv::app::KbStatePayload&) override { return {}; }
    void fatal_error(const std::string&) override {}
    // Only the hand-over matters here; it runs on the reader's thread when the ready line arrives.
    void hand_over_master_key() override { qv::app::inject_master_key_if_logged_in(state); }
    void stopped(const std::string&) override {}
    AppState& state;
};

// The shutdown's by-name sweep and its pause become no-ops, so no same-named process elsewhere on
// the machine is signalled.
class NoSweep : public qv::app::ProcessKiller {
  public:
    void kill_by_name(std::string_view, std::string_view) override {}
    void pause(std::chrono::milliseconds) override {}
};

TEST(SidecarMasterKey, RealServiceTakesTheKeyFromTheReadyLine) {
    qv::test::TempDir home;
    ::setenv("HOME", home.path().c_str(), 1);  // each test runs in its own process
    AppState state;
    // Logging in before the service starts means the key must travel on the ready line, not
    // through a later login.
    state.server_data.with([](auto& d) { d.user = user_with(" real-open-id "); });
    HandOver events(state);
    std::thread reader, forwarder;
    // Suites run side by side and may race for the service's port; the service reports that as a
    // fatal line, and it is simply started again.
    for (int attempt = 0; attempt < 3 && !injected(state); ++attempt) {
        // Threads from a failed attempt are joined before their objects are reassigned, since
        // assigning to a joinable std::thread terminates the program.
        if (reader.joinable()) reader.join();
        if (forwarder.joinable()) forwarder.join();
        *state.kb_status.lock() = qv::app::SidecarStatus::running();
        // The status was just reset to running, so a Failed left by an earlier attempt does not
        // end the wait at once.
        auto child = qv::app::spawn_kb_daemon(qv::test::bin_dir() / "quorvane_kb");
        ASSERT_TRUE(child) << child.error();
        *state.kb_child.lock() = *child;
        // The pipe ends are taken from the child and moved into the threads; the reader stops when
        // the service's stdout closes.
        reader = std::thread([&, fd = (*child)->take_stdout()] { qv::app::read_kb_stdout(fd, state, events, [](auto&) {}); });
        forwarder = std::thread([fd = (*child)->take_stderr()] { qv::app::forward_stderr(fd, "quorvane_kb", [](auto&) {}); });
        // Waits up to 400 × 50 ms, about 20 seconds, for the key to land, and stops early once the
        // reader marks the service failed.
        for (int i = 0; i < 400 && !injected(state) &&
                        state.kb_status.copy().state != qv::app::SidecarStatus::State::Failed;
             ++i) {
            std::this_thread::sleep_for(50ms);
        }
        if (!injected(state)) {
            NoSweep none;
            // A failed attempt is stopped so that its reader and forwarder reach end of input and
            // can be joined.
            qv::app::shutdown_kb_server(state, none, [](auto&) {});
        }
    }
    ASSERT_TRUE(injected(state));
    auto conn = state.get_kb_connection_info();
    ASSERT_TRUE(conn);
    // The status endpoint is queried with the stored port and token, the same credentials the
    // hand-over used.
    qv::http::Request status{.url = "http://127.0.0.1:" + std::to_string(conn->port) + "/api/v1/config/master-key/status"};
    status.add_header("Authorization", conn->token);
    status.total_timeout = 5s;
    auto reply = qv::http::send(status);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(nlohmann::json::parse(reply->body)["data"]["set"], true);

    // A second hand-over to the same process sends nothing; after a stop the record is empty.
    qv::app::inject_master_key_if_logged_in(state);
    NoSweep none;
    qv::app::shutdown_kb_server(state, none, [](auto&) {});
    reader.join();
    forwarder.join();
    // Shutdown resets the kb record to its default, clearing the port, the token and the injected
    // flag.
    EXPECT_EQ(state.kb_data.copy(), qv::app::KbServerData{});
}

}  // namespace
