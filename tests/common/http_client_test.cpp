/*
 * Exercises the HTTP client against loopback servers: request and reply bytes, error kinds and the
 * user-facing failure text, the four timeout kinds, the body size cap, streaming callbacks,
 * cancellation, redirect rules, address classes, proxy profiles and the shared connection cache.
 * Most tests queue replies on a ScriptedServer, which serves them in order. They then call
 * qv::http::send or stream and check both the returned value or error and the request the server
 * recorded at a given index. ScopedEnv isolates the proxy variables for one test. PortEchoServer
 * reports the client port, so tests can tell a reused connection from a new one.
 */
#include "http/client.hpp"
#include "http/status.hpp"

#include "fixtures/proxy_servers.hpp"
#include "fixtures/scripted_server.hpp"

#include <httplib.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>
#include <cstdlib>
#include <thread>

namespace {

using namespace std::chrono_literals;
using qv::CancelToken;
using qv::http::ErrorKind;
using qv::http::Request;
using qv::http::TimeoutKind;
using qv::test::Reply;
using qv::test::ScriptedServer;
using qv::test::StreamFeed;

// Sets or clears environment variables for one test and puts the old values back.
class ScopedEnv {
public:
    // Every proxy variable, in both spellings, is saved and cleared first, so only the pairs
    // passed in are set; an empty list leaves the test with no proxy variables at all.
    ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> values) {
        for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy",
                                 "ALL_PROXY", "all_proxy"}) {
            const char* old = std::getenv(name);
            // A missing variable is saved as nullopt, which the destructor turns back into an
            // unset variable rather than an empty one.
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            unsetenv(name);
        }
        // setenv copies its arguments, so callers may pass c_str() of temporaries that die once
        // construction ends.
        for (auto [name, value] : values) setenv(name, value, 1);
    }
    ~ScopedEnv() {
        for (auto& [name, value] : saved_) {
            if (value) setenv(name.c_str(), value->c_str(), 1); else unsetenv(name.c_str());
        }
    }

private:
    // Names are held as std::string so restoring does not depend on the lifetime of the literals.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The reply header is looked up in lower case although it was sent as X-Reply, so header lookup
// ignores case; set_json must add the JSON content type, and no Expect header may go out with the
// body.
TEST(HttpClient, SendsMethodHeadersAndBodyAndReadsTheReply) {
    ScriptedServer server;
    server.add(Reply(201, "Made").header("X-Reply", "yes").body("{\"ok\":true}"));
    Request req{.method = "POST", .url = server.url("/api/items?x=1")};
    req.add_header("Authorization", "tok-123");
    req.set_json(R"({"name":"a"})");
    auto reply = qv::http::send(req);
    // Streaming the error message into the assertion shows why send failed when it does.
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->head.status, 201);
    EXPECT_EQ(reply->head.reason, "Made");
    EXPECT_EQ(reply->head.header("x-reply"), "yes");
    EXPECT_EQ(reply->body, "{\"ok\":true}");

    // wait_request blocks up to two seconds for the request the server recorded at index 0 and is
    // empty if none arrives.
    auto seen = server.wait_request(0, 2s);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->method, "POST");
    EXPECT_EQ(seen->target, "/api/items?x=1");
    EXPECT_EQ(seen->header("Authorization"), "tok-123");
    EXPECT_EQ(seen->header("Content-Type"), "application/json");
    EXPECT_EQ(seen->body, R"({"name":"a"})");
    EXPECT_FALSE(seen->header("Expect"));
}

// The raw status line carries only the code, so the reason must come from the client's own table;
// Content-Length 2 matches the two body bytes.
TEST(HttpClient, ReasonPhraseFromTheTableWhenTheServerSendsNone) {
    ScriptedServer server;
    server.add(Reply::raw("HTTP/1.1 503\r\nContent-Length: 2\r\nConnection: close\r\n\r\nno"));
    auto reply = qv::http::send({.url = server.url("/")});
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->head.status, 503);
    EXPECT_EQ(reply->head.reason, "Service Unavailable");
    EXPECT_EQ(reply->head.content_length(), 2u);
    EXPECT_EQ(reply->body, "no");
}

// Each method gets a fresh server, so request index 0 is always the current case's request.
TEST(HttpClient, MethodsTable) {
    struct Case {
        const char* method;
        const char* body;
        const char* seen_body;
    } cases[] = {{"GET", "", ""}, {"DELETE", "", ""}, {"PUT", "{\"a\":1}", "{\"a\":1}"}, {"PATCH", "x", "x"},
                 {"POST", "", ""}};
    for (const Case& c : cases) {
        ScriptedServer server;
        server.add(Reply(200).body("ok"));
        Request req{.method = c.method, .url = server.url("/m")};
        req.body = c.body;
        auto reply = qv::http::send(req);
        ASSERT_TRUE(reply) << c.method << ": " << reply.error().message;
        auto seen = server.wait_request(0, 2s);
        ASSERT_TRUE(seen);
        EXPECT_EQ(seen->method, c.method);
        // The empty bodies for GET, DELETE and POST are checked to arrive empty too.
        EXPECT_EQ(seen->body, c.seen_body) << c.method;
        // No content type the caller did not set.
        EXPECT_FALSE(seen->header("Content-Type")) << c.method;
    }
}

// An empty value must still produce the header instead of dropping it.
TEST(HttpClient, EmptyHeaderValueIsSentEmpty) {
    ScriptedServer server;
    server.add(Reply(200).body("ok"));
    Request req{.url = server.url("/")};
    req.add_header("Authorization", "");
    ASSERT_TRUE(qv::http::send(req));
    auto seen = server.wait_request(0, 2s);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->header("Authorization"), "");
}

