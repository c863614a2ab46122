// The browser and sync settings at the daemon, and outside links handed to the desktop.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "commands/browser.hpp"
#include "commands/command_table.hpp"
#include "commands/registry.hpp"
#include "core/app_state.hpp"
#include "fixtures/parsed_result.hpp"
#include "fixtures/scripted_server.hpp"
#include "shell/testing/recording_opener.hpp"

using qv::test::Reply;
using qv::test::ScriptedServer;

namespace {

// A user record left open on purpose: it closes the nested secure object but not the user object,
// so each reply appends either "}}" to close the user and the reply, or a ",\"set\":{...}}}" tail
// that adds settings before closing.
const std::string kUser = R"({"id":1,"created_at":"c","updated_at":"u","name":"n","avatar":"","open_id":"o",)"
                          R"("secure":{"openID":"o","logged":true})";

// Each test gets a registry whose rows all start as placeholders, with the browser rows then
// installed against the recording opener. It also gets a fresh AppState with no server port, so
// commands see no daemon until connect() runs.
class BrowserCommands : public ::testing::Test {
protected:
    BrowserCommands() : registry_(qv::app::CommandRegistry::with_placeholders()) {
        qv::app::install_browser_commands(registry_, opener_);
    }

    // Runs one command by table name and parses its result through qv::test::parsed. The found row
    // is dereferenced unchecked, so the name must exist in the command table.
    std::expected<nlohmann::json, std::string> call(const char* name, const std::string& args) {
        return qv::test::parsed(registry_.invoke(*qv::app::find_command(name), args, state_));
    }

    // Writes the scripted server's port and a token into the shared server data through its `with`
    // accessor. Without this, daemon-bound commands answer with the not-started message, as
    // set_user_sys does before any server exists.
    void connect(const ScriptedServer& server) {
        state_.server_data.with([&](qv::app::ServerData& d) {
            d.port = server.port();
            d.token = "tok";
        });
    }

    // Builds the full five-field {"settings":{...}} argument, varying only the browser type and
    // the executable path.
    static std::string settings_arg(int type, const std::string& path) {
        return nlohmann::json{{"settings", {{"watchEnable", true}, {"watchInterval", 5}, {"browserType", type},
                                            {"fingerBrowser", path}, {"proxyCheckAddr", "https://x.test"}}}}
            .dump();
    }

