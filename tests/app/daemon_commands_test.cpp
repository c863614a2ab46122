// The daemon-backed commands as the dispatcher runs them: the client comes from the shared state.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "fixtures/parsed_result.hpp"
#include "commands/command_table.hpp"
#include "commands/registry.hpp"
#include "commands/sys.hpp"
#include "commands/user.hpp"
#include "core/app_state.hpp"
#include "fixtures/scripted_server.hpp"

using qv::test::Reply;
using qv::test::ScriptedServer;

namespace {

// Each test gets a fresh AppState with no daemon port or token, and a registry that starts from
// the placeholder set with the user and sys commands installed over it.
class DaemonCommands : public ::testing::Test {
protected:
    DaemonCommands() : registry_(qv::app::CommandRegistry::with_placeholders()) {
        qv::app::install_user_commands(registry_);
        qv::app::install_sys_commands(registry_);
    }

    // find_command must know the name, since its result is dereferenced. The registry's reply is
    // passed through qv::test::parsed to give either the JSON value or the error text.
    std::expected<nlohmann::json, std::string> call(const char* name, const char* args) {
        return qv::test::parsed(registry_.invoke(*qv::app::find_command(name), args, state_));
    }

    void connect(const ScriptedServer& server) {
        state_.server_data.with([&](qv::app::ServerData& d) {
            d.port = server.port();
            // The token carries spaces and a newline on purpose. The export test expects the
            // Authorization header to read just tok, so the commands trim it before sending.
            d.token = "  tok \n";
        });
    }

    qv::app::AppState state_;
    qv::app::CommandRegistry registry_;
};

const std::string kNotRunning = R"("quorvane_server进程未启动，请按下方提示操作")";

// There is no connect call here, so server_data holds no port or token and each command fails with
// kNotRunning.
TEST_F(DaemonCommands, WithoutADaemonTokenNothingIsSent) {
    for (const char* name : {"sys_export", "sys_import"}) {
        EXPECT_EQ(call(name, R"({"path":"/tmp/x.qvd"})"), std::unexpected(kNotRunning)) << name;
    }
    EXPECT_EQ(call("update_profile", R"({"name":"新名字"})"), std::unexpected(kNotRunning));
    // Bad input is reported before the missing daemon.
    auto bad = call("update_profile", "{}");
    // Asserted first because error() on an expected that holds a value is undefined.
    ASSERT_FALSE(bad.has_value());
    EXPECT_NE(bad.error(), kNotRunning);
}

TEST_F(DaemonCommands, ExportReachesTheReportedDaemonWithTheTrimmedToken) {
    ScriptedServer server;
    server.add(Reply(200).body(
        R"({"code":0,"msg":"ok","data":{"file_path":"a.qvd","total_tables":1,"processed_tables":1,)"
        R"("total_records":3,"processing_time":"1s"}})"));
    connect(server);
    auto got = call("sys_export", R"({"path":"a.qvd"})");
    ASSERT_TRUE(got.has_value()) << got.error();
    // The command returns the reply's data object, so its fields are read at the top level of the
    // result.
    EXPECT_EQ((*got)["total_records"], 3);
    // Exactly one request is sent, with no second call to the daemon.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target, "/sys/export");
    EXPECT_EQ(server.requests()[0].header("Authorization"), "tok");
}

TEST_F(DaemonCommands, ProfileUpdateKeepsTheUserReadBack) {
    ScriptedServer server;
    // Replies are served in the order they were added. The first answers the update, and the
    // second is the user read back afterwards, whose name the command returns.
    server.add(Reply(200).body(R"({"code":0,"msg":"ok"})"));
    server.add(Reply(200).body(
        R"({"code":0,"msg":"ok","data":{"id":1,"created_at":"c","updated_at":"u","name":"新名字",)"
        R"("avatar":"","open_id":"o","secure":{"openID":"o","logged":true}}})"));
    connect(server);
    auto got = call("update_profile", R"({"name":" 新名字 "})");
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ((*got)["name"], "新名字");
    // The read-back user is also cached in server_data. It is copied out through with(), like
    // every other access to server_data.
    auto cached = state_.server_data.with([](const qv::app::ServerData& d) { return d.user; });
    ASSERT_TRUE(cached.has_value());
    EXPECT_EQ(cached->id, 1);
    EXPECT_EQ(cached->name, "新名字");
}

}  // namespace
