// The account, platform, category and publish-setting commands as the dispatcher runs them: the
// request each sends (checked byte for byte on a scripted server), and what it answers.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "commands/account.hpp"
#include "commands/category.hpp"
#include "commands/command_table.hpp"
#include "commands/plat_set.hpp"
#include "commands/platform.hpp"
#include "commands/registry.hpp"
#include "core/app_state.hpp"
#include "fixtures/parsed_result.hpp"
#include "fixtures/child_process.hpp"
#include "fixtures/scripted_server.hpp"
#include "fixtures/test_paths.hpp"
#include "shell/testing/recording_opener.hpp"

using qv::test::Reply;
using qv::test::ScriptedServer;

namespace {

using namespace std::chrono_literals;

using qv::shell::testing::RecordingOpener;

// Builds the daemon's reply body, e.g. envelope(500, "x", "null") gives
// {"code":500,"msg":"x","data":null}. `msg` and `data` go in as raw text, so `msg` must need no
// JSON escaping and `data` must already be JSON.
std::string envelope(int code, const char* msg, const char* data = nullptr) {
    std::string out = R"({"code":)" + std::to_string(code) + R"(,"msg":")" + msg + "\"";
    if (data) out += std::string(R"(,"data":)") + data;
    return out + "}";
}

// A command's error text arrives as a JSON string literal, quotes included: rejected("x") gives
// "\"x\"", which is what the tests compare against.
std::string rejected(const std::string& text) { return nlohmann::json(text).dump(); }

// Each test gets a fresh registry holding the account, category, platform and publish-setting
// commands, with a recording opener in place of a browser. Tests point the app state's server data
// at a scripted server or a child daemon before calling.
class AccountCommands : public ::testing::Test {
  protected:
    // Members are built in declaration order, so `opener_` and `state_` already exist when the
    // constructor body hands `opener_` to install_account_commands.
    AccountCommands() : registry_(qv::app::CommandRegistry::with_placeholders()) {
        qv::app::install_account_commands(registry_, opener_);
        qv::app::install_category_commands(registry_);
        qv::app::install_platform_commands(registry_);
        qv::app::install_plat_set_commands(registry_);
    }

    // The name is looked up and dereferenced unchecked, so it must be in the command table. The
    // result is either the answer's JSON or the error text.
    std::expected<nlohmann::json, std::string> call(const std::string& name, const std::string& args) {
        return qv::test::parsed(registry_.invoke(*qv::app::find_command(name), args, state_));
    }

    // The result as the page receives it, byte for byte.
    std::string text_of(const std::string& name, const std::string& args) {
        // A failure becomes "error " plus its text, so a wrong outcome shows up in the comparison
        // instead of as an exception.
        auto r = registry_.invoke(*qv::app::find_command(name), args, state_);
        return r ? r->str() : "error " + r.error();
    }

    // The port and token are written inside `server_data.with`, where the commands read them. The
    // first test passes " tok\n" and still expects the header "tok", so surrounding whitespace
    // must not reach the request.
    void connect(std::uint16_t port, std::string token = "tok") {
        state_.server_data.with([&](qv::app::ServerData& d) {
            d.port = port;
            d.token = std::move(token);
        });
    }

    RecordingOpener opener_;
    qv::app::AppState state_;
    qv::app::CommandRegistry registry_;
};

// One call, the request it must send, and its answer when the daemon's reply carries no data.
struct Case {
    const char* command;
    const char* args;
    const char* method;
    const char* target;
    // An empty body is the case for GET and DELETE; POSTs without arguments send "{}".
    const char* body;    // exact bytes; "" for no body
    // For a success the text is parsed and compared as JSON; for a failure it is wrapped by
    // `rejected` first.
    const char* result;  // JSON of the answer, or the error text when `fails`
    bool fails = false;
};

