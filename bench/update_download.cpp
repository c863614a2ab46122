// The staged download of a 256 MiB release file against a plain streamed GET of the same file,
// and the release checks (digest and signature) against one SHA-256 pass, in one run.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "crypto/sha256.hpp"
#include "fixtures/minisign_signer.hpp"
#include "fixtures/scripted_server.hpp"
#include "fixtures/test_paths.hpp"
#include "http/client.hpp"
#include "server/sidecar_update/download.hpp"
#include "server/sidecar_update/verify.hpp"
#include "shell/event_sink.hpp"

namespace {

// Counts every send, broadcast or targeted; main divides the total by the number of runs.
class CountingSink : public qv::shell::EventSink {
  public:

protected:
    void send_all(std::string_view, const qv::json::Text&) override { ++events; }
    void send_to(std::string_view, std::string_view, const qv::json::Text&) override { ++events; }

  public:
    std::atomic<int> events{0};
};

// Runs the body `runs` times and returns the median in milliseconds, the upper middle for even
// counts: five runs give the third-fastest time.
double median_ms(int runs, const std::function<void()>& body) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        body();
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    // 256 << 20 is 268,435,456 bytes.
    constexpr std::size_t kSize = 256u << 20;
    std::string file(kSize, '\0');
    // Each byte is computed from its index, so the content is the same on every run and not a
    // single repeated value.
    for (std::size_t i = 0; i < kSize; ++i) file[i] = static_cast<char>((i * 2654435761u) >> 13);

    qv::test::ScriptedServer server;
    server.route("/file", qv::test::Reply(200).body(file));
    qv::test::TempDir dir;
    const auto dest = dir.path() / "stage" / "file.tmp";

    // Streams the file and keeps only a byte count, giving the baseline cost of loopback transfer
    // without disk writes.
    const double plain = median_ms(runs, [&] {
        std::uint64_t got = 0;
        auto head = qv::http::stream({.url = server.url("/file")}, {.on_head = {}, .on_chunk = [&](std::string_view p) {
                                                                       got += p.size();
                                                                       return true;
                                                                   }});
        if (!head || got != kSize) std::fprintf(stderr, "plain GET failed\n");
    });
    CountingSink sink;
    // The same file written to `dest` through the staged download; the sink keeps counting across
    // all runs, hence the division by `runs` when printing.
    const double staged = median_ms(runs, [&] {
        auto r = qv::app::download_to(&sink, "quorvane_kb", server.url("/file"), dest, kSize, qv::CancelToken(),
                                      "sidecar-update-progress", {.allow_loopback_http = true});
        if (!r || std::filesystem::file_size(dest) != kSize) std::fprintf(stderr, "download_to failed\n");
    });

    // Key, signature and digest are made once outside the timing, so the loop times only the two
    // checks.
    const auto key = qv::test::MinisignTestKey::generate();
    const std::string signature = key.sign_base64(file);
    const std::string digest = qv::crypto::sha256_hex(file);
    const double sha = median_ms(runs, [&] { (void)qv::crypto::sha256_hex(file); });
    // Both checks run in each iteration; the printed ratio compares them with the single SHA-256
    // pass above.
    const double checks = median_ms(runs, [&] {
        if (!qv::app::verify_sha256(file, digest) || !qv::app::verify_signature(file, signature, key.public_key_base64())) {
            std::fprintf(stderr, "verification failed\n");
        }
    });

    std::printf("256 MiB over loopback, median of %d runs\n", runs);
    std::printf("  plain streamed GET      %8.1f ms\n", plain);
    std::printf("  download_to (to disk)   %8.1f ms   ratio %.2f   (%d progress events per run)\n", staged,
                staged / plain, sink.events.load() / runs);
    std::printf("  one SHA-256 pass        %8.1f ms\n", sha);
    std::printf("  digest + signature      %8.1f ms   ratio %.2f\n", checks, checks / sha);
    return 0;
}
