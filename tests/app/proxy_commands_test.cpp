// The proxy-pool commands against a scripted daemon (requests and replies byte for byte) and against
// the stand-in (export files land where the user chose).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "commands/command_table.hpp"
#include "commands/proxy.hpp"
#include "commands/registry.hpp"
#include "core/app_state.hpp"
#include "fixtures/parsed_result.hpp"
#include "fixtures/scripted_server.hpp"
#include "fixtures/test_paths.hpp"
#include "json/codec.hpp"
#include "models/proxy.hpp"
#include "standin/harness.hpp"

using qv::test::Reply;
using qv::test::ScriptedServer;

namespace {

// proxy_list_path keeps a non-empty keyword, even one of only spaces. It encodes space, &, =, #
// and +, leaves . - _ ~ as they are, and encodes UTF-8 byte by byte, so 香 becomes %E9%A6%99.
// Health is matched case-sensitively: available gives true, unavailable gives false, and anything
// else is dropped. The keyword always comes before health.
TEST(ProxyListQuery, FiltersBecomeTheQueryInOrderWithTheKeywordEncoded) {
    struct Case {
        std::optional<std::string> keyword, health;
        std::string path;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, "/proxy/list"},
        {"", std::nullopt, "/proxy/list"},
        {"", "", "/proxy/list"},
        {"a b&c=d#e+f", std::nullopt, "/proxy/list?keyword=a%20b%26c%3Dd%23e%2Bf"},
        {"香港", std::nullopt, "/proxy/list?keyword=%E9%A6%99%E6%B8%AF"},
        {"   ", std::nullopt, "/proxy/list?keyword=%20%20%20"},
        {"1.2-3_4~", "available", "/proxy/list?keyword=1.2-3_4~&health=true"},
        {std::nullopt, "unavailable", "/proxy/list?health=false"},
        {std::nullopt, "unchecked", "/proxy/list"},
        {"x", "Available", "/proxy/list?keyword=x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qv::app::proxy_list_path(c.keyword, c.health), c.path) << c.path;
    }
}

// Records write every field in declaration order, as null when absent. ProxyBody leaves out a
// username or password that is nullopt but keeps one that is an empty string.
TEST(ProxyRecords, WrittenWithEveryKeyInOrderAndBodiesLeaveOutAbsentCredentials) {
    qv::app::Proxy only_id;
    only_id.id = 4;
    EXPECT_EQ(qv::json::write(only_id),
              R"({"id":4,"scheme":null,"host":null,"port":null,"username":null,"password":null,"delay":null,)"
              R"("created_at":null,"updated_at":null})");
    EXPECT_EQ(qv::json::write(qv::app::BatchCheckResult{}),
              R"({"total":null,"health":null,"timeout":null,"failed":null})");
    EXPECT_EQ(qv::json::write(qv::app::ProxyBody{"http", "h", 80, std::nullopt, std::nullopt}),
              R"({"scheme":"http","host":"h","port":80})");
    EXPECT_EQ(qv::json::write(qv::app::ProxyBody{"socks5", "h", 1, "", ""}),
              R"({"scheme":"socks5","host":"h","port":1,"username":"","password":""})");
}

class ProxyCommands : public ::testing::Test {
protected:
    // Each test gets a fresh AppState with no daemon port until connect() sets one, and a registry
    // created with_placeholders into which the proxy commands are installed.
    ProxyCommands() : registry_(qv::app::CommandRegistry::with_placeholders()) {
        qv::app::install_proxy_commands(registry_);
    }

    // Errors come back as JSON text as well, so the expected errors are written with their quotes.
    std::expected<nlohmann::json, std::string> call(const char* name, const std::string& args) {
        return qv::test::parsed(raw(name, args));
    }
    // The reply text as the page receives it.
    std::expected<qv::json::Text, std::string> raw(const char* name, const std::string& args) {
        return registry_.invoke(*qv::app::find_command(name), args, state_);
    }

    void connect(int port, const std::string& token = "tok") {
        // Port and token are stored together inside one locked update. The token is sent as the
        // Authorization header.
        state_.server_data.with([&](qv::app::ServerData& d) {
            d.port = static_cast<std::uint16_t>(port);
            d.token = token;
        });
    }

    // Wraps data in a success envelope with code 200. A code of 0 is also treated as success
    // below.
    static std::string envelope(const std::string& data) { return R"({"code":200,"msg":"ok","data":)" + data + "}"; }

