// Import throughput with the mock embedder, and search through the HTTP route beside the raw
// index queries on the same table and a bare exchange of the same reply through the same server
// library (median and 99th percentile of each).
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include "api/api.hpp"
#include "bootstrap/run.hpp"
#include "cryptic/crypto.hpp"
#include "db/pool.hpp"
#include "document/parser.hpp"
#include "document/splitter.hpp"
#include "embedding/mock_client.hpp"
#include "knowledge/llm_config.hpp"
#include "knowledge/search.hpp"
#include "knowledge/store.hpp"
#include "vec/repo.hpp"

namespace {

using namespace qv::kb;
using Clock = std::chrono::steady_clock;
constexpr int kDim = 1536;

class MockEmbedder final : public knowledge::Embedder {
public:
    Result<std::vector<std::vector<float>>> embed_batch(const std::vector<std::string>& texts,
                                                        const RequestContext&) override {
        std::vector<std::vector<float>> out;
        for (const auto& t : texts) out.push_back(embedding::mock_vector(t, kDim));
        return out;
    }
};

std::filesystem::path temp_dir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-bench-kb-XXXXXX").string();
    return ::mkdtemp(tmpl.data());
}

std::uint16_t free_port() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

std::string words(std::mt19937& rng, std::size_t chars) {
    static const char* vocab[] = {"river", "stone", "light", "market", "signal", "garden", "letter", "engine"};
    std::string out;
    while (out.size() < chars) {
        out += vocab[rng() % 8];
        out += (rng() % 9 == 0) ? ". " : " ";
    }
    out.resize(chars);
    return out;
}

