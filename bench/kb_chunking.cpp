// Parsing and chunking throughput for article-sized inputs, in code points and chunks per second.
#include <benchmark/benchmark.h>

#include <string>

#include "document/parser.hpp"
#include "document/splitter.hpp"
#include "embedding/mock_client.hpp"

namespace {

// About `points` code points of mixed Latin and Chinese prose with headings and sentence ends.
std::string article(std::size_t points, bool markdown) {
    // Five sentences cycle. The two Chinese ones take more bytes than code points.
    static const std::string sentences[] = {
        "The quick brown fox jumps over the lazy dog. ", "知识库把文章切成小段，再逐段嵌入。",
        "Short lines end here!\n", "检索时按向量距离排序？", "Lists; clauses, and more words follow. "};
    std::string out = markdown ? "# Benchmark article\n\n" : "";
    std::size_t n = 0;
    for (int i = 0; n < points; ++i) {
        // Every twelfth pass adds a section heading, which counts as 12 code points whatever its
        // real length.
        if (i % 12 == 11) {
            out += markdown ? "\n\n## Section\n\n" : "\n## Section\n";
            n += 12;
        }
        const std::string& s = sentences[i % 5];
        out += s;
        // Counts code points as the bytes that are not UTF-8 continuation bytes (10xxxxxx). The
        // loop stops only after the sentence that reaches points, so the text can run over by up
        // to one sentence.
        for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    }
    return out;
}

void BM_Split(benchmark::State& state) {
    const std::string body = article(static_cast<std::size_t>(state.range(0)), false);
    std::size_t chunks = 0;
    for (auto _ : state) {
        // Both split benchmarks use the same {800, 100} options.
        auto out = qv::kb::document::split(body, {800, 100});
        chunks += out.size();
        benchmark::DoNotOptimize(out);
    }
    // kIsRate divides the totals by the elapsed time, giving chunks and code points per second
    // across all iterations.
    state.counters["chunks/s"] = benchmark::Counter(static_cast<double>(chunks), benchmark::Counter::kIsRate);
    state.counters["points/s"] = benchmark::Counter(
        static_cast<double>(state.iterations() * state.range(0)), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Split)->Arg(5000)->Arg(100000);

void BM_ParseMarkdownAndSplit(benchmark::State& state) {
    const std::string raw = article(static_cast<std::size_t>(state.range(0)), true);
    std::size_t chunks = 0;
    for (auto _ : state) {
        // Parsing and splitting are both timed. The split reads the parsed document's body, not
        // the raw markdown.
        auto doc = qv::kb::document::parse(raw, "markdown", "");
        auto out = qv::kb::document::split(doc->body, {800, 100});
        chunks += out.size();
        benchmark::DoNotOptimize(out);
    }
    state.counters["chunks/s"] = benchmark::Counter(static_cast<double>(chunks), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParseMarkdownAndSplit)->Arg(5000);

void BM_MockVector(benchmark::State& state) {
    const std::string text = article(800, false);
    // Embeds a text of about 800 code points into a vector of 1536 values on each iteration.
    for (auto _ : state) benchmark::DoNotOptimize(qv::kb::embedding::mock_vector(text, 1536));
    state.counters["vectors/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MockVector);

}  // namespace

BENCHMARK_MAIN();