// Each value holds a LF, a CR or both; every one must be refused as a send error that names the
// header but never echoes its value.
TEST(HttpClient, HeaderWithLineBreakIsRefusedBeforeSending) {
    ScriptedServer server;
    for (const char* value : {"tok\nen", "tok\ren", "a\r\nX-Injected: 1"}) {
        Request req{.url = server.url("/")};
        req.add_header("Authorization", value);
        auto reply = qv::http::send(req);
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().kind, ErrorKind::send);
        EXPECT_NE(reply.error().message.find("Authorization"), std::string::npos);
        EXPECT_EQ(reply.error().message.find("tok"), std::string::npos) << "the value must not be echoed";
    }
    // A header name containing a space is refused as well.
    Request bad_name{.url = server.url("/")};
    bad_name.add_header("Bad Name", "v");
    EXPECT_FALSE(qv::http::send(bad_name));
    // The short sleep gives any stray connection time to reach the server before the zero count is
    // checked.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(server.connections(), 0);
}

// Other schemes and unparsable text fail as send errors before any connection is made.
TEST(HttpClient, OnlyHttpAndHttpsAreAccepted) {
    for (std::string url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/", "not a url"}) {
        auto reply = qv::http::send({.url = url});
        ASSERT_FALSE(reply) << url;
        EXPECT_EQ(reply.error().kind, ErrorKind::send) << url;
    }
    ScriptedServer server;
    server.add(Reply(200).body("ok"));
    std::string upper = server.url("/");
    // Replacing the first four characters upper-cases the scheme, and the send still succeeds, so
    // the scheme check ignores case.
    upper.replace(0, 4, "HTTP");
    EXPECT_TRUE(qv::http::send({.url = upper}));
}

// The expected body shows the framing: each part opens with two dashes and the boundary, its
// headers end with a blank line, its content is followed by CRLF, and the closing delimiter adds
// two trailing dashes.
TEST(HttpClient, MultipartBytesAreExactlyAsBuilt) {
    ScriptedServer server;
    server.add(Reply(200).body("ok"));
    Request req{.method = "POST", .url = server.url("/upload")};
    qv::http::Multipart form{.boundary = "BOUNDARY42"};
    form.add_field("title", "标题");
    // The explicit length 8 keeps the embedded NUL byte, which a plain literal would cut off; a
    // double quote in the file name must be sent as %22.
    form.add_file("file", "a\"b.png", std::string("\x89PNG\r\n\0\x01", 8), "image/png");
    // A part added without a content type gets no Content-Type line at all.
    form.add_file("raw", "blob.bin", "xyz");  // no content type at all
    form.apply_to(req);
    ASSERT_TRUE(qv::http::send(req));
    auto seen = server.wait_request(0, 2s);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->header("Content-Type"), "multipart/form-data; boundary=BOUNDARY42");
    std::string expected =
        "--BOUNDARY42\r\n"
        "Content-Disposition: form-data; name=\"title\"\r\n\r\n"
        "标题\r\n"
        "--BOUNDARY42\r\n"
        "Content-Disposition: form-data; name=\"file\"; filename=\"a%22b.png\"\r\n"
        "Content-Type: image/png\r\n\r\n" +
        std::string("\x89PNG\r\n\0\x01", 8) +
        "\r\n"
        "--BOUNDARY42\r\n"
        "Content-Disposition: form-data; name=\"raw\"; filename=\"blob.bin\"\r\n\r\n"
        "xyz\r\n"
        "--BOUNDARY42--\r\n";
    EXPECT_EQ(seen->body, expected);

    // With no boundary set, apply_to fills one in of at least 20 characters.
    qv::http::Multipart random;
    Request other;
    random.apply_to(other);
    EXPECT_GE(random.boundary.size(), 20u);
}

// With fail_on_status the 404 becomes a status error whose message is the status line, while the
// next reply, a 204, still succeeds with an empty body.
TEST(HttpClient, FailOnStatusGivesTheStatusLine) {
    ScriptedServer server;
    server.add(Reply(404).body("missing"));
    server.add(Reply(204));
    Request req{.url = server.url("/f"), .fail_on_status = true};
    auto missing = qv::http::send(req);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::status);
    EXPECT_EQ(missing.error().status, 404);
    EXPECT_EQ(missing.error().message, "404 Not Found");
    auto empty = qv::http::send(req);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->head.status, 204);
    EXPECT_EQ(empty->body, "");

    // Without the flag a status is just a reply.
    server.add(Reply(500).body("{\"code\":0}"));
    // The 500 is the third queued reply and arrives as an ordinary reply with its body intact.
    auto plain = qv::http::send({.url = server.url("/")});
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->head.status, 500);
    EXPECT_EQ(plain->body, "{\"code\":0}");
}

// Covers each place a transfer can break: before any head, inside a chunked body after the head,
// and in a Content-Length body cut short by close, plus a refused connection.
TEST(HttpClient, SendAndBodyFailuresAreTold) {
    ScriptedServer server;
    server.add(Reply::close_before_head());
    auto before = qv::http::send({.url = server.url("/")});
    ASSERT_FALSE(before);
    EXPECT_EQ(before.error().kind, ErrorKind::send);
    EXPECT_FALSE(before.error().head_received);

    // The connection closes after one chunk with no terminating chunk, so the body is incomplete
    // after a 200 head and the error keeps that status.
    server.add(Reply(200).chunk("part").pause(20ms).close());
    auto broken = qv::http::send({.url = server.url("/")});
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind, ErrorKind::body);
    EXPECT_TRUE(broken.error().head_received);
    EXPECT_EQ(broken.error().status, 200);

    // Content-Length promises 100 bytes but only five are sent before close; this is a body error,
    // not a refusal.
    server.add(Reply(200).header("Content-Length", "100").framing(Reply::Framing::until_close).chunk("short"));
    auto short_body = qv::http::send({.url = server.url("/")});
    ASSERT_FALSE(short_body);
    EXPECT_EQ(short_body.error().kind, ErrorKind::body);
    EXPECT_FALSE(short_body.error().refused);

    // Nobody listening.
    std::uint16_t closed_port;
    {
        ScriptedServer gone;
        // The server is destroyed at the end of this block, so nothing listens on the recorded
        // port when the client connects.
        closed_port = gone.port();
    }
    auto refused = qv::http::send({.url = "http://127.0.0.1:" + std::to_string(closed_port) + "/"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::send);
    // refused marks a connection the peer turned away, as distinct from one that broke later.
    EXPECT_TRUE(refused.error().refused);
    EXPECT_FALSE(refused.error().message.empty());
}

