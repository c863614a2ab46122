// A pasted 10 MiB image through `upload_image_bytes_to_daemon` to the stand-in daemon, against
// posting the same bytes as one multipart part with the common HTTP client, in the same run.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "commands/command_table.hpp"
#include "commands/editor.hpp"
#include "commands/registry.hpp"
#include "core/app_state.hpp"
#include "crypto/random.hpp"
#include "http/client.hpp"
#include "standin/harness.hpp"
#include "text/base64.hpp"

namespace {

// Takes the vector by value, so sorting leaves the caller's samples untouched. For an even count
// it returns the upper of the two middle values, and it returns 0 when the vector is empty.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void BM_UploadImageBytes(benchmark::State& state) {
    qv::test::TempDir home;
    ::setenv("HOME", home.path().c_str(), 1);
    qv::test::StandIn daemon(std::nullopt, &home);
    qv::app::AppState app;
    app.server_data.with([&](qv::app::ServerData& d) {
        d.port = static_cast<std::uint16_t>(daemon.port());
        d.token = daemon.token();
    });
    auto registry = qv::app::CommandRegistry::with_placeholders();
    qv::app::install_editor_commands(registry);
    const std::string bytes = qv::crypto::random_bytes(10 * 1024 * 1024);
    // The command receives the image base64-encoded inside JSON, about 13.3 MiB of text for 10 MiB
    // of bytes. Its timing therefore includes decoding that text.
    const std::string args = R"({"data":")" + qv::text::base64_encode(bytes) + R"(","ext":"png"})";
    const auto& command = *qv::app::find_command("upload_image_bytes_to_daemon");

    std::vector<double> command_s, baseline_s;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto reply = registry.invoke(command, args, app);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!reply) state.SkipWithError(reply.error().c_str());
        command_s.push_back(took);
        // Only the command's time drives the benchmark's manual timing. The baseline's time goes
        // only into its own median.
        state.SetIterationTime(took);

        qv::http::Request req{.method = "POST", .url = "http://127.0.0.1:" + std::to_string(daemon.port()) + "/pix/upload"};
        req.add_header("Authorization", daemon.token());
        qv::http::Multipart form;
        form.add_file("file", "paste-bench.png", bytes);
        // The baseline clock starts before the multipart body is applied. Applying the body and
        // sending count toward it, but building the request and the form part do not.
        start = std::chrono::steady_clock::now();
        form.apply_to(req);
        auto raw = qv::http::send(req);
        baseline_s.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (!raw || raw->head.status != 200) state.SkipWithError("baseline upload failed");
    }
    state.counters["command_ms"] = median(command_s) * 1e3;
    state.counters["baseline_ms"] = median(baseline_s) * 1e3;
    // Compares the medians of 15 runs each. A value above 1 means the command took longer than the
    // plain multipart post.
    state.counters["ratio"] = median(command_s) / median(baseline_s);
}
BENCHMARK(BM_UploadImageBytes)->UseManualTime()->Iterations(15)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