// Each row pins down how arguments become a request. Optional members appear only when given:
// login_account with platformId only sends "{}". An empty proxy string is kept, while a null proxy
// is dropped. Fingerprint flags go out with keys sorted at every level. A missing or null category
// description is sent as "". Setting null is omitted, but {} is kept. An empty aids list leaves a
// bare "?". Ids up to 2^64-1 pass through unchanged. The rows marked `fails` are the commands that
// need data in the reply and give their own message without it.
const Case kCases[] = {
    {"get_accounts", "{}", "GET", "/account/list", "", "[]"},
    {"login_account", R"({"platformId":3})", "POST", "/account/login/3", "{}", "null"},
    {"login_account", R"({"platformId":3,"aid":9})", "POST", "/account/login/3", R"({"aid":9})", "null"},
    {"login_account", R"({"aid":9,"proxy":"","platformId":3})", "POST", "/account/login/3", R"({"proxy":"","aid":9})",
     "null"},
    {"open_account_manager", R"({"aids":[3,5]})", "POST", "/account/openManager?aid=3&aid=5", "{}", "null"},
    {"open_account_manager", R"({"aids":[]})", "POST", "/account/openManager?", "{}", "null"},
    {"delete_account", R"({"aid":7})", "DELETE", "/account/delete/7", "", "null"},
    {"set_account_fingerprint", R"({"aid":4,"flags":{"z":"1","a":{"y":2,"b":3}}})", "POST",
     "/account/setFingerprint/4", R"({"aid":4,"flags":{"a":{"b":3,"y":2},"z":"1"}})", "null"},
    {"set_account_fingerprint", R"({"aid":4,"flags":{}})", "POST", "/account/setFingerprint/4",
     R"({"aid":4,"flags":{}})", "null"},
    {"set_account_fingerprint", R"({"aid":4,"flags":null})", "POST", "/account/setFingerprint/4",
     R"({"aid":4,"flags":null})", "null"},
    {"set_account_remark", R"({"aid":2,"remark":"  备注 "})", "POST", "/account/setRemark/2", R"({"remark":"  备注 "})",
     "null"},
    {"set_account_remark", R"({"aid":2,"remark":""})", "POST", "/account/setRemark/2", R"({"remark":""})", "null"},
    {"set_account_sort", R"({"aid":2,"sort":4294967295})", "POST", "/account/setSort/2", R"({"sort":4294967295})",
     "null"},
    {"bind_proxy", R"({"accountId":1,"proxyId":0})", "POST", "/account/bind/proxy",
     R"({"account_id":1,"proxy_id":0})", "null"},
    {"unbind_proxy", R"({"aid":18446744073709551615})", "POST", "/account/unbind/proxy/18446744073709551615", "{}",
     "null"},
    {"x_auth_url", "{}", "POST", "/x/authUrl", "{}", "获取 X 授权地址失败", true},
    {"x_auth_url", R"({"proxy":""})", "POST", "/x/authUrl", R"({"proxy":""})", "获取 X 授权地址失败", true},
    {"youtube_auth_url", R"({"proxy":null})", "POST", "/youtube/authUrl", "{}", "获取 YouTube 授权地址失败", true},
    {"youtube_auth_url", R"({"proxy":"socks5://u:p@h:1"})", "POST", "/youtube/authUrl",
     R"({"proxy":"socks5://u:p@h:1"})", "获取 YouTube 授权地址失败", true},
    {"oauth_auth_res", "{}", "GET", "/oauth/authRes", "", R"({"authing":false,"error":""})"},
    {"get_platforms", "{}", "GET", "/platform/list", "", "[]"},
    {"get_categories", "{}", "GET", "/category/list", "", "[]"},
    {"create_category", R"({"name":" 新 "})", "POST", "/category/create", R"({"name":" 新 ","description":""})",
     "创建分类失败", true},
    {"create_category", R"({"name":"","description":" d "})", "POST", "/category/create",
     R"({"name":"","description":" d "})", "创建分类失败", true},
    {"update_category", R"({"cid":5,"name":"n","description":null})", "POST", "/category/update/5",
     R"({"name":"n","description":""})", "更新分类失败", true},
    {"delete_category", R"({"cid":18446744073709551615})", "DELETE", "/category/delete/18446744073709551615", "",
     "null"},
    {"set_account_categories", R"({"aid":3,"cids":[]})", "POST", "/category/setForAccount/3", R"({"cids":[]})",
     "null"},
    {"add_accounts_to_category", R"({"cid":2,"aids":[4,1]})", "POST", "/category/addAccounts/2", R"({"aids":[4,1]})",
     R"({"total":0,"added":0,"skipped":0})"},
    {"delete_accounts_in_category", R"({"cid":2,"aids":[1]})", "POST", "/category/deleteAccounts/2",
     R"({"aids":[1]})", R"({"total":0,"deleted":0})"},
    {"get_plat_sets", R"({"platformId":4})", "GET", "/platSet/list/4", "", "[]"},
    {"create_plat_set", R"({"name":" a","description":"","platformId":4})", "POST", "/platSet/create",
     R"({"name":" a","description":"","platform_id":4})", "null"},
    {"create_plat_set", R"({"name":"a","description":"d","platformId":4,"setting":null})", "POST",
     "/platSet/create", R"({"name":"a","description":"d","platform_id":4})", "null"},
    {"create_plat_set", R"({"name":"a","description":"d","platformId":4,"setting":{}})", "POST", "/platSet/create",
     R"({"name":"a","description":"d","platform_id":4,"setting":{}})", "null"},
    {"update_plat_set", R"({"id":7,"name":"a","description":"d","platformId":4,"setting":{"common":{"b":1,"a":""}}})",
     "POST", "/platSet/update/7", R"({"name":"a","description":"d","platform_id":4,"setting":{"common":{"a":"","b":1}}})",
     "null"},
    {"delete_plat_set", R"({"id":7})", "DELETE", "/platSet/delete/7", "", "null"},
    {"toggle_plat_set_enable", R"({"id":7})", "POST", "/platSet/enable/7", "{}", "null"},
    {"set_plat_set_default", R"({"id":7})", "POST", "/platSet/default/7", "{}", "null"},
};

// The three status and code pairs show that codes 200 and 0 both count as success and that an HTTP
// 500 status is ignored. Each pair gets its own server with one reply queued per case, and `sent`
// checks that every call makes exactly one request.
TEST_F(AccountCommands, EachSendsItsRequestAndAnswersAReplyWithoutData) {
    // Both success codes count, whatever the HTTP status.
    for (auto [status, code] : {std::pair{200, 200}, std::pair{200, 0}, std::pair{500, 200}}) {
        ScriptedServer server;
        connect(server.port(), " tok\n");
        std::size_t sent = 0;
        for (const Case& c : kCases) {
            // Failures are labelled with the command, its arguments and the reply code, since the
            // same rows run three times.
            SCOPED_TRACE(std::string(c.command) + " " + c.args + " code " + std::to_string(code));
            server.add(Reply(status).body(envelope(code, "ok")));
            auto got = call(c.command, c.args);
            if (c.fails) {
                EXPECT_EQ(got, std::unexpected(rejected(c.result)));
            } else {
                ASSERT_TRUE(got.has_value()) << got.error();
                EXPECT_EQ(*got, nlohmann::json::parse(c.result));
            }
            // Kept as an ASSERT because back() on an empty request list would be undefined.
            ASSERT_EQ(server.requests().size(), ++sent);
            const auto req = server.requests().back();
            EXPECT_EQ(req.method, c.method);
            EXPECT_EQ(req.target, c.target);
            EXPECT_EQ(req.header("Authorization"), "tok");
            EXPECT_EQ(req.body, c.body);
            // Only POSTs are checked for a JSON content type, since the other methods send no
            // body.
            if (req.method == "POST") {
                EXPECT_EQ(req.header("Content-Type"), "application/json");
            }
        }
    }
    // No row receives a URL in its reply, so the auth-address commands fail before anything is
    // opened.
    EXPECT_TRUE(opener_.opened.empty());
}

// Any code other than 200 or 0 makes every command fail with the daemon's `msg` as the error text.
TEST_F(AccountCommands, AnotherCodeFailsWithTheDaemonsMessage) {
    ScriptedServer busy;
    connect(busy.port());
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.command);
        // The data is still read: a list here would not fit most commands, so keep it null.
        busy.add(Reply(200).body(envelope(500, "服务繁忙 x", "null")));
        EXPECT_EQ(call(c.command, c.args), std::unexpected(rejected("服务繁忙 x")));
    }
    // Here get_platforms could read the list it is given, yet code 500 still fails the call with
    // "x": the code decides over readable data.
    ScriptedServer server;
    server.add(Reply(200).body(envelope(500, "x", R"([{"id":1}])")));
    connect(server.port());
    EXPECT_EQ(call("get_platforms", "{}"), std::unexpected(rejected("x")));
}

