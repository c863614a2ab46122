/*
 * Drives the API frame over real loopback HTTP: route matching and path decoding, the master-key
 * gate, errors from handlers, paging defaults, concurrent master-key calls, and how shutdown
 * treats open streams and provider calls whose clients left. Each test builds a Frame, which opens
 * a database in a temporary directory and builds an Api with token "tok" on an unused port. It
 * then registers any extra routes, starts a Server, waits until it answers and ends by shutting it
 * down. The grace periods passed to shutdown are part of what the assertions measure.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "api/api.hpp"
#include "api/envelope.hpp"
#include "api/paging.hpp"
#include "api/sse.hpp"
#include "db/pool.hpp"
#include "fixtures/closed_port.hpp"
#include "fixtures/scripted_server.hpp"
#include "fixtures/test_paths.hpp"

namespace {

using namespace qv::kb;
using namespace std::chrono_literals;

struct Frame {
    Frame() {
        auto p = db::open(dir.path() / "kb.db");
        if (!p) throw std::runtime_error(p.error().text());
        port = qv::test::unused_loopback_port();
        api = api::build(*p, "tok", port);
    }
    httplib::Client client() {
        httplib::Client c("127.0.0.1", port);
        // Every request carries the same token the Api was built with.
        c.set_default_headers({{"Authorization", "tok"}});
        // Key derivation on a loaded machine can take many seconds; this only guards against a hang.
        c.set_read_timeout(60, 0);
        return c;
    }
    qv::test::TempDir dir;
    std::uint16_t port = 0;
    std::unique_ptr<api::Api> api;
};

TEST(ApiFrame, StaticSegmentsWinOverParametersAndGroupsKeepTheirGate) {
    Frame f;
    auto kbs = f.api->v1().group("/probes");
    // "/:id" is registered before "/stats", so the static route still winning below shows that
    // registration order does not decide the match.
    kbs.get("/:id", [](api::Context& c) { api::ok(c, "id=" + c.param("id")); });
    kbs.get("/stats", [](api::Context& c) { api::ok(c, "static"); });
    // The gate applies to this group's routes only; until a master key is set they answer 425.
    auto gated = kbs.group("/:id/articles", {f.api->gate()});
    gated.get("/:aid", [](api::Context& c) { api::ok(c, c.param("id") + "/" + c.param("aid")); });
    f.api->v1().group("/boom").get("", [](api::Context&) -> void { throw std::runtime_error("broken"); });
    api::Server server(*f.api);
    server.start();
    ASSERT_TRUE(api::wait_alive(f.port, &server));
    auto cli = f.client();

    EXPECT_EQ(cli.Get("/api/v1/probes/stats")->body, R"({"code":200,"msg":"ok","data":"static"})");
    EXPECT_EQ(cli.Get("/api/v1/probes/kb_1")->body, R"({"code":200,"msg":"ok","data":"id=kb_1"})");
    // Segments are split on the path as sent and decoded once: an encoded "/" stays inside the id.
    EXPECT_EQ(cli.Get("/api/v1/probes/kb_1%2Farticles%2Fa1")->body,
              R"({"code":200,"msg":"ok","data":"id=kb_1/articles/a1"})");
    // "%25252F" decoded once is "%252F"; a second decoding would give "%2F".
    EXPECT_EQ(cli.Get("/api/v1/probes/kb%25252F")->body, R"({"code":200,"msg":"ok","data":"id=kb%252F"})");
    // "st%61ts" decodes to "stats" and reaches the static route, so matching happens after
    // decoding.
    EXPECT_EQ(cli.Get("/api/v1/probes/st%61ts")->body, R"({"code":200,"msg":"ok","data":"static"})");
    EXPECT_EQ(cli.Get("/api/v1/probes/kb_1/articles/a<1>")->body,
              R"({"code":425,"msg":"master key not set; call POST /api/v1/config/master-key first","data":null})");
    ASSERT_EQ(cli.Post("/api/v1/config/master-key", R"({"key":"k"})", "application/json")->status, 200);
    EXPECT_EQ(cli.Get("/api/v1/probes/kb_1/articles/a&b")->body,
              R"({"code":200,"msg":"ok","data":"kb_1/a\u0026b"})");
    auto boom = cli.Get("/api/v1/boom");
    ASSERT_TRUE(boom);
    EXPECT_EQ(boom->status, 500);
    // A throwing handler yields status 500 with an empty body, not an envelope.
    EXPECT_EQ(boom->body, "");
    EXPECT_EQ(cli.Get("/ping")->status, 200) << "a failed handler leaves the service serving";
    EXPECT_TRUE(server.shutdown(5s));
}

TEST(ApiFrame, ShutdownWaitsForAStreamThenForcesItClosed) {
    Frame f;
    std::atomic<int> sent{0};
    std::atomic<bool> writer_saw_close{false};
    f.api->v1().post("/stream", [&](api::Context& c) {
        // A false return from send is taken as the stream having closed, which sets
        // writer_saw_close.
        api::stream_events(c.res, *f.api->deps.force_closed, [&](api::SseWriter& w) {
            // 2000 ticks at 10 ms keep the stream open for about 20 seconds, far past the grace
            // period given below.
            for (int i = 0; i < 2000; ++i) {
                if (!w.send("tick " + std::to_string(i) + "\nline two")) {
                    writer_saw_close = true;
                    return;
                }
                ++sent;
                std::this_thread::sleep_for(10ms);
            }
        });
    });
    api::Server server(*f.api);
    server.start();
    ASSERT_TRUE(api::wait_alive(f.port, &server));

    std::string received;
    std::thread reader([&] {
        auto cli = f.client();
        cli.Post("/api/v1/stream", httplib::Headers{}, std::string("{}"), "application/json");
    });
    std::thread reader2([&] {
        httplib::Client cli("127.0.0.1", f.port);
        cli.set_read_timeout(10, 0);
        httplib::Request req;
        req.method = "POST";
        req.path = "/api/v1/stream";
        req.headers = {{"Authorization", "tok"}};
        req.body = "{}";
        // Keeps roughly the first 200 bytes, enough for the opening events checked at the end.
        req.content_receiver = [&](const char* d, std::size_t n, std::uint64_t, std::uint64_t) {
            if (received.size() < 200) received.append(d, n);
            return true;
        };
        cli.send(req);
    });
    // Waits up to 5 seconds for 20 ticks so the streams are running before the shutdown starts.
    for (int i = 0; i < 500 && sent.load() < 20; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GE(sent.load(), 20);
    // False means the grace period ran out and the streams had to be closed by force.
    EXPECT_FALSE(server.shutdown(300ms)) << "the streams outlive the grace period";
    EXPECT_TRUE(server.ended());
    EXPECT_TRUE(writer_saw_close.load());
    reader.join();
    reader2.join();
    // Each line of a message gets its own "data: " prefix, and a blank line ends the event.
    EXPECT_TRUE(received.starts_with("data: tick 0\ndata: line two\n\n")) << received;
}

}  // namespace

namespace {

TEST(ApiPaging, BothValuesChooseThePageOtherwiseTheFirstTen) {
    struct Case {
        qv::kb::api::PageParam in;
        int size, current;
        long long offset;
    };
    // {20, 3} gives size 20, page 3 and offset (3 - 1) * 20 = 40; a zero in either value falls
    // back to size 10, page 1, offset 0.
    const Case cases[] = {{{20, 3}, 20, 3, 40}, {{20, 0}, 10, 1, 0}, {{0, 3}, 10, 1, 0}, {{0, 0}, 10, 1, 0}};
    for (const auto& c : cases) {
        auto p = qv::kb::api::page_of(c.in);
        EXPECT_EQ(p.limit(), c.size);
        EXPECT_EQ(p.current, c.current);
        EXPECT_EQ(p.offset, c.offset);
    }
}

}  // namespace

namespace {

TEST(ApiFrame, ConcurrentMasterKeyCallsHandOverExactlyOne) {
    Frame f;
    api::Server server(*f.api);
    server.start();
    ASSERT_TRUE(api::wait_alive(f.port, &server));
    std::atomic<int> accepted{0}, refused{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 8; ++i) {
        callers.emplace_back([&, i] {
            auto cli = f.client();
            auto r = cli.Post("/api/v1/config/master-key", R"({"key":"key-)" + std::to_string(i) + R"("})",
                              "application/json");
            // A failed request counts as neither, so the totals below add up to 8 only when every
            // call was answered.
            if (!r) return;
            if (r->body == R"({"code":200,"msg":"ok","data":null})") ++accepted;
            if (r->body == R"({"code":425,"msg":"master key already set; ignored","data":null})") ++refused;
        });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(accepted.load(), 1);
    EXPECT_EQ(refused.load(), 7);
    EXPECT_TRUE(server.shutdown(5s));
}

}  // namespace

namespace {

// A provider that never answers holds the route's worker only while its client waits: once the
// client leaves, the embedding call ends, and shutdown finds nothing running.
TEST(ApiFrame, AClientThatLeavesEndsTheProviderCallOfItsRequest) {
    struct Case {
        const char* name;
        std::string path;  // under the base
        nlohmann::json body;
    };
    const Case cases[] = {
        {"search", "/search", {{"query", "rivers"}}},
        {"import", "/articles", {{"content", "Rivers carry sediment to the sea."}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qv::test::ScriptedServer provider;
        // The provider never sends a response head, so the embedding call can only end through the
        // client leaving.
        provider.add(qv::test::Reply::stall_before_head());
        Frame f;
        api::Server server(*f.api);
        server.start();
        ASSERT_TRUE(api::wait_alive(f.port, &server));
        auto cli = f.client();
        auto post = [&](const std::string& path, const std::string& body) {
            auto r = cli.Post(path, body, "application/json");
            // Transport errors become code -1 with the error's name, so the asserts print them
            // instead of a JSON parse failing.
            return r ? nlohmann::json::parse(r->body) : nlohmann::json{{"code", -1}, {"msg", httplib::to_string(r.error())}};
        };
        ASSERT_EQ(post("/api/v1/config/master-key", R"({"key":"k"})")["code"], 200);
        // embed_base_url points at the scripted provider, and embed_dim 4 matches the vector table
        // recreated just below.
        const nlohmann::json cfg = {{"provider", "openai"},     {"api_key", "sk-0123456789"},
                                    {"model", "m"},             {"embed_base_url", provider.url("/v1")},
                                    {"embed_model", "e"},       {"embed_dim", 4}};
        ASSERT_EQ(post("/api/v1/config/llm", cfg.dump())["code"], 200);
        ASSERT_TRUE(f.api->deps.vectors->recreate_table(4));
        const nlohmann::json created = post("/api/v1/knowledge-bases", R"({"name":"b"})");
        ASSERT_EQ(created["code"], 200) << created.dump();
        auto base = created["data"]["id"];

        auto quitter = f.client();
        // A 300 ms read timeout makes this client give up while the provider is still stalling.
        quitter.set_read_timeout(0, 300 * 1000);
        auto r = quitter.Post("/api/v1/knowledge-bases/" + base.get<std::string>() + c.path, c.body.dump(),
                              "application/json");
        EXPECT_FALSE(r) << "the provider never answers";
        quitter.stop();
        // Confirms the stalled request did reach the provider, so the route really was waiting on
        // it.
        ASSERT_TRUE(provider.wait_request(0, 5s)) << "the embedding call was made";
        // A shutdown within 3 s shows that the provider call ended along with its client.
        EXPECT_TRUE(server.shutdown(3s)) << "the route still waits for the provider";
    }
}

}  // namespace