// Failed transfers as the user reads them: in Chinese, with the host where it helps, never the
// transfer library's English.
TEST(HttpClient, FailuresReadInTheUsersWords) {
    using qv::http::failure_text;
    ScriptedServer server;
    struct Case {
        std::string label;
        Request request;
        std::string text;
    };
    std::vector<Case> cases;
    // Replies are queued in the same order as the cases, since each send takes the next queued
    // reply.
    server.add(Reply::close_before_head());
    cases.push_back(
        {"closed before the head", {.url = server.url("/")}, "服务器未作回复就断开了连接（127.0.0.1）"});
    server.add(
        Reply(200).header("Content-Length", "100").framing(Reply::Framing::until_close).chunk("short"));
    cases.push_back({"short body", {.url = server.url("/")}, "连接中途断开"});
    server.add(Reply(404).body("no"));
    cases.push_back({"refused status",
                     {.url = server.url("/"), .fail_on_status = true},
                     "服务器返回 HTTP 404 Not Found"});
    server.add(Reply(200).body("plain"));
    std::string tls_url = server.url("/");
    // Turning http into https makes the client try TLS against a plain server, so the handshake
    // fails.
    tls_url.replace(0, 4, "https");
    cases.push_back({"https to a plain server", {.url = tls_url}, "与服务器建立安全连接失败（127.0.0.1）"});
    std::uint16_t closed_port;
    {
        ScriptedServer gone;
        closed_port = gone.port();
    }
    cases.push_back({"nobody listening",
                     {.url = "http://127.0.0.1:" + std::to_string(closed_port) + "/"},
                     "服务器拒绝连接（127.0.0.1）"});
    for (const auto& c : cases) {
        auto got = qv::http::send(c.request);
        ASSERT_FALSE(got) << c.label;
        // The raw message is streamed only on failure, so a mismatch shows what the client
        // reported.
        EXPECT_EQ(failure_text(got.error(), c.request.url), c.text) << c.label << ": " << got.error().message;
    }

    // Kinds a loopback test cannot bring about, as the client reports them.
    qv::http::Error unresolved;
    unresolved.cause = qv::http::FailureCause::resolve;
    unresolved.message = "Could not resolve host: release.example";
    EXPECT_EQ(failure_text(unresolved, "https://release.example/pandoc/x"),
              "无法解析服务器地址（release.example），请检查网络连接");
    qv::http::Error slow{
        .kind = ErrorKind::timeout, .message = "Connection timed out", .timeout = TimeoutKind::connect};
    EXPECT_EQ(failure_text(slow), "连接服务器超时，请检查网络连接");
    EXPECT_EQ(failure_text({.kind = ErrorKind::send, .message = "URL rejected"}), "网络请求失败");
}

// Both held replies are queued before any send. The first feed is fully written and ended
// beforehand, so its send returns the whole body. The second feed is aborted after one chunk.
TEST(HttpClient, HeldStreamEndsOrBreaksAsTheTestSays) {
    ScriptedServer server;
    auto finished = std::make_shared<StreamFeed>();
    auto broken = std::make_shared<StreamFeed>();
    server.add(Reply(200).hold(finished));
    server.add(Reply(200).hold(broken));
    finished->send("a");
    finished->send("b");
    finished->end();
    auto whole = qv::http::send({.url = server.url("/")});
    ASSERT_TRUE(whole) << whole.error().message;
    EXPECT_EQ(whole->body, "ab");

    broken->send("x");
    broken->abort();
    auto cut = qv::http::send({.url = server.url("/")});
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().kind, ErrorKind::body);

    // A stall ends when the test releases it; the unfinished chunked body then counts as broken.
    server.add(Reply(200).chunk("s").stall());
    std::thread releaser([&] {
        if (server.wait_request(2, 10s)) server.release();
    });
    auto stalled = qv::http::send({.url = server.url("/")});
    // The thread is joined before the assertions so it never outlives the server it captures.
    releaser.join();
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error().kind, ErrorKind::body);
}

// stall_before_head takes the request but never answers, so only total_timeout can end the wait,
// and the error reports that no head was received.
TEST(HttpClient, TotalTimeoutBoundsTheWaitForTheHead) {
    ScriptedServer server;
    server.add(Reply::stall_before_head());
    auto reply = qv::http::send({.url = server.url("/"), .total_timeout = 300ms});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, ErrorKind::timeout);
    EXPECT_EQ(reply.error().timeout, TimeoutKind::total);
    EXPECT_FALSE(reply.error().head_received);
}

// Five chunks 100ms apart take about 500ms, longer than the 300ms head limit, yet the send
// succeeds because the head limit stops counting once the head arrives.
TEST(HttpClient, HeadTimeoutBoundsOnlyTheWaitForTheHead) {
    ScriptedServer server;
    server.add(Reply::stall_before_head());
    auto stalled = qv::http::send({.url = server.url("/"), .head_timeout = 300ms});
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error().kind, ErrorKind::timeout);
    EXPECT_EQ(stalled.error().timeout, TimeoutKind::head);

    Reply slow(200);
    for (int i = 0; i < 5; ++i) slow.chunk("x").pause(100ms);
    server.add(slow);
    auto ok = qv::http::send({.url = server.url("/"), .head_timeout = 300ms});
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(ok->body, "xxxxx");
}