// Only the port is set and the token keeps the AppState default. Every command must then answer
// with the not-started message without opening any connection.
TEST_F(AccountCommands, WithoutATokenNothingIsSent) {
    ScriptedServer server;
    state_.server_data.with([&](qv::app::ServerData& d) { d.port = server.port(); });
    for (const Case& c : kCases) {
        EXPECT_EQ(call(c.command, c.args), std::unexpected(rejected("quorvane_server进程未启动，请按下方提示操作")))
            << c.command;
    }
    EXPECT_EQ(server.connections(), 0);
}

// Each pair breaks one argument type: a negative, fractional or string id, cid 2^64, or sort
// 4294967296 or -5. Others miss a required member (proxyId, flags, description) or use null where
// text is required. The kCases rows with sort 4294967295 and flags null pass, which places the
// bounds exactly. All of these must fail with "invalid args" and no connection.
TEST_F(AccountCommands, ArgumentsOutsideTheirTypesAreRefusedBeforeSending) {
    ScriptedServer server;
    connect(server.port());
    const std::pair<const char*, const char*> bad[] = {
        {"delete_account", R"({"aid":-1})"},
        {"delete_account", R"({"aid":1.5})"},
        {"delete_account", R"({"aid":"1"})"},
        {"delete_category", R"({"cid":18446744073709551616})"},
        {"set_account_sort", R"({"aid":1,"sort":4294967296})"},
        {"set_account_sort", R"({"aid":1,"sort":-5})"},
        {"bind_proxy", R"({"accountId":1})"},
        {"open_account_manager", R"({"aids":[1,"2"]})"},
        {"set_account_categories", R"({"aid":1,"cids":[-3]})"},
        {"set_account_fingerprint", R"({"aid":1})"},
        {"set_account_remark", R"({"aid":1,"remark":null})"},
        {"create_category", R"({"name":3})"},
        {"create_plat_set", R"({"name":"a","platformId":1})"},
        {"login_account", R"({"platformId":1,"aid":-2})"},
    };
    for (auto [command, args] : bad) {
        auto got = call(command, args);
        ASSERT_FALSE(got.has_value()) << command << " " << args;
        EXPECT_NE(got.error().find("invalid args"), std::string::npos) << got.error();
    }
    EXPECT_EQ(server.connections(), 0);
}

