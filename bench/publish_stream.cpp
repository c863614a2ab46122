// Blocks per second of a publish task's stream: from a loopback server's bytes to `publish:event`
// at the event sink, through the task runner, against the bare frame splitter cutting the same
// bytes in the same run.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "core/app_state.hpp"
#include "fixtures/scripted_server.hpp"
#include "server/sse.hpp"
#include "shell/event_sink.hpp"
#include "sse/frames.hpp"

namespace {

using Clock = std::chrono::steady_clock;
// The stream is cut at fixed byte offsets, so a block, or even one multi-byte UTF-8 character, can
// span two chunks.
constexpr std::size_t kChunk = 4096;

// Counts `publish:event` and wakes a waiter on the task's end. `events` is atomic and `finished_`
// is guarded by the mutex because main reads them while the runner delivers events.
class CountingSink final : public qv::shell::EventSink {
public:
    std::atomic<std::uint64_t> events{0};

    // The predicate form still returns if the finish arrived before the wait began; clearing the
    // flag readies the sink for another wait.
    void wait_finished() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return finished_; });
        finished_ = false;
    }

protected:
    // Both the finished and the error event end the wait, so a failed task does not hang the run;
    // main's count check then reports it.
    void send_all(std::string_view event, const qv::json::Text&) override {
        if (event == "publish:event") events.fetch_add(1);
        if (event == "publish:finished" || event == "publish:error") {
            std::lock_guard lock(mutex_);
            finished_ = true;
            changed_.notify_all();
        }
    }
    void send_to(std::string_view, std::string_view, const qv::json::Text&) override {}

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool finished_ = false;
};

// What a daemon sends for a long task: progress blocks for several accounts, then the finish.
std::string stream_of(std::size_t blocks) {
    // Progress blocks end their lines with CRLF and the finish block with bare LF, so both line
    // endings pass through the splitter. Each block is one frame, so the whole stream holds blocks
    // + 1 frames; `i % 12` cycles twelve account names and ids 1 to 12.
    std::string out;
    for (std::size_t i = 0; i < blocks; ++i) {
        out += "event: info\r\ndata: {\"msg\":\"账号" + std::to_string(i % 12) + "：正在填写内容，第 " + std::to_string(i) +
               " 步\",\"id\":" + std::to_string(i % 12 + 1) + "}\r\n\r\n";
    }
    out += "event: finish\ndata: {\"msg\":\"完成\",\"res\":[true,false]}\n\n";
    return out;
}

std::vector<std::string> chunks_of(const std::string& bytes) {
    std::vector<std::string> out;
    // The last chunk holds the remainder: 10,000 bytes become 4,096, 4,096 and 1,808.
    for (std::size_t at = 0; at < bytes.size(); at += kChunk) out.push_back(bytes.substr(at, kChunk));
    return out;
}

// Times only the splitting and reports the frame count through `frames`; a true result from
// finish() adds the last frame left in the splitter.
double bare_splitter(const std::vector<std::string>& chunks, std::size_t& frames) {
    const auto t0 = Clock::now();
    qv::sse::FrameSplitter splitter;
    frames = 0;
    for (const auto& c : chunks) frames += splitter.feed(c).size();
    if (splitter.finish()) ++frames;
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The scripted server replays the same chunks on the route the task for article 1 reads. Server,
// state and request setup stay outside the timing, which runs from start() until the sink sees the
// task end.
double through_runner(const std::vector<std::string>& chunks, std::uint64_t& events) {
    qv::test::ScriptedServer server;
    qv::test::Reply reply(200);
    reply.header("Content-Type", "text/event-stream");
    for (const auto& c : chunks) reply.chunk(c);
    server.route("/sse/article/1", reply);

    qv::app::AppState state;
    // Port and token point the runner at the loopback server.
    state.server_data.with([&](qv::app::ServerData& d) {
        d.port = server.port();
        d.token = "bench";
    });
    CountingSink sink;
    qv::app::PublishTasks tasks({.state = state, .sink = sink, .log = [](const std::string&) {}});
    qv::app::PublishRequestBody request{.headless = true, .syncDraft = false, .closeBrowser = true, .postAccounts = {}};
    request.postAccounts.push_back({1, "平台 - 甲", nullptr});
    request.postAccounts.push_back({2, "平台 - 乙", nullptr});

    const auto t0 = Clock::now();
    auto id = tasks.start("article", 1, request);
    if (!id) {
        std::fprintf(stderr, "start failed: %s\n", id.error().display().c_str());
        std::exit(1);
    }
    sink.wait_finished();
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    events = sink.events.load();
    return seconds;
}

// Sorts its own copy; with an even count it takes the upper middle value, so four times give index
// 2.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    // Both arguments are clamped to at least 1.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const std::size_t blocks = argc > 2 ? static_cast<std::size_t>(std::max(1, std::atoi(argv[2]))) : 50'000;
    const std::string bytes = stream_of(blocks);
    const auto chunks = chunks_of(bytes);

    std::vector<double> bare, full;
    for (int i = 0; i < runs; ++i) {
        std::size_t frames = 0;
        bare.push_back(bare_splitter(chunks, frames));
        std::uint64_t events = 0;
        full.push_back(through_runner(chunks, events));
        // Both paths must see every progress block plus the finish; otherwise the run's times
        // would measure a different amount of work, so the program stops.
        if (frames != blocks + 1 || events != blocks + 1) {
            std::fprintf(stderr, "run %d: %zu frames, %llu events, %zu blocks sent\n", i, frames,
                         static_cast<unsigned long long>(events), blocks + 1);
            return 1;
        }
    }
    const double n = static_cast<double>(blocks + 1);
    // Rates come from the median times; a ratio below 1 shows what the runner adds to the bare
    // splitting.
    const double bare_rate = n / median(bare);
    const double full_rate = n / median(full);
    std::printf("%zu blocks, %.2f MB in %zu chunks of %zu bytes, median of %d runs\n", blocks + 1,
                static_cast<double>(bytes.size()) / 1e6, chunks.size(), kChunk, runs);
    std::printf("%-52s %12.0f blocks/s\n", "bare frame splitter", bare_rate);
    std::printf("%-52s %12.0f blocks/s   ratio %.3f\n", "loopback stream -> publish:event (task runner)", full_rate,
                full_rate / bare_rate);
    return 0;
}
