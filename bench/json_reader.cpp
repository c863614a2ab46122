// Reading a 1 MB daemon reply of 5,000 typed records: the strict reader straight into records against
// nlohmann::json::parse building a tree from the same bytes. Prints the ratio of the two.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/daemon_response.hpp"

namespace {

// The field types follow the generated records: publish_type fits in a byte because the generator
// writes only 1 to 3. account is kept as an untyped JSON value.
struct Row {
    std::int64_t id = 0;
    std::optional<std::string> created_at;
    std::optional<std::string> updated_at;
    std::optional<std::uint8_t> publish_type;
    std::optional<std::int64_t> account_id;
    std::optional<std::string> plat_feature;
    std::optional<std::string> canonical_url;
    std::optional<std::int64_t> read_num;
    std::optional<std::int64_t> like_num;
    std::optional<bool> success;
    std::optional<std::string> reason;
    nlohmann::json account;
};

}  // namespace

// Maps each JSON key to a member of Row for the strict reader. Only id is required, and the
// generated key "x" has no entry here.
template <>
struct qv::json::Record<Row> {
    static constexpr std::string_view name = "Row";
    static inline const auto fields = std::tuple{
        required("id", &Row::id),
        optional("created_at", &Row::created_at),
        optional("updated_at", &Row::updated_at),
        optional("publish_type", &Row::publish_type),
        optional("account_id", &Row::account_id),
        optional("plat_feature", &Row::plat_feature),
        optional("canonical_url", &Row::canonical_url),
        optional("read_num", &Row::read_num),
        optional("like_num", &Row::like_num),
        optional("success", &Row::success),
        optional("reason", &Row::reason),
        optional("account", &Row::account),
    };
};

namespace {

using Reply = qv::DaemonResponse<std::vector<Row>>;

// The text is built once, on the first call, and shared by both benchmarks and main, so every run
// reads identical bytes.
const std::string& reply_text() {
    static const std::string text = [] {
        std::string s = R"({"code":200,"msg":"ok","data":[)";
        for (int i = 0; i < 5000; ++i) {
            if (i) s += ',';
            // Record i gets id i + 1, a day cycling from 1 to 28, publish_type cycling from 1 to
            // 3, and account_id from 1000 to 1016. When i % 5 is 0, success is false and reason is
            // a string rather than null. For example, i = 0 gives id 1, day 01 and success false.
            s += fmt::format(
                R"({{"id":{},"created_at":"2026-03-{:02}",)"
                R"("publish_type":{},"account_id":{},"plat_feature":"zhihu","canonical_url":"https://e.cn/{:x}",)"
                R"("read_num":{},"like_num":{},"success":{},"reason":{},"x":[1],)"
                R"("account":{{"name":"账号{}"}}}})",
                i + 1, i % 28 + 1, i % 3 + 1, 1000 + i % 17, i * 7919ULL, i * 31, i % 97,
                i % 5 ? "true" : "false", i % 5 ? "null" : "\"登录失效\"", i % 17);
        }
        s += "]}";
        return s;
    }();
    return text;
}

void BM_StrictReader(benchmark::State& state) {
    const std::string& text = reply_text();
    for (auto _ : state) {
        auto r = qv::json::read<Reply>(text);
        // Fails the run unless the reply reads successfully and holds all 5,000 records. A read
        // with the wrong shape cannot pass as a fast one.
        if (!r || !r->data || r->data->size() != 5000) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(r);
    }
    // Bytes processed are the iteration count times the reply size, so both benchmarks report
    // comparable throughput.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_NlohmannParse(benchmark::State& state) {
    const std::string& text = reply_text();
    for (auto _ : state) {
        // Only builds the tree and produces no typed records.
        auto j = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(j);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_StrictReader)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);

// Records each benchmark's adjusted real time by name, while still printing the usual console
// output. main uses these times to form the ratio. Aggregate rows and failed runs are not
// recorded, and a later run with the same name overwrites an earlier one.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                times_[run.benchmark_name()] = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    std::printf("reply: %zu bytes, 5000 records\n", reply_text().size());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto strict = reporter.times_.find("BM_StrictReader");
    const auto tree = reporter.times_.find("BM_NlohmannParse");
    // The ratio is printed only when both times exist and the tree time is positive. For example,
    // 3.0 ms against 6.0 ms prints 0.50, where a value below 1 means the strict reader was faster.
    if (strict != reporter.times_.end() && tree != reporter.times_.end() && tree->second > 0) {
        std::printf("strict reader / nlohmann::json::parse = %.2f\n", strict->second / tree->second);
    }
    benchmark::Shutdown();
    return 0;
}