// Forty chunks 50ms apart need about two seconds; each 50ms gap is far below the 5s idle limit, so
// only the 400ms total limit can end the transfer.
TEST(HttpClient, TotalTimeoutBoundsASlowBody) {
    ScriptedServer server;
    Reply slow(200);
    for (int i = 0; i < 40; ++i) slow.chunk("x").pause(50ms);
    server.add(slow);
    auto reply = qv::http::send({.url = server.url("/"), .total_timeout = 400ms, .idle_timeout = 5s});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, ErrorKind::timeout);
    EXPECT_EQ(reply.error().timeout, TimeoutKind::total);
}

// stream is used so the chunk that arrived before the stall can be seen; the idle limit fires
// after the head and that first chunk.
TEST(HttpClient, IdleTimeoutCountsSilenceBetweenChunks) {
    ScriptedServer server;
    server.add(Reply(200).chunk("a").stall());
    std::string got;
    auto head = qv::http::stream({.url = server.url("/"), .idle_timeout = 300ms},
                                 {.on_chunk = [&](std::string_view c) {
                                     got += c;
                                     return true;
                                 }});
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().kind, ErrorKind::timeout);
    EXPECT_EQ(head.error().timeout, TimeoutKind::idle);
    EXPECT_TRUE(head.error().head_received);
    EXPECT_EQ(got, "a");

    // Steady chunks, each within the limit, make a transfer longer than the limit succeed.
    Reply steady(200);
    // Six chunks with 100ms gaps take about 600ms, above the 400ms idle limit, while each gap
    // stays below it.
    for (int i = 0; i < 6; ++i) steady.chunk("b").pause(100ms);
    server.add(steady);
    auto ok = qv::http::send({.url = server.url("/"), .idle_timeout = 400ms});
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(ok->body, "bbbbbb");
}

TEST(HttpClient, ConnectTimeout) {
    // A listener whose accept queue is full and never drained: the handshake of a new connection
    // gets no answer.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // A backlog of 0 leaves room for very few pending handshakes; the four nonblocking connects
    // below are meant to fill it.
    ASSERT_EQ(::listen(fd, 0), 0);
    // bind was given port 0, so getsockname reads back the port the kernel chose.
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        fillers.push_back(c);
    }
    // The pause lets the filler handshakes settle before the connection under test is attempted.
    std::this_thread::sleep_for(100ms);
    // The 10s total limit is well above the 300ms connect limit, so the failure must come from the
    // connect limit.
    auto reply = qv::http::send(
        {.url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/", .connect_timeout = 300ms,
         .total_timeout = 10s});
    // Sockets are closed before the assertions so that a failed assertion does not leave them
    // open.
    for (int c : fillers) ::close(c);
    ::close(fd);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, ErrorKind::timeout) << reply.error().message;
    EXPECT_EQ(reply.error().timeout, TimeoutKind::connect);
}

// The cap is 1000 bytes: exactly 1000 passes and 1001 fails as too_large, both for a
// Content-Length body and for a chunked one.
TEST(HttpClient, BodySizeCap) {
    struct Case {
        std::size_t size;
        bool chunked;
        bool ok;
    } cases[] = {{1000, false, true}, {1001, false, false}, {1000, true, true}, {1001, true, false}};
    for (const Case& c : cases) {
        ScriptedServer server;
        Reply r(200);
        if (c.chunked) {
            // size-1 bytes of 'a' plus the one-byte chunk make exactly size bytes, so the 1001
            // case crosses the cap only on its final chunk.
            r.chunk(std::string(c.size - 1, 'a')).chunk("b");
        } else {
            r.body(std::string(c.size, 'a'));
        }
        server.add(r);
        auto reply = qv::http::send({.url = server.url("/"), .max_body_bytes = 1000});
        EXPECT_EQ(reply.has_value(), c.ok) << c.size << (c.chunked ? " chunked" : "");
        if (reply) {
            EXPECT_EQ(reply->body.size(), c.size);
        } else {
            EXPECT_EQ(reply.error().kind, ErrorKind::too_large);
            // The message carries the configured cap value.
            EXPECT_EQ(reply.error().message, "response body exceeds 1000 bytes");
        }
    }
}

// on_head runs before any on_chunk, so the head entry comes first; chunk boundaries may be merged
// or split on the way, so the chunks are joined before comparing.
TEST(HttpClient, StreamDeliversHeadThenChunksInOrder) {
    ScriptedServer server;
    server.add(Reply(200).header("Content-Type", "text/event-stream").chunk("one").pause(30ms).chunk("two"));
    std::vector<std::string> seen;
    auto head = qv::http::stream({.url = server.url("/s")},
                                 {.on_head =
                                      [&](const qv::http::Head& h) {
                                          // header returns an optional, so a missing content type
                                          // would print as empty.
                                          seen.push_back("head " + std::to_string(h.status) + " " +
                                                         h.header("content-type").value_or(""));
                                          return true;
                                      },
                                  .on_chunk =
                                      [&](std::string_view c) {
                                          seen.emplace_back(c);
                                          return true;
                                      }});
    ASSERT_TRUE(head) << head.error().message;
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen.front(), "head 200 text/event-stream");
    std::string joined;
    for (std::size_t i = 1; i < seen.size(); ++i) joined += seen[i];
    EXPECT_EQ(joined, "onetwo");
}

// Returning false from on_head stops the transfer with a successful head and no chunks. The feed
// never receives data and is ended afterwards so the server side can finish.
TEST(HttpClient, HandlerCanStopAfterTheHead) {
    ScriptedServer server;
    auto feed = std::make_shared<StreamFeed>();
    server.add(Reply(401).hold(feed));
    int chunks = 0;
    auto head = qv::http::stream({.url = server.url("/")},
                                 {.on_head = [](const qv::http::Head& h) { return h.status != 401; },
                                  .on_chunk = [&](std::string_view) {
                                      ++chunks;
                                      return true;
                                  }});
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 401);
    EXPECT_EQ(head->reason, "Unauthorized");
    EXPECT_EQ(chunks, 0);
    feed->end();
}