double median(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

void set_percentiles(benchmark::State& state, std::vector<double> ms, const std::string& prefix) {
    if (ms.empty()) return;
    std::sort(ms.begin(), ms.end());
    state.counters[prefix + "p50_ms"] = ms[ms.size() / 2];
    state.counters[prefix + "p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

// Import through the store against its baseline: the same rows (article, chunks, vectors) written by
// plain inserts with the same pragmas and one transaction per article, computed beforehand. The two
// take turns article by article, so a slow spell of the shared disk falls on both alike.
void BM_ImportVsRawInserts(benchmark::State& state) {
    const auto dir = temp_dir();
    {
        std::mt19937 rng(3);
        std::vector<std::string> texts;
        for (int i = 0; i < state.range(0); ++i) texts.push_back(words(rng, 5000));
        struct Row {
            std::string content;
            std::vector<std::string> chunks;
            std::vector<std::string> blobs;
        };
        std::vector<Row> rows;
        for (const auto& t : texts) {
            auto doc = document::parse(t, "text", "");
            Row row{doc->body, {}, {}};
            for (const auto& c : document::split(doc->body, {})) {
                row.chunks.push_back(c.content);
                row.blobs.push_back(vec::encode(embedding::mock_vector(c.content, kDim)));
            }
            rows.push_back(std::move(row));
        }
        double import_s = 0, raw_s = 0;
        long long chunks = 0;
        for (auto _ : state) {
            {
                auto pool = *db::open(dir / "import.db");
                auto vectors = std::make_shared<vec::Repo>(pool);
                knowledge::Repo bases(pool);
                knowledge::ArticleRepo articles(pool, std::make_shared<MockEmbedder>(), vectors,
                                                std::make_shared<knowledge::RunningImports>());
                const auto kb = *bases.create("bench", "");

                auto raw_pool = *db::open(dir / "raw.db");
                auto lease = raw_pool->acquire();
                lease->exec("INSERT INTO knowledge_bases(id, name) VALUES ('kb', 'raw')");
                SQLite::Statement art(*lease, "INSERT INTO articles(id, knowledge_base_id, title, content, status) "
                                              "VALUES (?, 'kb', 't', ?, 'done')");
                SQLite::Statement chk(*lease, "INSERT INTO article_chunks(id, article_id, content, chunk_index, "
                                              "token_count) VALUES (?, ?, ?, ?, 0)");
                SQLite::Statement vec(*lease, "INSERT INTO vec_chunks(chunk_id, knowledge_base_id, embedding) "
                                              "VALUES (?, 'kb', ?)");
                for (std::size_t a = 0; a < texts.size(); ++a) {
                    const auto t0 = Clock::now();
                    knowledge::ImportRequest r;
                    r.knowledge_base_id = kb.id;
                    r.content = texts[a];
                    auto out = articles.import(r);
                    if (out.error) std::abort();
                    const auto t1 = Clock::now();
                    const Row& row = rows[a];
                    SQLite::Transaction tx(*lease);
                    const std::string aid = "art_" + std::to_string(a);
                    art.bind(1, aid);
                    art.bind(2, row.content);
                    art.exec();
                    art.reset();
                    for (std::size_t i = 0; i < row.chunks.size(); ++i) {
                        const std::string cid = aid + "_" + std::to_string(i);
                        chk.bind(1, cid);
                        chk.bind(2, aid);
                        chk.bind(3, row.chunks[i]);
                        chk.bind(4, static_cast<int>(i));
                        chk.exec();
                        chk.reset();
                        vec.bind(1, cid);
                        vec.bind(2, row.blobs[i].data(), static_cast<int>(row.blobs[i].size()));
                        vec.exec();
                        vec.reset();
                    }
                    tx.commit();
                    const auto t2 = Clock::now();
                    import_s += std::chrono::duration<double>(t1 - t0).count();
                    raw_s += std::chrono::duration<double>(t2 - t1).count();
                }
                auto check = pool->acquire();
                SQLite::Statement n(*check, "SELECT COUNT(*) FROM article_chunks");
                n.executeStep();
                chunks += n.getColumn(0).getInt64();
            }
            std::filesystem::remove(dir / "import.db");
            std::filesystem::remove(dir / "raw.db");
        }
        state.counters["import_chunks_per_s"] = static_cast<double>(chunks) / import_s;
        state.counters["raw_chunks_per_s"] = static_cast<double>(chunks) / raw_s;
        state.counters["import_share_of_raw"] = raw_s / import_s;
    }
    std::filesystem::remove_all(dir);
}

// `rows` chunks spread evenly over `bases` bases; the first base is searched. With one base the route
// and the raw query rank every chunk; with ten both read the searched base's partition only, a tenth
// of the chunks, so the route's fixed part weighs more.
void BM_SearchRoute(benchmark::State& state) {
    const int rows = static_cast<int>(state.range(0));
    const int base_count = static_cast<int>(state.range(1));
    const auto dir = temp_dir();
    {
        auto pool = *db::open(dir / "kb.db");
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> u(-1, 1);
        knowledge::Repo bases(pool);
        std::vector<std::string> kbs;
        for (int b = 0; b < base_count; ++b) kbs.push_back(bases.create("kb" + std::to_string(b), "")->id);
        {
            auto conn = pool->acquire();
            SQLite::Transaction tx(*conn);
            SQLite::Statement art(*conn, "INSERT INTO articles(id, knowledge_base_id, title, content, status) "
                                         "VALUES (?, ?, 't', 'c', 'done')");
            SQLite::Statement chk(*conn, "INSERT INTO article_chunks(id, article_id, content, chunk_index) "
                                         "VALUES (?, ?, 'chunk text', ?)");
            SQLite::Statement vec(*conn, "INSERT INTO vec_chunks(chunk_id, knowledge_base_id, embedding) "
                                         "VALUES (?, ?, ?)");
            for (int i = 0; i < rows; ++i) {
                const std::string aid = "art_" + std::to_string(i / 10);
                const std::string& kb = kbs[(i / 10) % base_count];
                if (i % 10 == 0) {
                    art.bind(1, aid);
                    art.bind(2, kb);
                    art.exec();
                    art.reset();
                }
                const std::string cid = "chk_" + std::to_string(i);
                chk.bind(1, cid);
                chk.bind(2, aid);
                chk.bind(3, i % 10);
                chk.exec();
                chk.reset();
                std::vector<float> v(kDim);
                for (auto& x : v) x = u(rng);
                const std::string blob = vec::encode(v);
                vec.bind(1, cid);
                vec.bind(2, kb);
                vec.bind(3, blob.data(), static_cast<int>(blob.size()));
                vec.exec();
                vec.reset();
            }
            tx.commit();
        }
        cryptic::init_master_key("bench master key");
        knowledge::LlmConfigRepo configs(pool);
        knowledge::LlmConfig cfg;
        cfg.provider = "mock";
        cfg.model = "m";
        cfg.embed_model = "e";
        cfg.embed_dim = kDim;
        if (!configs.create(cfg)) std::abort();

        const std::uint16_t port = free_port();
        auto api = api::build(pool, "bench-token", port);
        {
            std::unique_lock lock(api->deps.master_key->mutex());
            api->deps.master_key->mark_locked();
        }
        api::Server server(*api);
        server.start();
        if (!api::wait_alive(port, &server)) std::abort();
        httplib::Client cli("127.0.0.1", port);
        // As the application's client does: one connection kept, and no Nagle delay between the head
        // and the body of a request (which costs a delayed acknowledgement, about 40 ms, per request).
        cli.set_keep_alive(true);
        cli.set_tcp_nodelay(true);
        const httplib::Headers h{{"Authorization", "bench-token"}};
        const std::string path = "/api/v1/knowledge-bases/" + kbs[0] + "/search";
        const std::string body = R"({"query":"river stone light","top_k":10})";
        // The mock embedder's vector of the same text: the route and the raw queries look for the same point.
        const auto query = embedding::mock_vector("river stone light", kDim);
        const std::string blob = vec::encode(query);

        std::vector<double> bare_ms, route_ms, base_ms, knn_ms, all_ms;
        auto lease = pool->acquire();
        // The raw query that answers the route's question: the 10 nearest of the searched base.
        SQLite::Statement knn(*lease, "SELECT chunk_id, distance FROM vec_chunks WHERE embedding MATCH ? AND k = ? "
                                      "AND knowledge_base_id = ? ORDER BY distance");
        // For reference: the 10 nearest of the whole index, every base together.
        SQLite::Statement all(*lease, "SELECT chunk_id, distance FROM vec_chunks WHERE embedding MATCH ? AND k = ? "
                                      "ORDER BY distance");
        auto raw = [&](SQLite::Statement& q, bool in_base) {
            q.bind(1, blob.data(), static_cast<int>(blob.size()));
            q.bind(2, 10);
            if (in_base) q.bind(3, kbs[0]);
            int n = 0;
            while (q.executeStep()) ++n;
            q.reset();
            return n;
        };
        auto route = [&] {
            auto r = cli.Post(path, h, body, "application/json");
            if (!r || r->status != 200 || r->body.find("\"code\":200") == std::string::npos) std::abort();
            return r->body;
        };
        // The floor of the route's HTTP part: a bare exchange through the same server library, the
        // same request answered at once with a reply of the route's size, over a kept connection.
        httplib::Server bare;
        bare.set_tcp_nodelay(true);
        std::string bare_reply;
        bare.Post(path, [&bare_reply](const httplib::Request&, httplib::Response& res) {
            res.set_content(bare_reply, "application/json");
        });
        const int bare_port = bare.bind_to_any_port("127.0.0.1");
        std::thread bare_thread([&] { bare.listen_after_bind(); });
        while (!bare.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        httplib::Client bare_cli("127.0.0.1", bare_port);
        bare_cli.set_keep_alive(true);
        bare_cli.set_tcp_nodelay(true);
        auto exchange = [&] {
            auto r = bare_cli.Post(path, h, body, "application/json");
            if (!r || r->status != 200 || r->body.size() != bare_reply.size()) std::abort();
        };
        // Warm caches, and check that the route answers what the raw query finds.
        for (int i = 0; i < 5; ++i) {
            bare_reply = route();
            raw(knn, true);
            raw(all, false);
            exchange();
        }
        {
            const std::string answer = route();
            knn.bind(1, blob.data(), static_cast<int>(blob.size()));
            knn.bind(2, 10);
            knn.bind(3, kbs[0]);
            std::size_t at = 0;
            while (knn.executeStep()) {
                at = answer.find("\"chunk_id\":\"" + knn.getColumn(0).getString() + "\"", at);
                if (at == std::string::npos) std::abort();
            }
            knn.reset();
        }
        // They take turns at going first: the one after the reference query over every base would
        // otherwise always meet caches that query has just filled with other bases' vectors.
        const std::function<void()> timed[] = {
            exchange,
            [&] { benchmark::DoNotOptimize(route()); },
            [&] {
                auto hits = knowledge::search_in_base(*pool, kbs[0], query, 10, 0);
                if (!hits || hits->size() != 10) std::abort();
            },
            [&] {
                if (raw(knn, true) != 10) std::abort();
            },
        };
        std::vector<double>* figures[] = {&bare_ms, &route_ms, &base_ms, &knn_ms};
        constexpr std::size_t kTimed = std::size(figures);
        std::size_t turn = 0;
        for (auto _ : state) {
            for (std::size_t i = 0; i < kTimed; ++i) {
                const std::size_t which = (turn + i) % kTimed;
                const auto t0 = Clock::now();
                timed[which]();
                figures[which]->push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            }
            ++turn;
            if (base_count > 1) {
                const auto t0 = Clock::now();
                benchmark::DoNotOptimize(raw(all, false));
                all_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            }
        }
        set_percentiles(state, route_ms, "route_");
        set_percentiles(state, base_ms, "search_in_base_");
        set_percentiles(state, knn_ms, "raw_knn_in_base_");
        set_percentiles(state, all_ms, "raw_knn_all_bases_");
        set_percentiles(state, bare_ms, "bare_exchange_");
        const double route_p50 = median(route_ms), knn_p50 = median(knn_ms);
        state.counters["route_over_raw_p50"] = route_p50 / knn_p50;
        // Target 1.15: the route against the raw query plus the bare exchange.
        state.counters["route_over_floor_p50"] = route_p50 / (knn_p50 + median(bare_ms));
        state.counters["reply_bytes"] = static_cast<double>(bare_reply.size());
        if (double load[1]; ::getloadavg(load, 1) == 1) state.counters["load_1min"] = load[0];
        bare_cli.stop();
        bare.stop();
        bare_thread.join();
        server.shutdown(std::chrono::seconds(5));
    }
    std::filesystem::remove_all(dir);
}

}  // namespace

BENCHMARK(BM_ImportVsRawInserts)->Arg(1000)->Iterations(3)->Unit(benchmark::kSecond);
BENCHMARK(BM_SearchRoute)
    ->ArgNames({"chunks", "bases"})
    ->Args({10000, 1})
    ->Args({100000, 1})
    ->Args({10000, 10})
    ->Args({100000, 10})
    ->Iterations(100)
    ->Unit(benchmark::kMillisecond);
int main(int argc, char** argv) {
    // The route is served in this process: with the service's heap settings, as it runs there.
    qv::kb::keep_search_buffers_in_shared_heaps();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
