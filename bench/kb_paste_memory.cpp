// Memory of the knowledge-base service over many pastes: the real `quorvane_kb` on a fresh home,
// embedding through the fake OpenAI-compatible provider (1,536 dimensions). After a warm-up round,
// each round pastes `per` texts of 5-50 KB (each its own words) and reads the service's
// anonymous plus shared-memory proportional set size; the search of every round's last paste
// keeps the readers' connections in use too. Prints each round, the growth per 1,000 pastes
// against the first round and the share of the first round's memory.
//   bench_kb_paste_memory [rounds] [per-round]
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "fixtures/fake_provider.hpp"
#include "fixtures/kb_service.hpp"

namespace {

using qv::test::FakeProvider;

// Pss_Anon + Pss_Shmem of a process, in KiB.
long long resident_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    long long total = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("Pss_Anon:") || line.starts_with("Pss_Shmem:")) {
            total += std::atoll(line.c_str() + line.find(':') + 1);
        }
    }
    return total;
}

std::string paste_text(std::mt19937& rng) {
    static const char* const kWords[] = {"river",  "stone",  "light",   "market",  "signal", "garden",
                                         "letter", "engine", "harbour", "lantern", "meadow", "copper"};
    const std::size_t size = std::uniform_int_distribution<std::size_t>(5'000, 50'000)(rng);
    std::string out;
    while (out.size() < size) {
        out += kWords[rng() % 12];
        out += rng() % 10 == 0 ? ". " : " ";
        if (rng() % 40 == 0) out += std::to_string(rng()) + " ";
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 8;
    const int per = argc > 2 ? std::atoi(argv[2]) : 64;
    FakeProvider provider(FakeProvider::Connections::kept);
    qv::test::KbService kb;
    kb.set_master_key();
    kb.data("POST", "/api/v1/config/llm",
            {{"provider", "openai"},
             {"api_key", "sk-bench-key-0123456789"},
             {"model", "gpt-4o"},
             {"base_url", provider.base_url()},
             {"embed_model", "embed"},
             {"embed_dim", 1536}});
    const std::string base = kb.data("POST", "/api/v1/knowledge-bases", {{"name", "bench"}})["id"];
    std::mt19937 rng(57);
    int pasted = 0;
    const auto round = [&] {
        std::string last;
        for (int i = 0; i < per; ++i, ++pasted) {
            last = paste_text(rng);
            const auto article = kb.data(
                "POST", "/api/v1/knowledge-bases/" + base + "/articles",
                {{"title", "p" + std::to_string(pasted)}, {"content", last}, {"content_type", "text"}});
            if (article.value("status", "") != "done") {
                std::fprintf(stderr, "paste %d ended %s\n", pasted, article.dump().c_str());
                std::exit(1);
            }
        }
        kb.data("POST", "/api/v1/knowledge-bases/" + base + "/search",
                {{"query", last.substr(0, 200)}, {"top_k", 5}});
    };

    round();  // warm-up: the service's first connections, statements and pages
    std::vector<long long> kib;
    for (int r = 0; r < rounds; ++r) {
        round();
        kib.push_back(resident_kib(kb.pid()));
        std::printf("round %d: %d pastes, service %lld KiB\n", r + 1, pasted, kib.back());
        std::fflush(stdout);
    }
    const double grown = static_cast<double>(kib.back() - kib.front());
    const double count = static_cast<double>(per) * (rounds - 1);
    std::printf(
        "growth after the first round: %.0f KiB over %.0f pastes, %.1f KiB per 1,000 pastes, %.2f %% of the "
        "first round's\n",
        grown, count, grown / count * 1000, grown / static_cast<double>(kib.front()) * 100);
    return 0;
}