// A token cancelled before send makes it return cancelled without opening a connection, which the
// sleep and zero count confirm.
TEST(HttpClient, CancelledTokenSendsNothing) {
    ScriptedServer server;
    CancelToken token;
    token.cancel();
    auto reply = qv::http::send({.url = server.url("/")}, token);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, ErrorKind::cancelled);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(server.connections(), 0);
}

// The cancel waits until the server has recorded request 0, so the client is known to be blocked
// waiting for the head.
TEST(HttpClient, CancelEndsTheWaitForTheHead) {
    ScriptedServer server;
    server.add(Reply::stall_before_head());
    CancelToken token;
    std::thread canceller([&] {
        if (server.wait_request(0, 10s)) token.cancel();
    });
    auto reply = qv::http::send({.url = server.url("/")}, token);
    canceller.join();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, ErrorKind::cancelled);
    EXPECT_FALSE(reply.error().head_received);
}

// The canceller sends one chunk, waits up to five seconds (500 times 10ms) for on_chunk to count
// it, then cancels; no further data is sent, so the count stays at 1.
TEST(HttpClient, CancelEndsAStreamingBody) {
    ScriptedServer server;
    auto feed = std::make_shared<StreamFeed>();
    server.add(Reply(200).hold(feed));
    CancelToken token;
    std::atomic<int> chunks{0};
    std::thread canceller([&] {
        feed->send("first");
        for (int i = 0; i < 500 && chunks.load() == 0; ++i) std::this_thread::sleep_for(10ms);
        token.cancel();
    });
    auto head = qv::http::stream({.url = server.url("/")},
                                 {.on_chunk = [&](std::string_view) {
                                     ++chunks;
                                     return true;
                                 }},
                                 token);
    canceller.join();
    // Ending the feed after the join lets the held server reply finish.
    feed->end();
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().kind, ErrorKind::cancelled);
    EXPECT_TRUE(head.error().head_received);
    EXPECT_EQ(chunks.load(), 1);
}

// Without max_redirects the 302 itself is the reply, and the server records only the single
// request.
TEST(HttpClient, RedirectsAreReturnedUnlessAllowed) {
    ScriptedServer server;
    server.add(Reply(302).header("Location", "/final").body(""));
    auto reply = qv::http::send({.url = server.url("/start")});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->head.status, 302);
    EXPECT_EQ(server.requests().size(), 1u);
}

// The chain from /a to /d takes three hops. With a limit of 3 it reaches /d, and head.url holds
// the final URL. With a limit of 2 the third redirect fails as a send error whose message mentions
// redirect.
TEST(HttpClient, RedirectsFollowedUpToTheLimit) {
    ScriptedServer server;
    server.route("/a", Reply(301).header("Location", "/b").body("moved"));
    server.route("/b", Reply(307).header("Location", "/c").body(""));
    // This hop uses an absolute Location while the others are relative paths, so both forms must
    // be resolved.
    server.route("/c", Reply(302).header("Location", server.url("/d")).body(""));
    server.route("/d", Reply(200).body("done"));
    auto three = qv::http::send({.url = server.url("/a"), .max_redirects = 3});
    ASSERT_TRUE(three) << three.error().message;
    EXPECT_EQ(three->body, "done");
    EXPECT_EQ(three->head.url, server.url("/d"));

    auto two = qv::http::send({.url = server.url("/a"), .max_redirects = 2});
    ASSERT_FALSE(two);
    EXPECT_EQ(two.error().kind, ErrorKind::send);
    EXPECT_NE(two.error().message.find("redirect"), std::string::npos);
}

// Even with redirects allowed, a Location with a non-http scheme is refused as a send error.
TEST(HttpClient, RedirectToAnotherProtocolIsRefused) {
    ScriptedServer server;
    server.add(Reply(302).header("Location", "file:///etc/passwd").body(""));
    auto reply = qv::http::send({.url = server.url("/"), .max_redirects = 5});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, ErrorKind::send);
}

TEST(HttpClient, HttpsOnlyRefusesPlainHttpOnEveryHopExceptAllowedLoopback) {
    ScriptedServer server;
    server.route("/ok", Reply(200).body("ok"));
    // The second hop names a host that resolves to loopback but is not a loopback name.
    const std::string named = "http://release.test:" + std::to_string(server.port()) + "/ok";
    server.route("/hop", Reply(302).header("Location", named).body(""));
    // resolve pins the name to loopback so no outside lookup is needed.
    const std::vector<std::pair<std::string, std::string>> pin{{"release.test", "127.0.0.1"}};

    // https_only refuses a plain loopback URL before connecting, so the server sees no connection
    // at all.
    auto strict = qv::http::send({.url = server.url("/ok"), .https_only = true});
    ASSERT_FALSE(strict);
    EXPECT_EQ(strict.error().kind, ErrorKind::send);
    EXPECT_EQ(server.connections(), 0);

    EXPECT_TRUE(qv::http::send({.url = server.url("/ok"), .https_only = true, .allow_loopback_http = true}));
    auto hop = qv::http::send({.url = server.url("/hop"), .max_redirects = 3, .https_only = true,
                               .allow_loopback_http = true, .resolve = pin});
    ASSERT_FALSE(hop);
    // The message must say https only, so this refusal is told apart from other send errors.
    EXPECT_NE(hop.error().message.find("https only"), std::string::npos) << hop.error().message;
    // Without the rule the same chain goes through, so the refusal above is the rule's.
    auto open = qv::http::send({.url = server.url("/hop"), .max_redirects = 3, .resolve = pin});
    ASSERT_TRUE(open) << open.error().message;
    EXPECT_EQ(open->body, "ok");
}

