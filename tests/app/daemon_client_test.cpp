/*
 * Tests for DaemonClient, the client that talks to a local sidecar over loopback HTTP. Each test
 * queues Reply objects on a ScriptedServer, points a client at its port, makes calls, then checks
 * two things: the client's result (a value or an AppError) and the RecordedRequest the server saw.
 * The tests rely on replies being served in the order they were added. Successful calls yield an
 * optional, which is empty when the envelope carries no data.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/app_error.hpp"
#include "fixtures/closed_port.hpp"
#include "fixtures/scripted_server.hpp"
#include "server/client.hpp"
#include "server/query_params.hpp"

using nlohmann::json;
using qv::app::AppError;
using qv::app::DaemonClient;
using qv::app::path_segment;
using qv::test::RecordedRequest;
using qv::test::Reply;
using qv::test::ScriptedServer;

namespace {

using namespace std::chrono_literals;

// A minimal success envelope with no data field, for tests that only look at the outgoing request.
const std::string kOk = R"({"code":0,"msg":"ok"})";

// The default token "tok" is the Authorization value that MethodsAndBodies and
// MultipartFormGoesOutByteForByte expect.
DaemonClient client_for(const ScriptedServer& server, std::string_view token = "tok") {
    return DaemonClient(server.port(), token);
}

// Waits up to 5s for request index 0 and also requires that exactly one request arrived. On
// timeout it returns an empty RecordedRequest, so the field checks that follow fail instead of
// dereferencing nothing.
RecordedRequest only_request(const ScriptedServer& server) {
    auto req = server.wait_request(0, 5s);
    EXPECT_TRUE(req.has_value());
    EXPECT_EQ(server.requests().size(), 1u);
    return req.value_or(RecordedRequest{});
}

// Every failure of the client is the command error's message kind.
bool is_message_starting(const AppError& e, std::string_view prefix) {
    return e.kind() == AppError::Kind::Message && e.text().starts_with(prefix);
}

TEST(DaemonClient, BaseUrlAndDefaultDaemonPort) {
    // The host is always 127.0.0.1. for_daemon with no port falls back to 8910, and 65535 checks
    // the top of the port range.
    EXPECT_EQ(DaemonClient(1234, "t").base_url(), "http://127.0.0.1:1234");
    EXPECT_EQ(DaemonClient::for_daemon(std::nullopt, "t").base_url(), "http://127.0.0.1:8910");
    EXPECT_EQ(DaemonClient::for_daemon(std::uint16_t{40001}, "t").base_url(), "http://127.0.0.1:40001");
    EXPECT_EQ(DaemonClient(65535, "t").base_url(), "http://127.0.0.1:65535");
}

TEST(DaemonClient, UrlFormsReachTheServerAsWritten) {
    struct Case {
        std::string path;
        std::optional<std::string> query;  // absent: plain get
        std::string target;
    };
    // A present query goes through get_with_query and an absent one through plain get. An empty
    // query adds no "?", a missing leading slash is added, and "//" is kept. A query already in
    // the path passes through untouched. Example: path_segment("a/b c") reaches the server as
    // a%2Fb%20c.
    const std::vector<Case> cases = {
        {"/api/v1/generations", "since=86400", "/api/v1/generations?since=86400"},
        {"/api/v1/generations", "", "/api/v1/generations"},
        {"api/v1/generations", "since=86400", "/api/v1/generations?since=86400"},
        {"//api/v1/generations", "", "//api/v1/generations"},
        {"/record/list?current=1&size=10", std::nullopt, "/record/list?current=1&size=10"},
        {"/category/update/" + path_segment("a/b c"), std::nullopt, "/category/update/a%2Fb%20c"},
        {"/api/v1/feeds",
         qv::app::QueryParamsBuilder().add_optional("q", std::optional<std::string>("x&y#z")).build(),
         "/api/v1/feeds?q=x%26y%23z"},
    };
    // A fresh server per case keeps only_request's count of exactly one request true.
    for (const auto& c : cases) {
        ScriptedServer server;
        server.add(Reply(200).body(kOk));
        auto client = client_for(server);
        auto result = c.query ? client.get_with_query<json>(c.path, *c.query) : client.get<json>(c.path);
        ASSERT_TRUE(result.has_value()) << c.path << ": " << result.error().display();
        auto req = only_request(server);
        EXPECT_EQ(req.method, "GET");
        EXPECT_EQ(req.target, c.target) << c.path;
    }
    // query_url only joins path and query with "?"; no request is made.
    EXPECT_EQ(DaemonClient(1, "t").query_url("/a", "b=1"), "http://127.0.0.1:1/a?b=1");
}

TEST(DaemonClient, PathSegmentsKeepPlainIdsAndEncodeTheRest) {
    // Letters, digits and - . _ ~ stay as they are, and every other byte is percent-encoded.
    // "../x" keeps its dots but loses the slash, so it stays one segment. "中" is three UTF-8 bytes
    // and so becomes three escapes.
    EXPECT_EQ(path_segment("12345"), "12345");
    EXPECT_EQ(path_segment("kb_01-a.b~"), "kb_01-a.b~");
    EXPECT_EQ(path_segment("../x"), "..%2Fx");
    EXPECT_EQ(path_segment("a?b#c"), "a%3Fb%23c");
    EXPECT_EQ(path_segment("中"), "%E4%B8%AD");
}

// A typed request body; parent is optional, so it can be absent from the JSON.
struct Body {
    std::string name;
    std::optional<std::int64_t> parent;
};

}  // namespace

// Maps Body's members to JSON keys for the client's serializer. The member parent goes out under
// the key "parentId", as MethodsAndBodies checks.
template <>
struct qv::json::Record<Body> {
    static constexpr std::string_view name = "Body";
    static inline const auto fields = std::tuple{
        required("name", &Body::name),
        optional("parentId", &Body::parent),
    };
};

namespace {

TEST(DaemonClient, MethodsAndBodies) {
    ScriptedServer server;
    // One queued reply per call; wait_request(4, ...) then waits for the fifth request, since
    // indexes start at zero.
    for (int i = 0; i < 5; ++i) server.add(Reply(200).body(kOk));
    auto client = client_for(server);

    ASSERT_TRUE(client.post<json>("/category/create", Body{.name = "书", .parent = 7}).has_value());
    ASSERT_TRUE(client.put<json>("/api/v1/feeds/3", json{{"enabled", false}}).has_value());
    ASSERT_TRUE(client.del<json>("/category/delete/3").has_value());
    ASSERT_TRUE(client.get<json>("/user/info").has_value());
    ASSERT_TRUE(client.post<json>("/auth/clear", json::object()).has_value());

    ASSERT_TRUE(server.wait_request(4, 5s));
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 5u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
    // Compared after parsing, so only content counts. The PUT body below is compared as exact
    // text.
    EXPECT_EQ(json::parse(reqs[0].body), (json{{"name", "书"}, {"parentId", 7}}));
    EXPECT_EQ(reqs[1].method, "PUT");
    EXPECT_EQ(reqs[1].header("Content-Type"), "application/json");
    EXPECT_EQ(reqs[1].body, R"({"enabled":false})");
    EXPECT_EQ(reqs[2].method, "DELETE");
    // DELETE and GET send no body at all, while posting an empty object sends "{}".
    EXPECT_EQ(reqs[2].body, "");
    EXPECT_EQ(reqs[3].method, "GET");
    EXPECT_EQ(reqs[3].body, "");
    EXPECT_EQ(reqs[4].body, "{}");
    for (const auto& r : reqs) EXPECT_EQ(r.header("Authorization"), "tok") << r.method;
}

// The token goes out as the whole header value, trimmed of Unicode white space at its ends only.
TEST(DaemonClient, TokenIsTrimmedAndSentRaw) {
    struct Case {
        std::string given;
        std::string sent;
    };
    // U+3000 and U+00A0 are trimmed at the ends but kept inside the token. An empty or
    // all-white-space token becomes "".
    const std::vector<Case> cases = {
        {"abc123\n", "abc123"},
        {"  abc123\r\n", "abc123"},
        {"\u3000abc\u00A0", "abc"},
        {"Bearer x", "Bearer x"},  // no scheme word added, inner space kept
        {"a\u3000b", "a\u3000b"},
        {"", ""},
        {" \n ", ""},
    };
    for (const auto& c : cases) {
        ScriptedServer server;
        server.add(Reply(200).body(kOk));
        auto client = client_for(server, c.given);
        EXPECT_EQ(client.token(), c.sent);
        ASSERT_TRUE(client.get<json>("/x").has_value()) << c.given;
        auto req = only_request(server);
        // An empty token is still sent, as an empty value.
        EXPECT_EQ(req.header("Authorization"), c.sent) << c.given;
        // Counts Authorization headers to show exactly one goes out, even when its value is empty.
        int authorization_headers = 0;
        for (const auto& [name, value] : req.headers) authorization_headers += name == "Authorization";
        EXPECT_EQ(authorization_headers, 1);
    }
}

TEST(DaemonClient, TokenWithInnerLineBreakIsRefusedBeforeSending) {
    for (const std::string& token :
         std::vector<std::string>{"abc\ndef", "abc\r\nX-Injected: 1", std::string("abc\0b", 5)}) {
        ScriptedServer server;
        server.add(Reply(200).body(kOk));
        auto client = client_for(server, token);
        auto get = client.get<json>("/x");
        auto post = client.post<json>("/y", json::object());
        ASSERT_FALSE(get.has_value());
        ASSERT_FALSE(post.has_value());
        EXPECT_TRUE(is_message_starting(get.error(), "请求失败: ")) << get.error().display();
        EXPECT_TRUE(is_message_starting(post.error(), "请求失败: ")) << post.error().display();
        // The token is a secret: the message must not repeat it.
        EXPECT_EQ(get.error().text().find("abc"), std::string::npos) << get.error().display();
        // Zero connections shows the token is rejected before any socket is opened, for GET and
        // POST alike.
        EXPECT_EQ(server.connections(), 0);
    }
}

// Only the envelope decides: an HTTP error status with code 0 or 200 is a success, and a success
// status with a failing code is the sidecar's message.
TEST(DaemonClient, EnvelopeDecidesWhateverTheStatus) {
    // Consumed in order by /a to /d: status 500 with code 0 yields data {"id":9}, and status 404
    // with code 200 is a success.
    ScriptedServer server;
    server.add(Reply(500).body(R"({"code":0,"msg":"","data":{"id":9}})"));
    server.add(Reply(404).body(R"({"code":200,"msg":"x"})"));
    server.add(Reply(200).body(R"({"code":1001,"msg":"账号不存在","data":{"id":9}})"));
    server.add(Reply(200).body(R"({"code":201,"msg":""})"));
    auto client = client_for(server);

    auto a = client.get<json>("/a");
    ASSERT_TRUE(a.has_value()) << a.error().display();
    EXPECT_EQ(*a, json({{"id", 9}}));
    auto b = client.get<json>("/b");
    ASSERT_TRUE(b.has_value()) << b.error().display();
    // Reply /b has no data field, so the success carries an empty optional.
    EXPECT_FALSE(b->has_value());
    auto c = client.get<json>("/c");
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error(), AppError::message("账号不存在"));
    auto d = client.get<json>("/d");
    ASSERT_FALSE(d.has_value());
    // Code 201 fails even with an empty msg, giving AppError::message("").
    EXPECT_EQ(d.error(), AppError::message(""));
}

TEST(DaemonClient, BodiesThatAreNoEnvelopeAreParseFailures) {
    // An empty body, an HTML error page, an envelope without msg, and data of the wrong type for
    // std::string. Each fails, and the HTTP status plays no part.
    const std::vector<std::pair<int, std::string>> bodies = {
        {200, ""},
        {502, "<html><body>Bad Gateway</body></html>"},
        {200, R"({"code":0})"},
        {200, R"({"code":0,"msg":"","data":[1]})"},  // a list where text is expected
    };
    for (const auto& [status, body] : bodies) {
        ScriptedServer server;
        server.add(Reply(status).body(body));
        auto result = client_for(server).get<std::string>("/x");
        ASSERT_FALSE(result.has_value()) << body;
        // The expected text is built from read_daemon_response on the same body. The client's
        // error must therefore be "响应解析失败: " followed by exactly the reader's message.
        auto reader = qv::read_daemon_response<std::string>(body);
        ASSERT_FALSE(reader.has_value());
        EXPECT_EQ(result.error(), AppError::message("响应解析失败: " + reader.error().message)) << body;
    }
}

TEST(DaemonClient, BodyIsDecodedInTheCharsetItNames) {
    ScriptedServer server;
    // {"code":0,"msg":"","data":"中文"} in GBK
    const std::string gbk = "{\"code\":0,\"msg\":\"\",\"data\":\"\xD6\xD0\xCE\xC4\"}";
    server.add(Reply(200).header("Content-Type", "application/json; charset=GBK").body(gbk));
    // A quoted, lower-case charset name is honoured too.
    server.add(Reply(200).header("Content-Type", "application/json;charset=\"gb2312\"").body(gbk));
    // Without a charset the same bytes are invalid UTF-8 and become replacement characters; the
    // envelope still reads.
    server.add(Reply(200).header("Content-Type", "application/json").body(gbk));
    server.add(Reply(200)
                   .header("Content-Type", "application/json; charset=utf-8")
                   .body(R"({"code":0,"msg":"","data":"中文"})"));
    auto client = client_for(server);

    // These two calls take the two GBK replies with a named charset.
    for (int i = 0; i < 2; ++i) {
        auto r = client.get<std::string>("/gbk");
        ASSERT_TRUE(r.has_value()) << r.error().display();
        EXPECT_EQ(r->value_or(""), "中文");
    }
    auto lossy = client.get<std::string>("/lossy");
    ASSERT_TRUE(lossy.has_value()) << lossy.error().display();
    // The four GBK bytes come out as four U+FFFD characters.
    EXPECT_EQ(lossy->value_or(""), "\uFFFD\uFFFD\uFFFD\uFFFD");
    auto utf8 = client.get<std::string>("/utf8");
    ASSERT_TRUE(utf8.has_value()) << utf8.error().display();
    EXPECT_EQ(utf8->value_or(""), "中文");
}

TEST(DaemonClient, TransportFailures) {
    // ClosedPort supplies a port with no listener, so every call there is refused.
    const qv::test::ClosedPort nobody;
    const std::uint16_t closed_port = nobody.port();
    // Nothing listens: the reason is the user's language, naming the service and whether it is
    // known to have stopped, never the transfer library's English.
    struct Refused {
        qv::app::SidecarPeer peer;
        std::string text;
    };
    const std::vector<Refused> refusals = {
        {qv::app::kDaemonPeer, "请求失败: 无法连接后台服务（连接被拒绝）"},
        {qv::app::kKbPeer, "请求失败: 无法连接知识库服务（连接被拒绝）"},
        // The sentence says what failed; no "请求失败: " before it.
        {qv::app::kDaemonPeer.stopped_now(), "后台服务已停止运行，请重新启动 Quorvane 以恢复"},
        {qv::app::kKbPeer.stopped_now(), "知识库服务已停止运行，请重新启动 Quorvane 以恢复"},
    };
    for (const auto& c : refusals) {
        // The peer picks the service name, and stopped_now swaps in the "has stopped" sentence.
        auto refused = DaemonClient(closed_port, "t", c.peer).get<json>("/x");
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().kind(), AppError::Kind::Message);
        EXPECT_EQ(refused.error().text(), c.text);
    }
    // Without a peer argument the client names the daemon service, for POST as well as GET.
    auto plain = DaemonClient(closed_port, "t").post<json>("/x", json::object());
    ASSERT_FALSE(plain.has_value());
    EXPECT_EQ(plain.error().text(), "请求失败: 无法连接后台服务（连接被拒绝）");

    ScriptedServer server;
    // A connection closed before any response head gives only the generic "请求失败: " prefix.
    server.add(Reply::close_before_head());
    // The reply announces 100 bytes, sends fewer, then closes; that truncated read has its own
    // message.
    server.add(Reply(200).header("Content-Length", "100").chunk(R"({"code":0,)").close());
    auto client = client_for(server);
    auto closed = client.get<json>("/a");
    ASSERT_FALSE(closed.has_value());
    EXPECT_TRUE(is_message_starting(closed.error(), "请求失败: ")) << closed.error().display();
    auto broken = client.get<json>("/b");
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error(), AppError::message("读取响应失败: 连接中途断开"))
        << "the reason in the user's words";
}

TEST(DaemonClient, MultipartFormGoesOutByteForByte) {
    ScriptedServer server;
    server.add(Reply(200).body(R"({"code":0,"msg":"","data":"https://img.example/a.png"})"));
    auto client = client_for(server);

    qv::http::Multipart form;
    form.boundary = "qvboundary42";
    // The explicit length keeps the NUL; the data also carries CRLF, 0xFF and a near-copy of the
    // boundary.
    const std::string image("\x89PNG\r\n\x1a\n\0\xff--qvboundary4", 20);
    form.add_field("type", "avatar").add_file("file", "头像.png", image, "image/png");
    // Captured before form is moved into post_multipart.
    const std::string expected_body = form.encode();
    const std::string expected_type = form.content_type();

    auto result = client.post_multipart<std::string>("/upload/image", std::move(form));
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(result->value_or(""), "https://img.example/a.png");
    auto req = only_request(server);
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/upload/image");
    EXPECT_EQ(req.header("Content-Type"), expected_type);
    EXPECT_EQ(req.header("Authorization"), "tok");
    EXPECT_EQ(req.body, expected_body);
    // The raw image bytes appear in the body unchanged.
    EXPECT_NE(req.body.find(image), std::string::npos);
}

}  // namespace