    qv::shell::testing::RecordingOpener opener_;
    qv::app::AppState state_;
    qv::app::CommandRegistry registry_;
};

// The four replies are consumed in order by four get_user_sys calls: one without "set" (defaults),
// one with stored settings, one with no data, and one whose browserType is null.
TEST_F(BrowserCommands, SettingsComeFromTheUserRecordOrTheDefaults) {
    ScriptedServer server;
    server.add(Reply(200).body(R"({"code":0,"msg":"ok","data":)" + kUser + "}}"));
    server.add(Reply(200).body(R"({"code":0,"msg":"ok","data":)" + kUser +
                               R"(,"set":{"browserType":3,"fingerBrowser":"/opt/fb"}}})"));
    server.add(Reply(200).body(R"({"code":0,"msg":"ok"})"));
    server.add(Reply(200).body(R"({"code":0,"msg":"ok","data":)" + kUser + R"(,"set":{"browserType":null}}})"));
    connect(server);

    // invoke is called directly so the exact serialized text, key order included, can be compared
    // against the defaults.
    auto defaults = registry_.invoke(*qv::app::find_command("get_user_sys"), "{}", state_);
    ASSERT_TRUE(defaults.has_value()) << defaults.error();
    EXPECT_EQ(defaults->str(), R"({"watchEnable":true,"watchInterval":30,"browserType":1,)"
                               R"("fingerBrowser":"","proxyCheckAddr":"https://www.baidu.com"})");
    auto stored = call("get_user_sys", "{}");
    ASSERT_TRUE(stored.has_value()) << stored.error();
    EXPECT_EQ((*stored)["watchEnable"], false);  // a stored record without the key reads off
    EXPECT_EQ((*stored)["browserType"], 3);
    EXPECT_EQ((*stored)["fingerBrowser"], "/opt/fb");
    // The third reply has code 0 but no data field, which yields the fixed lookup-failure message
    // rather than a parse error.
    EXPECT_EQ(call("get_user_sys", "{}"), std::unexpected(std::string(R"("获取用户信息失败")")));
    auto bad = call("get_user_sys", "{}");
    ASSERT_FALSE(bad.has_value());
    // Only the prefix is checked, because the parser's own detail follows it.
    EXPECT_TRUE(bad.error().starts_with(R"("响应解析失败: )")) << bad.error();
    EXPECT_EQ(server.requests()[0].target, "/user/info");
}

// Types 0 and 4 fall outside 1..3, and a path of spaces, a tab and an ideographic space counts as
// empty for type 3. Each is refused as a JSON string before any daemon is contacted.
TEST_F(BrowserCommands, SetChecksTheRecordBeforeTheDaemonAndSendsItWhole) {
    const std::pair<std::string, std::string> refused[] = {
        {settings_arg(0, ""), "浏览器类型必须是 1（Chrome）、2（Edge）或 3（指纹浏览器）"},
        {settings_arg(4, "/x"), "浏览器类型必须是 1（Chrome）、2（Edge）或 3（指纹浏览器）"},
        {settings_arg(3, " \t\u3000"), "使用指纹浏览器时，需要指定可执行文件路径"},
    };
    for (const auto& [args, detail] : refused) {  // no daemon at all: the check still answers first
        EXPECT_EQ(call("set_user_sys", args), std::unexpected(nlohmann::json("参数无效: " + detail).dump())) << args;
    }
    EXPECT_EQ(call("set_user_sys", settings_arg(1, "")),
              std::unexpected(std::string(R"("quorvane_server进程未启动，请按下方提示操作")")));

    ScriptedServer server;
    server.add(Reply(200).body(R"({"code":0,"msg":"ok","data":{"anything":1}})"));
    server.add(Reply(200).body(R"({"code":0,"msg":"ok"})"));
    server.add(Reply(200).body(R"({"code":403,"msg":"未登录"})"));
    connect(server);
    // The path is sent untrimmed (see reqs[0].body), so trimming applies only to the emptiness
    // check.
    EXPECT_EQ(call("set_user_sys", settings_arg(3, " /opt/my browser ")), nlohmann::json(nullptr));
    // A partial record is completed from the defaults, with watchEnable false, before it is sent
    // whole.
    EXPECT_EQ(call("set_user_sys", R"({"settings":{"browserType":2}})"), nlohmann::json(nullptr));
    // A nonzero reply code turns the reply's msg into the error.
    EXPECT_EQ(call("set_user_sys", settings_arg(1, "/kept")), std::unexpected(std::string(R"("未登录")")));
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].target, "/user/set");
    EXPECT_EQ(reqs[0].body, R"({"watchEnable":true,"watchInterval":5,"browserType":3,)"
                            R"("fingerBrowser":" /opt/my browser ","proxyCheckAddr":"https://x.test"})");
    EXPECT_EQ(reqs[1].body, R"({"watchEnable":false,"watchInterval":30,"browserType":2,)"
                            R"("fingerBrowser":"","proxyCheckAddr":"https://www.baidu.com"})");
    // A record of the wrong shape never reaches the body.
    EXPECT_FALSE(call("set_user_sys", R"({"settings":{"watchInterval":12.5}})").has_value());
    EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(BrowserCommands, OnlyWebAddressesAreOpenedAndThenTrimmed) {
    EXPECT_EQ(call("open_external_url", R"({"url":"  https://quorvane.app/docs \n"})"), nlohmann::json(nullptr));
    EXPECT_EQ(call("open_external_url", R"({"url":"http://"})"), nlohmann::json(nullptr));
    for (const char* url : {"HTTPS://x.test", "ftp://x.test", "mailto:a@b.c", "", "javascript:alert(1)", " file:///etc"}) {
        EXPECT_EQ(call("open_external_url", nlohmann::json{{"url", url}}.dump()),
                  std::unexpected(std::string(R"("参数无效: 仅支持 http/https 链接")")))
            << url;
    }
    // Only the two accepted URLs reached the opener, already trimmed.
    EXPECT_EQ(opener_.opened, (std::vector<std::string>{"https://quorvane.app/docs", "http://"}));

    // fail_with makes the opener fail, and its text is appended to the open-failed prefix.
    opener_.fail_with = "no handler";
    EXPECT_EQ(call("open_external_url", R"({"url":"https://x.test"})"),
              std::unexpected(std::string(R"("打开链接失败: no handler")")));
}

}  // namespace