// A 303 to a different origin turns POST into GET with no body, and it drops Authorization while
// keeping the other headers.
TEST(HttpClient, RedirectRewritesMethodAndDropsCredentialsAcrossOrigins) {
    ScriptedServer server;
    ScriptedServer other;
    server.add(Reply(303).header("Location", other.url("/next")).body(""));
    other.add(Reply(200).body("ok"));
    Request req{.method = "POST", .url = server.url("/form"), .max_redirects = 2};
    req.add_header("Authorization", "secret");
    req.add_header("X-Keep", "1");
    req.set_json("{}");
    auto reply = qv::http::send(req);
    ASSERT_TRUE(reply) << reply.error().message;
    auto seen = other.wait_request(0, 2s);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->method, "GET");
    EXPECT_EQ(seen->body, "");
    EXPECT_FALSE(seen->header("Authorization"));
    EXPECT_EQ(seen->header("X-Keep"), "1");

    // 307 keeps method and body on the same origin.
    server.add(Reply(307).header("Location", "/again").body(""));
    server.add(Reply(200).body("ok"));
    ASSERT_TRUE(qv::http::send(req));
    // Index 2 is the request after the 307: index 0 was the POST that got the 303, and index 1 the
    // POST that got the 307.
    auto again = server.wait_request(2, 2s);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->method, "POST");
    EXPECT_EQ(again->body, "{}");
    EXPECT_EQ(again->header("Authorization"), "secret");
}

TEST(HttpClient, AddressClassesAndRedirectRule) {
    using qv::http::AddressClass;
    struct Case {
        const char* ip;
        AddressClass cls;
    } cases[] = {{"127.0.0.1", AddressClass::loopback},       {"127.9.9.9", AddressClass::loopback},
                 {"::1", AddressClass::loopback},             {"10.1.2.3", AddressClass::private_address},
                 {"172.16.0.1", AddressClass::private_address}, {"172.32.0.1", AddressClass::public_address},
                 {"192.168.1.1", AddressClass::private_address}, {"100.64.0.1", AddressClass::private_address},
                 {"169.254.169.254", AddressClass::link_local}, {"fe80::1", AddressClass::link_local},
                 {"fd00::1", AddressClass::private_address},  {"::ffff:127.0.0.1", AddressClass::loopback},
                 {"0.0.0.0", AddressClass::unspecified},      {"8.8.8.8", AddressClass::public_address},
                 {"2001:db8::1", AddressClass::public_address}};
    for (const Case& c : cases) EXPECT_EQ(qv::http::classify_address(c.ip), c.cls) << c.ip;

    // A hop from a public address is refused if any resolved target is loopback, private or
    // link-local, even when another target is public. A hop that starts from loopback or a private
    // address may go to either.
    EXPECT_TRUE(qv::http::redirect_hop_allowed("93.184.216.34", {"93.184.216.35"}));
    EXPECT_FALSE(qv::http::redirect_hop_allowed("93.184.216.34", {"127.0.0.1"}));
    EXPECT_FALSE(qv::http::redirect_hop_allowed("93.184.216.34", {"8.8.8.8", "192.168.0.1"}));
    EXPECT_FALSE(qv::http::redirect_hop_allowed("93.184.216.34", {"169.254.169.254"}));
    EXPECT_TRUE(qv::http::redirect_hop_allowed("127.0.0.1", {"10.0.0.1"}));
    EXPECT_TRUE(qv::http::redirect_hop_allowed("10.0.0.1", {"127.0.0.1"}));
}

// A code missing from the table yields the bare number, as 599 shows.
TEST(HttpClient, StatusLineTable) {
    struct Case {
        int code;
        const char* line;
    } cases[] = {{200, "200 OK"},
                 {204, "204 No Content"},
                 {401, "401 Unauthorized"},
                 {404, "404 Not Found"},
                 {407, "407 Proxy Authentication Required"},
                 {500, "500 Internal Server Error"},
                 {503, "503 Service Unavailable"},
                 {599, "599"}};
    for (const Case& c : cases) EXPECT_EQ(qv::http::status_line(c.code), c.line);
}

// Proxy profiles.

TEST(HttpProxyProfiles, NoneIgnoresTheEnvironment) {
    // The request has no proxy field, so it goes direct even though the proxy variables point at
    // the proxy.
    ScriptedServer server;
    qv::test::HttpProxy proxy;
    ScopedEnv env({{"HTTP_PROXY", ("http://" + proxy.address()).c_str()},
                   {"http_proxy", ("http://" + proxy.address()).c_str()},
                   {"ALL_PROXY", ("http://" + proxy.address()).c_str()}});
    server.add(Reply(200).body("direct"));
    auto reply = qv::http::send({.url = "http://qv.test:" + std::to_string(server.port()) + "/",
                                 .resolve = {{"qv.test", "127.0.0.1"}}});
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->body, "direct");
    EXPECT_TRUE(proxy.request_lines().empty());
}

// Either spelling of the variable is honoured. Through the proxy, the request line carries the
// absolute URL, while the origin server sees only the path and query.
TEST(HttpProxyProfiles, EnvironmentProxyInUpperOrLowerCase) {
    for (const char* name : {"HTTP_PROXY", "http_proxy"}) {
        ScriptedServer server;
        qv::test::HttpProxy proxy;
        // map_host lets the proxy reach qv.test at loopback, since the name is resolved on the
        // proxy's side.
        proxy.map_host("qv.test", "127.0.0.1");
        std::string proxy_url = "http://" + proxy.address();
        ScopedEnv env({{name, proxy_url.c_str()}});
        server.add(Reply(200).body("via proxy"));
        std::string url = "http://qv.test:" + std::to_string(server.port()) + "/p?q=1";
        auto reply = qv::http::send({.url = url, .proxy = qv::http::ProxyProfile::from_environment()});
        ASSERT_TRUE(reply) << name << ": " << reply.error().message;
        EXPECT_EQ(reply->body, "via proxy");
        ASSERT_EQ(proxy.request_lines().size(), 1u) << name;
        EXPECT_EQ(proxy.request_lines()[0], "GET " + url + " HTTP/1.1");
        auto seen = server.wait_request(0, 2s);
        ASSERT_TRUE(seen);
        EXPECT_EQ(seen->target, "/p?q=1");
    }
}

