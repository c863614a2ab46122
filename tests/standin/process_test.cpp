/*
 * Checks the server process as a whole: the fields of its first state line, the login lines it
 * prints on stdout, and that a session and its records outlive a restart on a shared home. It also
 * checks a clean exit on SIGTERM while a stream is open, that an unreadable record file is set
 * aside, that routes and streams refuse wrong tokens, and which sign-in codes are accepted. Each
 * test starts its own `StandIn`, and only the restart test shares a `TempDir` between two
 * processes started in turn.
 */
#include "harness.hpp"

namespace qv::test {
namespace {

TEST(StandinProcess, FirstStateLineCarriesTokenPortBrowsersAndVersion) {
    StandIn s;
    json first = json::parse(s.first_line());
    EXPECT_EQ(first.at("login"), false);
    ASSERT_TRUE(first.at("auth").is_string());
    // The token must be at least 16 characters long.
    EXPECT_GE(first["auth"].get<std::string>().size(), 16u);
    ASSERT_TRUE(first.at("port").is_number_integer());
    EXPECT_GT(first["port"].get<int>(), 0);
    EXPECT_TRUE(first.at("chrome").is_string());
    EXPECT_TRUE(first.at("edge").is_string());
    EXPECT_FALSE(first.at("version").get<std::string>().empty());
    // The port is really served.
    EXPECT_TRUE(s.ok("GET", "/platform/list").is_array());
}

TEST(StandinProcess, SignInAndOutPrintLoginLinesAndSurviveRestart) {
    TempDir home;
    {
        // This scope ends with a clean stop, so the first process has exited before the second one
        // starts on the same home.
        StandIn s(std::nullopt, &home);
        s.ok("POST", "/user/login", {{"code", "123456"}});
        // `read_line` returns the next stdout line after the state line that the constructor
        // consumed.
        EXPECT_EQ(s.process().read_line(5s), R"({"login":true})");
        // Signing in again while signed in prints nothing new.
        s.ok("POST", "/user/login", {{"code", "654321"}});
        // This category is the marker looked for after the restart.
        s.ok("POST", "/category/create", {{"name", "留存"}, {"description", ""}});
        s.stop_and_expect_clean_exit();
    }
    {
        StandIn s(std::nullopt, &home);
        // A session and the records outlive a restart; a new token is issued.
        EXPECT_EQ(json::parse(s.first_line()).at("login"), true);
        bool found = false;
        for (const auto& c : s.ok("GET", "/category/list")) found = found || c["name"] == "留存";
        EXPECT_TRUE(found);
        s.ok("POST", "/user/logout");
        EXPECT_EQ(s.process().read_line(5s), R"({"login":false})");
        EXPECT_EQ(s.call("GET", "/user/info").at("code"), 401);
    }
}

TEST(StandinProcess, SigtermEndsItWithOpenStreams) {
    StandIn s;
    // The predicate never stops the stream, so it ends only when the server closes it or after 8
    // s. The 300 ms sleep gives it time to connect before SIGTERM is sent.
    std::thread listener([&] { s.stream("GET", "/sse/listen", "", [](const std::string&) { return false; }, 8s); });
    std::this_thread::sleep_for(300ms);
    s.stop_and_expect_clean_exit();
    listener.join();
}

TEST(StandinProcess, UnreadableRecordFileIsKeptAside) {
    TempDir home;
    std::filesystem::create_directories(home.path() / "standin");
    // Invalid JSON is written as the record file before the server starts.
    std::ofstream(home.path() / "standin" / "standin.json") << "{ not json";
    StandIn s(std::nullopt, &home);
    EXPECT_TRUE(std::filesystem::exists(home.path() / "standin" / "standin.json.bak"));
    EXPECT_FALSE(s.ok("GET", "/platform/list").empty());
    auto mode = std::filesystem::status(home.path() / "standin" / "standin.json").permissions();
    // The rewritten record file must be readable and writable by its owner only.
    EXPECT_EQ(mode & std::filesystem::perms::all, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(StandinToken, EveryRouteAndStreamRefusesAWrongToken) {
    StandIn s;
    const std::string good = s.token();
    // The near misses are: empty, one character short, one character extra, and a "Bearer "
    // prefix.
    const std::vector<std::string> wrong = {"", good.substr(0, good.size() - 1), good + "x", "Bearer " + good};
    for (const auto& token : wrong) {
        auto c = s.client(token);
        auto info = c.Get("/platform/list");
        ASSERT_TRUE(info);
        EXPECT_EQ(info->status, 401) << "token '" << token << "'";
        EXPECT_EQ(json::parse(info->body).at("code"), 401);
        // Streams are read with a bound, so a stream opened by mistake fails the test instead of hanging.
        StandIn::Stream listen = s.stream("GET", "/sse/listen", "", [](const std::string&) { return true; }, 2s, token);
        EXPECT_EQ(listen.status, 401);
        // The body is well formed, so a refusal here has to come from the token check.
        StandIn::Stream publish = s.stream(
            "POST", "/sse/article/1",
            R"({"headless":true,"syncDraft":false,"closeBrowser":true,"postAccounts":[{"id":1,"platName":"a","settings":null}]})",
            [](const std::string&) { return true; }, 2s, token);
        EXPECT_EQ(publish.status, 401);
    }
    auto c = s.client(good);
    auto ok = c.Get("/platform/list");
    ASSERT_TRUE(ok);
    EXPECT_EQ(json::parse(ok->body).at("code"), 200);
}

TEST(StandinSignIn, OnlySixDigitCodesSignIn) {
    StandIn s;
    // Exactly six digits are accepted, leading zeros included. Shorter, longer or non-digit codes
    // and the empty code are refused with the same message.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"123456", true}, {"000000", true}, {"12345", false}, {"1234567", false}, {"abcdef", false}, {"12345a", false}, {"", false}};
    for (const auto& [code, accepted] : cases) {
        json env = s.call("POST", "/user/login", {{"code", code}});
        if (accepted) {
            EXPECT_EQ(env.at("code"), 200) << code;
            EXPECT_EQ(env["data"].at("open_id"), env["data"]["secure"].at("openID"));
            EXPECT_TRUE(env["data"].at("id").is_number_integer());
        } else {
            EXPECT_NE(env.at("code"), 200) << code;
            EXPECT_EQ(env.at("msg"), "验证码无效") << code;
        }
    }
}

}  // namespace
}  // namespace qv::test