// Replies are reshaped into the page's views. Members the daemon omits become null, and extra ones
// (login_path, updated_at, failed) are dropped. The fingerprint text "+7" becomes the number 7,
// and the flags object becomes JSON text with sorted keys. Null categories become [], the nested
// platform object is flattened into platform_* members, and a missing OAuth error becomes "".
TEST_F(AccountCommands, RepliesAreConvertedToTheInterfacesViews) {
    struct Data {
        const char* command;
        const char* args;
        const char* data;
        const char* result;
    };
    const Data cases[] = {
        {"get_accounts", "{}",
         R"([{"id":1,"updated_at":"u","fingerprint":"+7","proxy_id":"x","flags":{"b":1,"a":"2"},)"
         R"("platform":{"name":"知乎","icon":"i","plat_type":"zhihu","status":2},"categories":null}])",
         R"([{"id":1,"name":null,"avatar":null,"login":null,"host":null,"manager_addr":null,"login_time":null,)"
         R"("created_at":null,"platform_id":null,"sort":null,"fingerprint":7,"flags":"{\"a\":\"2\",\"b\":1}",)"
         R"("proxy_id":null,"platform_name":"知乎","platform_icon":"i","plat_type":"zhihu","categories":[],"remark":null}])"},
        {"get_platforms", "{}", R"([{"id":9,"login_path":"p","status":1},{}])",
         R"([{"id":9,"name":null,"plat_type":null,"icon":null,"status":1,"article":null,"graph_text":null,"video":null},)"
         R"({"id":null,"name":null,"plat_type":null,"icon":null,"status":null,"article":null,"graph_text":null,"video":null}])"},
        {"get_categories", "{}", R"([{"id":2,"name":"a"},{"id":1}])",
         R"([{"id":2,"name":"a","description":null,"account_count":null,"created_at":null,"updated_at":null},)"
         R"({"id":1,"name":null,"description":null,"account_count":null,"created_at":null,"updated_at":null}])"},
        {"create_category", R"({"name":"a"})", R"({"id":3,"name":"a","description":""})",
         R"({"id":3,"name":"a","description":"","account_count":null,"created_at":null,"updated_at":null})"},
        {"add_accounts_to_category", R"({"cid":1,"aids":[1]})", R"({"total":2,"added":1,"skipped":1,"failed":0})",
         R"({"total":2,"added":1,"skipped":1})"},
        {"oauth_auth_res", "{}", R"({"authing":true})", R"({"authing":true,"error":""})"},
        {"get_plat_sets", R"({"platformId":1})", R"([{"id":1,"setting":{"common":{"a":1}},"platform":{"name":"p"}}])",
         R"([{"id":1,"name":null,"description":null,"default":null,"enable":null,"setting":{"common":{"a":1}},)"
         R"("platform_id":null,"platform_name":"p","platform_icon":null,"created_at":null,"updated_at":null}])"},
        // Changes answer null whatever the daemon sends back.
        {"create_plat_set", R"({"name":"a","description":"","platformId":1})", R"({"id":5,"name":"a"})", "null"},
        {"delete_category", R"({"cid":1})", R"([1,2])", "null"},
    };
    for (const Data& c : cases) {
        SCOPED_TRACE(c.command);
        ScriptedServer server;
        // Code 0 is used here, so these conversions are checked on the second success code as
        // well.
        server.add(Reply(200).body(envelope(0, "ok", c.data)));
        connect(server.port());
        // Records keep their members' order on the way to the page.
        EXPECT_EQ(text_of(c.command, c.args), c.result);
    }
}