// A loopback literal and localhost bypass the environment proxy, and so does a host listed in
// no_proxy. The proxy therefore sees nothing, and all three requests reach the server directly.
TEST(HttpProxyProfiles, EnvironmentNeverProxiesLoopbackAndHonoursNoProxy) {
    ScriptedServer server;
    qv::test::HttpProxy proxy;
    std::string proxy_url = "http://" + proxy.address();
    {
        ScopedEnv env({{"HTTP_PROXY", proxy_url.c_str()}});
        server.add(Reply(200).body("a"));
        server.add(Reply(200).body("b"));
        EXPECT_TRUE(qv::http::send({.url = server.url("/"), .proxy = qv::http::ProxyProfile::from_environment()}));
        EXPECT_TRUE(qv::http::send({.url = "http://localhost:" + std::to_string(server.port()) + "/",
                                    .proxy = qv::http::ProxyProfile::from_environment()}));
    }
    {
        ScopedEnv env({{"HTTP_PROXY", proxy_url.c_str()}, {"no_proxy", "other.test,qv.test"}});
        server.add(Reply(200).body("c"));
        auto reply = qv::http::send({.url = "http://qv.test:" + std::to_string(server.port()) + "/",
                                     .proxy = qv::http::ProxyProfile::from_environment(),
                                     .resolve = {{"qv.test", "127.0.0.1"}}});
        ASSERT_TRUE(reply) << reply.error().message;
        EXPECT_EQ(reply->body, "c");
    }
    EXPECT_TRUE(proxy.request_lines().empty());
    EXPECT_EQ(server.requests().size(), 3u);
}

// For https the environment proxy receives a CONNECT naming host and port instead of a request
// line with the URL.
TEST(HttpProxyProfiles, EnvironmentHttpsProxyUsesConnect) {
    ScriptedServer server;
    qv::test::HttpProxy proxy;
    proxy.map_host("qv.test", "127.0.0.1");
    std::string proxy_url = "http://" + proxy.address();
    ScopedEnv env({{"HTTPS_PROXY", proxy_url.c_str()}});
    // The tunnel reaches the plain server, so the TLS handshake fails after it.
    auto reply = qv::http::send({.url = "https://qv.test:" + std::to_string(server.port()) + "/",
                                 .total_timeout = 1s, .proxy = qv::http::ProxyProfile::from_environment()});
    EXPECT_FALSE(reply);
    ASSERT_EQ(proxy.request_lines().size(), 1u);
    EXPECT_EQ(proxy.request_lines()[0], "CONNECT qv.test:" + std::to_string(server.port()) + " HTTP/1.1");
}

// The caller's Authorization must reach the origin, while Proxy-Authorization, which carries the
// proxy credentials, must not.
TEST(HttpProxyProfiles, ExplicitHttpProxyWithCredentials) {
    ScriptedServer server;
    qv::test::HttpProxy proxy({"user", "p@ss:word"});
    server.add(Reply(200).body("ok"));
    qv::http::ProxyProfile profile{.kind = qv::http::ProxyProfile::Kind::http, .host = "127.0.0.1",
                                   .port = proxy.port(), .username = "user", .password = "p@ss:word"};
    Request req{.url = server.url("/x"), .proxy = profile};
    req.add_header("Authorization", "tok");
    auto reply = qv::http::send(req);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->body, "ok");
    ASSERT_EQ(proxy.request_lines().size(), 1u);
    EXPECT_EQ(proxy.request_lines()[0], "GET " + server.url("/x") + " HTTP/1.1");
    auto seen = server.wait_request(0, 2s);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->header("Authorization"), "tok");
    EXPECT_FALSE(seen->header("Proxy-Authorization"));

    // A wrong password makes the proxy answer 407, which comes back as an ordinary reply rather
    // than an error, and the proxy counts one refusal.
    profile.password = "wrong";
    auto refused = qv::http::send({.url = server.url("/x"), .proxy = profile});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->head.status, 407);
    EXPECT_EQ(proxy.refused(), 1);
}

// An explicit http proxy tunnels even a literal loopback https target by CONNECT.
TEST(HttpProxyProfiles, ExplicitHttpProxyTunnelsHttps) {
    ScriptedServer server;
    qv::test::HttpProxy proxy;
    qv::http::ProxyProfile profile{.kind = qv::http::ProxyProfile::Kind::http, .host = "127.0.0.1",
                                   .port = proxy.port()};
    auto reply = qv::http::send({.url = "https://127.0.0.1:" + std::to_string(server.port()) + "/",
                                 .total_timeout = 1s, .proxy = profile});
    EXPECT_FALSE(reply);
    ASSERT_EQ(proxy.request_lines().size(), 1u);
    EXPECT_EQ(proxy.request_lines()[0], "CONNECT 127.0.0.1:" + std::to_string(server.port()) + " HTTP/1.1");
}

