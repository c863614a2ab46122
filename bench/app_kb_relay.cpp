// Knowledge-base commands and streams of the application against their baselines, in one run:
//  - the delay from a loopback server writing a generation frame to the application's event sink
//    seeing its delta, against the bare HTTP client's chunk callback seeing the same bytes;
//  - kb_get_knowledge_base through the command registry against the same GET by the bare client,
//    both against the real knowledge-base service.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "commands/command_table.hpp"
#include "commands/kb.hpp"
#include "commands/registry.hpp"
#include "core/app_state.hpp"
#include "fixtures/kb_service.hpp"
#include "fixtures/scripted_server.hpp"
#include "http/client.hpp"
#include "server/kb_sse.hpp"
#include "shell/event_sink.hpp"

namespace {

using Clock = std::chrono::steady_clock;
// Each timing function takes this many samples, so figures() always gets 1000 values and picks the
// elements at indices 500 and 990.
constexpr int kRounds = 1000;

struct Figures {
    double median_us = 0;
    double p99_us = 0;
};

// Takes the samples by value and sorts them, so the median is the element at size/2 and the p99
// the one at size*99/100; for 1000 samples these are indices 500 and 990.
Figures figures(std::vector<double> us) {
    std::sort(us.begin(), us.end());
    return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

// Counts only kGenerateDelta events sent to all windows, ignoring per-window sends. The counter is
// atomic because the streaming thread increments it while the timing loop on the main thread reads
// it.
class CountingSink final : public qv::shell::EventSink {
public:
    std::atomic<std::uint64_t> deltas{0};

protected:
    void send_all(std::string_view event, const qv::json::Text&) override {
        if (event == qv::app::kGenerateDelta) deltas.fetch_add(1);
    }
    void send_to(std::string_view, std::string_view, const qv::json::Text&) override {}
};

// Writes one frame per round into a held reply and waits until `seen` moves.
Figures time_frames(qv::test::StreamFeed& feed, const std::atomic<std::uint64_t>& seen) {
    std::vector<double> us;
    for (int i = 0; i < kRounds; ++i) {
        // The count is read before the frame goes out, so the wait below ends on the increment
        // this frame causes.
        const std::uint64_t before = seen.load();
        const auto start = Clock::now();
        // Each frame is one SSE data line ended by a blank line. Putting the round number in it
        // makes every frame's content differ.
        feed.send("data: 第" + std::to_string(i) + "段\n\n");
        const auto limit = start + std::chrono::seconds(5);
        // Busy-waits rather than sleeping so wake-up delay does not enter the figure. A frame
        // never seen within 5 s still records about 5,000,000 us, which surfaces in the p99.
        while (seen.load() == before && Clock::now() < limit) {
        }
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    // Ending the feed closes the held reply, which lets the streaming thread return so the
    // caller's join can finish.
    feed.end();
    return figures(std::move(us));
}

void wait_for_request(const qv::test::ScriptedServer& server) {
    (void)server.wait_request(0, std::chrono::seconds(5));
    // The sleep lets the response head go out before timing starts, so the first round does not
    // include the head's handling.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the head has gone out
}

Figures relay_through_sink() {
    qv::test::ScriptedServer server;
    auto feed = std::make_shared<qv::test::StreamFeed>();
    // The reply stays open after its head, and its body comes only from what the feed sends.
    server.add(qv::test::Reply(200).header("Content-Type", "text/event-stream").hold(feed));
    CountingSink sink;
    std::thread task([&] {
        // Blocks until the stream ends, feeding deltas into the sink's counter.
        qv::app::stream_generate(sink, {server.port(), "t"}, "/api/v1/generate/title/stream", "{}", "bench");
    });
    wait_for_request(server);
    Figures f = time_frames(*feed, sink.deltas);
    task.join();
    return f;
}

Figures bare_chunk_callback() {
    qv::test::ScriptedServer server;
    auto feed = std::make_shared<qv::test::StreamFeed>();
    server.add(qv::test::Reply(200).header("Content-Type", "text/event-stream").hold(feed));
    std::atomic<std::uint64_t> chunks{0};
    std::thread client([&] {
        qv::http::Request req{.method = "POST", .url = server.url("/api/v1/generate/title/stream")};
        req.set_json("{}");
        // on_head returning true lets the stream go on. on_chunk counts each chunk the client
        // hands over, and that count is what time_frames waits on.
        qv::http::stream(req, {.on_head = [](const qv::http::Head&) { return true; },
                               .on_chunk = [&](std::string_view) {
                                   chunks.fetch_add(1);
                                   return true;
                               }});
    });
    wait_for_request(server);
    Figures f = time_frames(*feed, chunks);
    client.join();
    return f;
}

Figures time_calls(const std::function<bool()>& one) {
    std::vector<double> us;
    for (int i = 0; i < kRounds; ++i) {
        const auto start = Clock::now();
        // A failed call is reported but its time is still recorded, so it stays in the figures.
        if (!one()) std::fprintf(stderr, "call %d failed\n", i);
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    return figures(std::move(us));
}

void print(const char* what, const Figures& f, const Figures& base) {
    // The ratio is against the baseline's median; for example, 120 us against 100 us prints 1.20.
    std::printf("%-58s median %8.1f us  p99 %8.1f us   ratio %.2f (median)\n", what, f.median_us, f.p99_us,
                f.median_us / base.median_us);
}

}  // namespace

int main() {
    // Each measurement builds its own server and feed, so the two runs share no connection.
    const Figures bare = bare_chunk_callback();
    const Figures relay = relay_through_sink();
    std::printf("%-58s median %8.1f us  p99 %8.1f us\n", "frame -> bare client's chunk callback", bare.median_us,
                bare.p99_us);
    print("frame -> kb:generate:delta at the event sink", relay, bare);

    qv::test::KbService kb;
    // Creates one knowledge base whose id both GET paths read.
    const std::string id =
        kb.data("POST", "/api/v1/knowledge-bases", {{"name", "bench"}, {"description", ""}})["id"].get<std::string>();

    qv::app::AppState state;
    // The command reads its port and token from the application state, so these must point at the
    // fixture before any call.
    state.kb_data.with([&](qv::app::KbServerData& d) {
        d.port = kb.port();
        d.token = kb.token();
    });
    CountingSink sink;
    qv::TaskThreads tasks;
    qv::app::CommandRegistry registry = qv::app::CommandRegistry::with_placeholders();
    qv::app::install_kb_commands(registry, sink, tasks);
    const auto& command = *qv::app::find_command("kb_get_knowledge_base");
    const std::string args = nlohmann::json{{"id", id}}.dump();

    const Figures get_bare = time_calls([&] {
        qv::http::Request req{.method = "GET", .url = "http://127.0.0.1:" + std::to_string(kb.port()) +
                                                      "/api/v1/knowledge-bases/" + id};
        // The fixture's token is sent unchanged as the Authorization value.
        req.add_header("Authorization", kb.token());
        auto reply = qv::http::send(req);
        // Only a reply with status 200 counts as success.
        return reply && reply->head.status == 200;
    });
    // A call counts as successful when invoke returns a value.
    const Figures get_registry = time_calls([&] { return registry.invoke(command, args, state).has_value(); });
    std::printf("%-58s median %8.1f us  p99 %8.1f us\n", "GET /api/v1/knowledge-bases/{id}, bare client",
                get_bare.median_us, get_bare.p99_us);
    print("kb_get_knowledge_base through the command registry", get_registry, get_bare);
    return 0;
}