    qv::app::AppState state_;
    qv::app::CommandRegistry registry_;
};

TEST_F(ProxyCommands, WithoutADaemonEveryCommandRefusesBeforeSending) {
    // Import and export are included with a bare path, and they fail on the missing daemon like
    // the rest.
    const std::pair<const char*, const char*> calls[] = {
        {"get_proxies", "{}"},
        {"create_proxy", R"({"scheme":"http","host":"h","port":1})"},
        {"update_proxy", R"({"pid":1,"scheme":"http","host":"h","port":1})"},
        {"delete_proxy", R"({"pid":1})"},
        {"check_proxy", R"({"pid":1})"},
        {"batch_check_proxies", "{}"},
        {"import_proxies", R"({"path":"a"})"},
        {"export_proxies", R"({"path":"a"})"},
    };
    for (auto [name, args] : calls) {
        EXPECT_EQ(call(name, args), std::unexpected(std::string(R"("quorvane_server进程未启动，请按下方提示操作")")))
            << name;
    }
}

TEST_F(ProxyCommands, ListReadsEveryRecordOrFailsWhole) {
    // Replies are served in order, one per call below: two full lists, a port out of range, a
    // non-object item, a success without data, null data, an HTTP 500 holding an empty list, and a
    // code 500 with a message.
    ScriptedServer server;
    server.add(Reply(200).body(envelope(R"([{"id":4},{"id":5,"scheme":"socks5","host":"h","port":1080,)"
                                        R"("username":"u","password":"p","delay":-1,"created_at":"c",)"
                                        R"("updated_at":"u","extra":true}])")));
    server.add(Reply(200).body(envelope(R"([{"updated_at":"u","port":1,"id":3}])")));
    server.add(Reply(200).body(envelope(R"([{"id":1,"port":1},{"id":2,"port":70000}])")));
    server.add(Reply(200).body(envelope(R"([{"id":1},"x"])")));
    server.add(Reply(200).body(R"({"code":0,"msg":"ok"})"));
    server.add(Reply(200).body(envelope("null")));
    server.add(Reply(500).body(envelope("[]")));
    server.add(Reply(200).body(R"({"code":500,"msg":"数据库忙"})"));
    connect(server.port());

    auto two = call("get_proxies", R"({"keyword":"a#b","health":"available"})");
    ASSERT_TRUE(two.has_value()) << two.error();
    ASSERT_EQ(two->size(), 2u);
    // Each record has exactly the nine known keys: missing ones become null and extra ones are
    // dropped.
    EXPECT_EQ((*two)[0].size(), 9u);
    EXPECT_EQ((*two)[0]["id"], 4);
    EXPECT_TRUE((*two)[0]["host"].is_null());
    EXPECT_EQ((*two)[1]["password"], "p");
    EXPECT_FALSE((*two)[1].contains("extra"));
    EXPECT_EQ(server.requests()[0].target, "/proxy/list?keyword=a%23b&health=true");
    EXPECT_EQ(server.requests()[0].header("Authorization"), "tok");

    auto ordered = raw("get_proxies", "{}");
    ASSERT_TRUE(ordered.has_value()) << ordered.error();
    // Keys come out in the record's own order, not in the daemon's order of updated_at, port, id.
    EXPECT_EQ(ordered->str(), R"([{"id":3,"scheme":null,"host":null,"port":1,"username":null,"password":null,)"
                              R"("delay":null,"created_at":null,"updated_at":"u"}])");

    // A port of 70000 does not fit the record, so the whole list fails and the error names the
    // value.
    auto out_of_range = call("get_proxies", "{}");
    ASSERT_FALSE(out_of_range.has_value());
    EXPECT_TRUE(out_of_range.error().starts_with(R"("响应解析失败: )")) << out_of_range.error();
    EXPECT_NE(out_of_range.error().find("70000"), std::string::npos) << out_of_range.error();
    // A string item also fails the whole list, and the error names the record type.
    auto not_a_record = call("get_proxies", "{}");
    ASSERT_FALSE(not_a_record.has_value());
    EXPECT_NE(not_a_record.error().find("struct ProxyRaw"), std::string::npos) << not_a_record.error();

    // The reply without data, the null data and even the HTTP 500 holding [] all give an empty
    // list. Only the envelope's code decides failure, and its msg becomes the error.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(call("get_proxies", R"({"keyword":null})"), nlohmann::json::array());
    EXPECT_EQ(call("get_proxies", "{}"), std::unexpected(std::string(R"("数据库忙")")));
}

TEST_F(ProxyCommands, ChangesSendTheirBodiesAndAnswerNullWhateverTheData) {
    ScriptedServer server;
    // Six success envelopes carry data that every change command ignores, and the seventh is a
    // code 400 whose msg becomes the error.
    for (int i = 0; i < 6; ++i) server.add(Reply(200).body(envelope(R"({"id":9,"imported":3})")));
    server.add(Reply(200).body(R"({"code":400,"msg":"代理不存在","data":{"x":1}})"));
    connect(server.port());

    EXPECT_EQ(call("create_proxy", R"({"scheme":"http","host":"h","port":8080})"), nlohmann::json(nullptr));
    EXPECT_EQ(call("update_proxy", R"({"pid":7,"scheme":"https","host":"h","port":1,"username":"","password":"p/#@"})"),
              nlohmann::json(nullptr));
    EXPECT_EQ(call("delete_proxy", R"({"pid":7})"), nlohmann::json(nullptr));
    // The largest 64-bit id goes into the path unchanged.
    EXPECT_EQ(call("check_proxy", R"({"pid":18446744073709551615})"), nlohmann::json(nullptr));
    // The import path goes verbatim into the body, with its spaces and non-ASCII kept.
    EXPECT_EQ(call("import_proxies", R"({"path":"  /srv/代理/a b.txt "})"), nlohmann::json(nullptr));
    EXPECT_EQ(call("export_proxies", R"({"path":""})"), nlohmann::json(nullptr));
    EXPECT_EQ(call("check_proxy", R"({"pid":1})"), std::unexpected(std::string(R"("代理不存在")")));

    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 7u);
    // Method, target and body for each request, in call order. Delete and export send no body,
    // checks send {}, and update puts pid in the path and keeps the empty username.
    const std::tuple<const char*, const char*, const char*> expected[] = {
        {"POST", "/proxy/create", R"({"scheme":"http","host":"h","port":8080})"},
        {"POST", "/proxy/update/7", R"({"scheme":"https","host":"h","port":1,"username":"","password":"p/#@"})"},
        {"DELETE", "/proxy/delete/7", ""},
        {"POST", "/proxy/check/18446744073709551615", "{}"},
        {"POST", "/proxy/import", R"({"path":"  /srv/代理/a b.txt "})"},
        {"GET", "/proxy/export?path=", ""},
        {"POST", "/proxy/check/1", "{}"},
    };
    for (std::size_t i = 0; i < reqs.size(); ++i) {
        EXPECT_EQ(reqs[i].method, std::get<0>(expected[i]));
        EXPECT_EQ(reqs[i].target, std::get<1>(expected[i]));
        EXPECT_EQ(reqs[i].body, std::get<2>(expected[i]));
    }
}

TEST_F(ProxyCommands, BadArgumentsAreRefusedBeforeAnyRequest) {
    ScriptedServer server;
    connect(server.port());
    // A port out of range, a fractional port, a missing port and a mistyped host are each refused
    // with invalid args text, and no connection is opened.
    for (const char* args : {R"({"scheme":"http","host":"h","port":70000})", R"({"scheme":"http","host":"h","port":8080.5})",
                             R"({"scheme":"http","host":"h"})", R"({"scheme":"http","host":1,"port":1})"}) {
        auto r = call("create_proxy", args);
        ASSERT_FALSE(r.has_value()) << args;
        EXPECT_TRUE(r.error().starts_with(R"("invalid args)")) << r.error();
    }
    EXPECT_EQ(server.connections(), 0);
}

TEST_F(ProxyCommands, BatchCheckAnswersFourCountsEvenWithoutData) {
    ScriptedServer server;
    // Code 0 without data still answers four null counts, while a string as data is refused with
    // an error naming the struct.
    server.add(Reply(200).body(R"({"code":0,"msg":"ok"})"));
    server.add(Reply(200).body(envelope(R"({"total":5,"health":3,"timeout":1,"failed":1})")));
    server.add(Reply(200).body(envelope(R"("x")")));
    connect(server.port());
    auto none = call("batch_check_proxies", "{}");
    ASSERT_TRUE(none.has_value()) << none.error();
    EXPECT_EQ(*none, nlohmann::json::parse(R"({"total":null,"health":null,"timeout":null,"failed":null})"));
    EXPECT_EQ((*call("batch_check_proxies", "{}"))["health"], 3);
    auto bad = call("batch_check_proxies", "{}");
    ASSERT_FALSE(bad.has_value());
    EXPECT_NE(bad.error().find("struct BatchCheckResult"), std::string::npos) << bad.error();
    EXPECT_EQ(server.requests()[0].target, "/proxy/batch/check");
    EXPECT_EQ(server.requests()[0].body, "{}");
}

TEST_F(ProxyCommands, ExportLandsAtExactlyTheChosenFile) {
    qv::test::StandIn standin;
    connect(standin.port(), standin.token());
    qv::test::TempDir dir;
    // These names hold #, &, =, +, %, spaces and non-ASCII, so each one tests that the path
    // survives the query encoding.
    for (const char* name : {"a#b.txt", "x&y=z+1.txt", " 代理 列表 .txt", "100%.txt"}) {
        const auto path = dir.path() / name;
        auto r = call("export_proxies", nlohmann::json{{"path", path.string()}}.dump());
        ASSERT_TRUE(r.has_value()) << name << ": " << r.error();
        std::ifstream in(path);
        std::string first;
        std::getline(in, first);
        // Each file's first line contains ://, so it holds exported proxies and is not empty.
        EXPECT_NE(first.find("://"), std::string::npos) << name;
    }
    // Exactly four entries exist, so no file landed under a misdecoded name beside them.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 4);
}

}  // namespace
