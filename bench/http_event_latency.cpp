// Delay from a loopback server writing one event to the client's chunk callback seeing it.
#include "http/client.hpp"

#include "fixtures/scripted_server.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

void BM_EventToChunkCallback(benchmark::State& state) {
    qv::test::ScriptedServer server;
    auto feed = std::make_shared<qv::test::StreamFeed>();
    // The reply body stays open and is written through feed. Each later send reaches the client on
    // the same open stream.
    server.add(qv::test::Reply(200).header("Content-Type", "text/event-stream").hold(feed));

    std::atomic<std::uint64_t> seen{0};
    std::atomic<bool> head{false};
    qv::CancelToken cancel;
    // The stream call blocks on its own thread until it is cancelled or the feed ends. It counts
    // every chunk it receives.
    std::thread client([&] {
        qv::http::stream({.url = server.url("/sse/listen")},
                         {.on_head = [&](const qv::http::Head&) {
                              head = true;
                              return true;
                          },
                          .on_chunk = [&](std::string_view) {
                              seen.fetch_add(1);
                              return true;
                          }},
                         cancel);
    });
    // Waits up to about 5 seconds for the response head, so that the first timed event does not
    // include connection setup.
    for (int i = 0; i < 5000 && !head; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    std::vector<double> delays;
    delays.reserve(static_cast<std::size_t>(state.max_iterations));
    const std::string event = "event: heartbeat\ndata: {}\n\n";
    for (auto _ : state) {
        std::uint64_t before = seen.load();
        auto start = std::chrono::steady_clock::now();
        feed->send(event);
        auto limit = start + std::chrono::seconds(5);
        // Spins rather than sleeping, so the measured delay is not rounded up to a sleep's
        // granularity. If no chunk arrives within 5 seconds, the iteration records about 5 s.
        while (seen.load() == before && std::chrono::steady_clock::now() < limit) {
        }
        auto end = std::chrono::steady_clock::now();
        double seconds = std::chrono::duration<double>(end - start).count();
        state.SetIterationTime(seconds);
        delays.push_back(seconds);
    }
    // Cancels first, then ends the feed so the blocked stream returns, then joins the client
    // thread.
    cancel.cancel();
    feed->end();
    client.join();

    std::sort(delays.begin(), delays.end());
    if (!delays.empty()) {
        state.counters["median_us"] = delays[delays.size() / 2] * 1e6;
        // With 1000 iterations, the median is the sorted element at index 500 and the p99 is the
        // one at index 990.
        state.counters["p99_us"] = delays[delays.size() * 99 / 100] * 1e6;
    }
}
BENCHMARK(BM_EventToChunkCallback)->Iterations(1000)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
