// Opening a sealed field: the first open of a salt derives the key, later opens use the cached one.
#include <benchmark/benchmark.h>

#include "cryptic/crypto.hpp"

namespace {

using namespace qv::kb;

void BM_OpenSealedFieldCold(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        cryptic::init_master_key("bench-master-key");  // empties the cache of derived keys
        auto s = cryptic::encrypt(std::string_view("sk-bench-0123456789abcdef"));
        cryptic::init_master_key("bench-master-key");
        state.ResumeTiming();
        auto p = cryptic::decrypt(s->ciphertext, s->salt, s->nonce);
        benchmark::DoNotOptimize(p);
    }
}

void BM_OpenSealedFieldCached(benchmark::State& state) {
    cryptic::init_master_key("bench-master-key");
    auto s = cryptic::encrypt(std::string_view("sk-bench-0123456789abcdef"));
    for (auto _ : state) {
        auto p = cryptic::decrypt(s->ciphertext, s->salt, s->nonce);
        benchmark::DoNotOptimize(p);
    }
}

}  // namespace

BENCHMARK(BM_OpenSealedFieldCold)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSealedFieldCached)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