// A single record that does not fit fails the whole list, not just that entry. The cases are a
// string id, a non-object entry, status 300, a fractional count, a missing authing, a null error,
// a missing skipped and a non-string auth address. Yet a missing error alone is accepted in the
// test before.
TEST_F(AccountCommands, OneUnreadableRecordFailsTheWholeReply) {
    const std::pair<const char*, const char*> cases[] = {
        {"get_accounts", R"([{"id":1},{"id":"2"}])"},
        {"get_accounts", R"([{"id":1},"x"])"},
        {"get_platforms", R"([{"status":300}])"},
        {"get_platforms", R"([{"article":1}])"},
        {"get_categories", R"([{"account_count":1.5}])"},
        {"get_plat_sets", R"([{"default":0}])"},
        {"oauth_auth_res", R"({"error":""})"},
        {"oauth_auth_res", R"({"authing":false,"error":null})"},
        {"add_accounts_to_category", R"({"total":1,"added":1})"},
        {"x_auth_url", "42"},
    };
    for (auto [command, data] : cases) {
        SCOPED_TRACE(command);
        ScriptedServer server;
        server.add(Reply(200).body(envelope(200, "ok", data)));
        connect(server.port());
        // These two commands need arguments that pass their own checks so that the reply is read;
        // the others take "{}".
        const std::string args = std::string(command) == "get_plat_sets"              ? R"({"platformId":1})"
                                 : std::string(command) == "add_accounts_to_category" ? R"({"cid":1,"aids":[]})"
                                                                                      : "{}";
        auto got = call(command, args);
        ASSERT_FALSE(got.has_value());
        // The error text starts with the opening quote of its JSON string form, followed by the
        // parse-failure prefix.
        EXPECT_TRUE(got.error().starts_with(R"("响应解析失败: )")) << got.error();
    }
    // The x_auth_url reply carrying 42 fails while being read, before any address could be opened.
    EXPECT_TRUE(opener_.opened.empty());
}

TEST_F(AccountCommands, AuthorisationAddressesAreOpenedThenChecked) {
    struct Case {
        const char* command;
        const char* url;
        bool opened;
        const char* error;  // nullptr: success
    };
    const Case cases[] = {
        {"x_auth_url", "https://api.x.com", true, nullptr},
        {"x_auth_url", "https://api.x.com/oauth2/authorize?state=1", true, nullptr},
        {"x_auth_url", "HTTPS://api.x.com/oauth2", true, "请根据操作手册完成 X API Key & Secret 的配置"},
        {"x_auth_url", "https://API.x.com/oauth2", true, "请根据操作手册完成 X API Key & Secret 的配置"},
        {"x_auth_url", "http://api.x.com/oauth2", true, "请根据操作手册完成 X API Key & Secret 的配置"},
        {"x_auth_url", "https://api.x.co", true, "请根据操作手册完成 X API Key & Secret 的配置"},
        {"x_auth_url", "javascript:alert(1)", false, "打开授权地址失败: 仅支持 http/https 链接"},
        {"youtube_auth_url", "https://accounts.example/o/oauth2/auth?x=1", true, nullptr},
        {"youtube_auth_url", "http://localhost:9/cb", true, nullptr},
        {"youtube_auth_url", "file:///etc/passwd", false, "打开授权地址失败: 仅支持 http/https 链接"},
        {"youtube_auth_url", "", false, "打开授权地址失败: 仅支持 http/https 链接"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        // The opener outlives each iteration, so its record is cleared to compare only this call's
        // openings.
        opener_.opened.clear();
        ScriptedServer server;
        // The address goes in as a JSON string, which is the form the commands read as data.
        server.add(Reply(200).body(envelope(200, "ok", nlohmann::json(c.url).dump().c_str())));
        connect(server.port());
        auto got = call(c.command, "{}");
        if (c.error) {
            EXPECT_EQ(got, std::unexpected(rejected(c.error)));
        } else {
            EXPECT_EQ(got, nlohmann::json(nullptr));
        }
        EXPECT_EQ(opener_.opened, c.opened ? std::vector<std::string>{c.url} : std::vector<std::string>{});
    }

    // A failing opener is reported, and the X check is not made.
    opener_.opened.clear();
    // With `fail_with` set the opener fails. Both commands report its message under the
    // open-failure prefix, and the X host check, which elsewhere.example would fail, is never
    // reached.
    opener_.fail_with = "没有可用的浏览器";
    for (const char* command : {"x_auth_url", "youtube_auth_url"}) {
        ScriptedServer server;
        server.add(Reply(200).body(envelope(200, "ok", R"("https://elsewhere.example/")")));
        connect(server.port());
        EXPECT_EQ(call(command, "{}"), std::unexpected(rejected("打开授权地址失败: 没有可用的浏览器"))) << command;
    }
    // The opener still records each address it was asked to open, even when it fails, so two calls
    // leave two entries.
    EXPECT_EQ(opener_.opened.size(), 2u);
}

// The same commands against the stand-in daemon, which keeps what they change.
TEST_F(AccountCommands, AgainstTheStandIn) {
    qv::test::TempDir home;
    qv::test::ChildProcess daemon(qv::test::bin_dir() / "quorvane_server", {},
                                  {{"HOME", home.path().string()},
                                   {"QUORVANE_STANDIN_HOME", (home.path() / "standin").string()}});
    // Reads up to ten output lines, waiting up to 15 seconds for each, until a JSON object with
    // "auth" appears: the line that carries the port and token. Lines that are not JSON parse to a
    // discarded value and are skipped, and a failed read ends the wait.
    std::optional<nlohmann::json> first;
    for (int i = 0; i < 10 && !first; ++i) {
        auto line = daemon.read_line(15s);
        if (!line) break;
        auto j = nlohmann::json::parse(*line, nullptr, false);
        if (j.is_object() && j.contains("auth")) first = j;
    }
    // The daemon's stderr is shown when no such line came.
    ASSERT_TRUE(first.has_value()) << daemon.stderr_text();
    connect((*first)["port"].get<std::uint16_t>(), (*first)["auth"].get<std::string>());

    // Records a failed call without stopping the test and gives null JSON in its place.
    auto ok = [&](const std::string& command, const std::string& args) {
        auto got = call(command, args);
        EXPECT_TRUE(got.has_value()) << command << ": " << got.error();
        return got.value_or(nlohmann::json());
    };
    const auto platforms = ok("get_platforms", "{}");
    ASSERT_EQ(platforms.size(), 9u);
    EXPECT_FALSE(platforms[0].contains("login_path"));
    const auto accounts = ok("get_accounts", "{}");
    ASSERT_EQ(accounts.size(), 2u);
    EXPECT_EQ(accounts[0]["platform_name"], platforms[0]["name"]);
    EXPECT_EQ(accounts[0]["categories"].size(), 1u);

    // A new category gets an unsigned id and an empty description when none is given.
    const auto made = ok("create_category", R"({"name":"测试分类"})");
    ASSERT_TRUE(made["id"].is_number_unsigned());
    EXPECT_EQ(made["description"], "");
    ok("set_account_categories", R"({"aid":2,"cids":[)" + made["id"].dump() + "]}");
    // Account 2 was put into the category just before, so adding accounts 1 and 2 counts one added
    // and one skipped.
    EXPECT_EQ(ok("add_accounts_to_category", R"({"cid":)" + made["id"].dump() + R"(,"aids":[1,2]})"),
              nlohmann::json::parse(R"({"total":2,"added":1,"skipped":1})"));
    ok("set_account_remark", R"({"aid":2,"remark":"新备注"})");
    ok("set_account_sort", R"({"aid":2,"sort":99})");
    // The fingerprint member of the flags, "12345", is expected to come back as the account's
    // fingerprint number 12345, with the flags read back as text.
    ok("set_account_fingerprint", R"({"aid":2,"flags":{"fingerprint":"12345","lang":"zh-CN"}})");
    const auto after = ok("get_accounts", "{}");
    EXPECT_EQ(after[1]["remark"], "新备注");
    EXPECT_EQ(after[1]["sort"], 99);
    EXPECT_EQ(after[1]["fingerprint"], 12345);
    EXPECT_EQ(after[1]["flags"], R"({"fingerprint":"12345","lang":"zh-CN"})");
    // After both changes the second listed account still has exactly one category.
    EXPECT_EQ(after[1]["categories"].size(), 1u);

    ok("create_plat_set", R"({"name":"新配置","description":"","platformId":1,"setting":{"common":{"leave":false}}})");
    const auto sets = ok("get_plat_sets", R"({"platformId":1})");
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets[1]["setting"], nlohmann::json::parse(R"({"common":{"leave":false}})"));
    ok("toggle_plat_set_enable", R"({"id":)" + sets[1]["id"].dump() + "}");
    // One toggle leaves the new setting disabled, so it was created enabled.
    EXPECT_EQ(ok("get_plat_sets", R"({"platformId":1})")[1]["enable"], false);

    // The stand-in's X address carries the prefix the check wants.
    EXPECT_EQ(ok("x_auth_url", "{}"), nlohmann::json(nullptr));
    ASSERT_EQ(opener_.opened.size(), 1u);
    EXPECT_EQ(ok("oauth_auth_res", "{}")["authing"], true);
}

}  // namespace