// The recorded SOCKS connect shows whether the client sent an address or a name. The socks5 case
// uses a literal address, and the socks5h case sends localhost for the proxy to resolve; both log
// in with the username.
TEST(HttpProxyProfiles, Socks5ResolvesLocallySocks5hSendsTheName) {
    struct Case {
        qv::http::ProxyProfile::Kind kind;
        bool by_name;
        const char* host_seen;
    } cases[] = {{qv::http::ProxyProfile::Kind::socks5, false, "127.0.0.1"},
                 {qv::http::ProxyProfile::Kind::socks5h, true, "localhost"}};
    for (const Case& c : cases) {
        ScriptedServer server;
        qv::test::Socks5Proxy socks({"alice", "s3cret"});
        server.add(Reply(200).body("through socks"));
        qv::http::ProxyProfile profile{.kind = c.kind, .host = "127.0.0.1", .port = socks.port(),
                                       .username = "alice", .password = "s3cret"};
        std::string url = std::string(c.by_name ? "http://localhost:" : "http://127.0.0.1:") +
                          std::to_string(server.port()) + "/s";
        auto reply = qv::http::send({.url = url, .proxy = profile});
        ASSERT_TRUE(reply) << reply.error().message;
        EXPECT_EQ(reply->body, "through socks");
        auto connects = socks.connects();
        ASSERT_EQ(connects.size(), 1u);
        EXPECT_EQ(connects[0].by_name, c.by_name);
        EXPECT_EQ(connects[0].host, c.host_seen);
        EXPECT_EQ(connects[0].port, server.port());
        EXPECT_EQ(connects[0].user, "alice");
    }
}

// A refused SOCKS login is a send error, and the origin server is never contacted.
TEST(HttpProxyProfiles, Socks5WrongPasswordFailsToSend) {
    ScriptedServer server;
    qv::test::Socks5Proxy socks({"alice", "s3cret"});
    qv::http::ProxyProfile profile{.kind = qv::http::ProxyProfile::Kind::socks5, .host = "127.0.0.1",
                                   .port = socks.port(), .username = "alice", .password = "nope"};
    auto reply = qv::http::send({.url = server.url("/"), .proxy = profile});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, ErrorKind::send);
    EXPECT_EQ(socks.refused(), 1);
    EXPECT_EQ(server.connections(), 0);
}

}  // namespace

namespace {

// A keep-alive server that answers every GET with the client port of its connection.
class PortEchoServer {
public:
    // Port 0 binds any free port. A requested port that fails to bind leaves port_ at -1, and the
    // wait loop below is skipped.
    explicit PortEchoServer(int port = 0) {
        server_.Get("/port", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(std::to_string(req.remote_port), "text/plain");
        });
        port_ = port == 0 ? server_.bind_to_any_port("127.0.0.1") : (server_.bind_to_port("127.0.0.1", port) ? port : -1);
        // The loop spins until the server reports running, so requests sent right after
        // construction find it listening.
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (port_ > 0 && !server_.is_running()) std::this_thread::sleep_for(1ms);
    }
    ~PortEchoServer() { stop(); }
    // The destructor calls stop too; the joinable check means a second call does not join again.
    void stop() {
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }
    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/port"; }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = -1;
};

// Returns the body, which is the server's view of the client port, or an empty string after
// recording the failure.
std::string client_port(const Request& req) {
    auto reply = qv::http::send(req);
    EXPECT_TRUE(reply) << reply.error().message;
    return reply ? reply->body : std::string();
}

}  // namespace

// Three requests sharing one cache report the same client port. Requests without a cache get a new
// port each time, none equal to the cached connection's port.
TEST(HttpConnectionCache, RequestsNamingOneCacheShareTheirConnectionOthersDoNot) {
    PortEchoServer server;
    ASSERT_GT(server.port(), 0);
    const auto cache = std::make_shared<qv::http::ConnectionCache>();
    const Request kept{.url = server.url(), .connections = cache};
    const std::string first = client_port(kept);
    EXPECT_EQ(client_port(kept), first);
    EXPECT_EQ(client_port(kept), first);

    const Request own{.url = server.url()};
    const std::string a = client_port(own);
    EXPECT_NE(client_port(own), a);
    EXPECT_NE(a, first);
}

// Destroying the server closes the cached connection. The next request must notice this, reconnect
// without an error and get a new port, and that new connection is then reused.
TEST(HttpConnectionCache, AConnectionTheServerClosedMeanwhileIsReplacedUnseen) {
    const auto cache = std::make_shared<qv::http::ConnectionCache>();
    auto server = std::make_unique<PortEchoServer>();
    const int port = server->port();
    ASSERT_GT(port, 0);
    const Request kept{.url = server->url(), .connections = cache};
    const std::string first = client_port(kept);
    server.reset();  // closes the kept connection
    // Binding the same port keeps the cached request's URL valid for the new server.
    server = std::make_unique<PortEchoServer>(port);
    ASSERT_EQ(server->port(), port);
    const std::string second = client_port(kept);
    EXPECT_FALSE(second.empty());
    EXPECT_NE(second, first);
    EXPECT_EQ(client_port(kept), second);
}

TEST(HttpConnectionCache, AStreamStoppedNearItsEndLeavesItsConnectionWithLinger) {
    PortEchoServer server;
    ASSERT_GT(server.port(), 0);
    const auto cache = std::make_shared<qv::http::ConnectionCache>();
    // Each call streams one reply and returns false from on_chunk after keeping one character of
    // the first piece, stopping the transfer early.
    auto stopped_port = [&](std::chrono::milliseconds linger) {
        Request req{.url = server.url(), .linger = linger, .connections = cache};
        std::string seen;
        auto head = qv::http::stream(req, {.on_chunk = [&](std::string_view piece) {
                                               seen.append(piece.substr(0, 1));
                                               return false;  // stop at the first piece
                                           }});
        EXPECT_TRUE(head) << head.error().message;
        return seen;
    };
    // Without linger the stopped transfer closes its connection; with it the rest is read and the
    // connection serves the next request.
    stopped_port(0ms);
    const Request kept{.url = server.url(), .connections = cache};
    const std::string after_close = client_port(kept);
    stopped_port(2000ms);
    // After the 2000ms linger stop, the kept request still gets the same port, so the lingering
    // stream read the rest and returned the connection to the cache.
    EXPECT_EQ(client_port(kept), after_close);
}
