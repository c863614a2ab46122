// The knowledge-base service's generation paths against their baselines, in one run:
//  - time to first token added by the service: POST to the first data frame of
//    /generate/title/stream and /generate/assist/stream (retrieval over about 10,000 chunks),
//    against streaming the same provider directly; the assist's in parts: the raw vec0 query under
//    its retrieval, the query's embedding made directly, and the service's own rest;
//  - per-delta relay: each delta's arrival at the client after the provider wrote it, through
//    /generate/title/stream against streaming the same provider directly;
//  - the index rebuild through /system/rebuild-indexes, against embedding the same chunk texts with
//    a client of the same kind plus one vector batch write per article, the two taking turns.
#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "db/pool.hpp"
#include "embedding/client.hpp"
#include "fixtures/fake_provider.hpp"
#include "fixtures/kb_service.hpp"
#include "generation/assistant.hpp"
#include "http/client.hpp"
#include "vec/repo.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using qv::test::FakeProvider;

constexpr int kArticles = 1000;
constexpr int kRounds = 40;
constexpr auto kFirstDeltaDelay = 20ms;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// The bench's own requests, to the service and to the provider alike, each over a kept connection,
// as the service keeps its provider's: the figures compare the work done, not the connects.
const auto kept = std::make_shared<qv::http::ConnectionCache>();

// Milliseconds from sending the request to the first body bytes holding `marker`.
double first_marker_ms(const std::string& url, const std::string& body, const std::string& token,
                       const std::string& marker) {
    qv::http::Request req{.method = "POST", .url = url, .body = body, .connections = kept};
    req.add_header("Content-Type", "application/json");
    if (!token.empty()) req.add_header("Authorization", token);
    const auto start = Clock::now();
    double at = -1;
    std::string seen;
    qv::http::stream(req, {.on_chunk = [&](std::string_view chunk) {
                               seen.append(chunk);
                               if (at < 0 && seen.find(marker) != std::string::npos) at = ms_since(start);
                               return true;
                           }});
    return at;
}

// For each marker, in order, milliseconds from the provider's write of its step to its arrival.
std::vector<double> relay_ms(FakeProvider& provider, const std::string& url, const std::string& body,
                             const std::string& token, const std::vector<std::string>& markers) {
    qv::http::Request req{.method = "POST", .url = url, .body = body, .connections = kept};
    req.add_header("Content-Type", "application/json");
    if (!token.empty()) req.add_header("Authorization", token);
    std::vector<Clock::time_point> arrived;
    std::string seen;
    qv::http::stream(req, {.on_chunk = [&](std::string_view chunk) {
                               seen.append(chunk);
                               while (arrived.size() < markers.size() &&
                                      seen.find(markers[arrived.size()]) != std::string::npos)
                                   arrived.push_back(Clock::now());
                               return true;
                           }});
    const auto written = provider.last_stream_writes();
    if (arrived.size() < markers.size() || written.size() < markers.size()) return {};
    std::vector<double> out;
    for (std::size_t i = 0; i < markers.size(); ++i)
        out.push_back(std::chrono::duration<double, std::milli>(arrived[i] - written[i]).count());
    return out;
}

struct Figures {
    double median = 0;
    double p99 = 0;
};
Figures figures(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

std::string article_text(int i) {
    std::string out;
    for (int p = 0; p < 10; ++p) {
        std::string para = "Article " + std::to_string(i) + " paragraph " + std::to_string(p) + ": ";
        while (para.size() < 760) para += "rivers carry sediment and build deltas over long years. ";
        out += para + "\n\n";
    }
    return out;
}

}  // namespace

void print_load(const char* when) {
    double load[3] = {};
    if (::getloadavg(load, 3) == 3) std::printf("load average %s: %.2f %.2f %.2f\n", when, load[0], load[1], load[2]);
}

int main() {
    print_load("at start");
    // Keeping connections, as a production endpoint does.
    FakeProvider provider(FakeProvider::Connections::kept);
    provider.set_stream_script({FakeProvider::StreamStep::pause(kFirstDeltaDelay), FakeProvider::StreamStep::delta("t"),
                                FakeProvider::StreamStep::delta("ok"), FakeProvider::StreamStep::done()});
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
    const auto import_start = Clock::now();
    for (int i = 0; i < kArticles; ++i) {
        kb.data("POST", "/api/v1/knowledge-bases/" + base + "/articles",
                {{"title", "a" + std::to_string(i)}, {"content", article_text(i)}, {"content_type", "text"}});
    }
    const json stats = kb.data("GET", "/api/v1/system/index-stats");
    const long long chunks = stats["total_chunks"];
    std::printf("setup: %d articles, %lld chunks imported in %.1f s\n", kArticles, chunks, ms_since(import_start) / 1000);

    const std::string service = "http://127.0.0.1:" + std::to_string(kb.port());
    const std::string direct_body =
        R"({"model":"gpt-4o","messages":[{"role":"user","content":"x"}],"stream":true})";
    auto run = [&](const char* name, const std::string& route, const json& body) {
        std::vector<double> added;
        for (int r = 0; r < kRounds; ++r) {
            const double direct = first_marker_ms(provider.base_url() + "/chat/completions", direct_body, "", "\"t\"");
            const double via = first_marker_ms(service + route, body.dump(), kb.token(), "data: t");
            if (direct < 0 || via < 0) {
                std::printf("%s: no first token\n", name);
                return;
            }
            added.push_back(via - direct);
        }
        const auto f = figures(added);
        std::printf("%s: first token added by the service: median %.2f ms, p99 %.2f ms (provider's own delay %lld ms)\n",
                    name, f.median, f.p99, static_cast<long long>(kFirstDeltaDelay.count()));
    };
    run("title/stream", "/api/v1/generate/title/stream", {{"content", "an article about rivers"}});

    // The assist's first token in parts, each timed in every round: the exact query under its retrieval
    // (the raw vec0 query of the base's nearest to the same vector, on the same file), the query's
    // embedding (the same call through a client of the service's kind, to the same provider), and the
    // rest, which is the service's own part.
    if (!qv::kb::db::register_vec0()) return 1;
    auto pool = qv::kb::db::open(kb.home().path() / ".Quorvane" / "kb.db");
    if (!pool) return 1;
    {
        const std::string query = "rivers and deltas";  // what the assist embeds: the content alone
        const json assist_body = {{"knowledge_base_id", base}, {"task", "expand"}, {"content", query}};
        qv::kb::embedding::Settings embed_settings{.provider = "openai", .api_key = "sk-bench-key-0123456789",
                                                   .base_url = provider.base_url(), .embed_model = "embed",
                                                   .embed_dim = 1536};
        auto conn = (*pool)->acquire();
        SQLite::Statement knn(*conn, "SELECT chunk_id, distance FROM vec_chunks WHERE embedding MATCH ? AND k = ? "
                                     "AND knowledge_base_id = ? ORDER BY distance");
        const std::string blob = qv::kb::vec::encode(FakeProvider::vector_for(query, 1536));
        std::vector<double> added, scan, embed, rest;
        for (int r = 0; r < kRounds; ++r) {
            const double direct = first_marker_ms(provider.base_url() + "/chat/completions", direct_body, "", "\"t\"");
            const double via = first_marker_ms(service + "/api/v1/generate/assist/stream", assist_body.dump(),
                                               kb.token(), "data: t");
            if (direct < 0 || via < 0) {
                std::printf("assist/stream: no first token\n");
                return 1;
            }
            // A new client each round, as the service makes one per request.
            auto t0 = Clock::now();
            auto client = qv::kb::embedding::new_client(&embed_settings);
            if (!client || !(*client)->embed(query)) return 1;
            const double embed_ms = ms_since(t0);
            t0 = Clock::now();
            knn.bind(1, blob.data(), static_cast<int>(blob.size()));
            knn.bind(2, qv::kb::generation::Service::kDefaultTopK);
            knn.bind(3, base);
            int n = 0;
            while (knn.executeStep()) ++n;
            knn.reset();
            if (n == 0) return 1;
            const double scan_ms = ms_since(t0);
            added.push_back(via - direct);
            scan.push_back(scan_ms);
            embed.push_back(embed_ms);
            rest.push_back(via - direct - scan_ms - embed_ms);
        }
        const auto fa = figures(added), fs = figures(scan), fe = figures(embed), fr = figures(rest);
        std::printf("assist/stream: first token added by the service: median %.2f ms, p99 %.2f ms (provider's own "
                    "delay %lld ms), over %lld chunks\n",
                    fa.median, fa.p99, static_cast<long long>(kFirstDeltaDelay.count()), chunks);
        std::printf("  exact query (raw vec0, the base's %d nearest): median %.2f ms, p99 %.2f ms\n",
                    qv::kb::generation::Service::kDefaultTopK, fs.median, fs.p99);
        std::printf("  query embedding made directly: median %.3f ms, p99 %.3f ms\n", fe.median, fe.p99);
        std::printf("  the service's own part (first token - exact query - embedding, per round): median %.2f ms, "
                    "p99 %.2f ms (target 2 ms)\n",
                    fr.median, fr.p99);
    }

    // Per-delta relay: ten deltas 5 ms apart after the first.
    constexpr int kDeltas = 10;
    std::vector<FakeProvider::StreamStep> script{FakeProvider::StreamStep::pause(kFirstDeltaDelay)};
    std::vector<std::string> via_markers, direct_markers;
    for (int i = 0; i < kDeltas; ++i) {
        const std::string d = "d" + std::to_string(i) + ";";
        script.push_back(FakeProvider::StreamStep::delta(d));
        script.push_back(FakeProvider::StreamStep::pause(5ms));
        via_markers.push_back("data: " + d + "\n");
        direct_markers.push_back("\"" + d + "\"");
    }
    script.push_back(FakeProvider::StreamStep::done());
    provider.set_stream_script(script);
    {
        std::vector<double> via, direct;
        for (int r = 0; r < kRounds; ++r) {
            auto d = relay_ms(provider, provider.base_url() + "/chat/completions", direct_body, "", direct_markers);
            auto v = relay_ms(provider, service + "/api/v1/generate/title/stream",
                              json({{"content", "an article about rivers"}}).dump(), kb.token(), via_markers);
            if (d.empty() || v.empty()) {
                std::printf("per-delta relay: deltas missing\n");
                return 1;
            }
            direct.insert(direct.end(), d.begin(), d.end());
            via.insert(via.end(), v.begin(), v.end());
        }
        const auto fv = figures(via), fd = figures(direct);
        std::printf("per-delta relay over %zu deltas: through the service median %.3f ms (p99 %.3f), direct median "
                    "%.3f ms (p99 %.3f); added by the service: median %.3f ms\n",
                    via.size(), fv.median, fv.p99, fd.median, fd.p99, fv.median - fd.median);
    }

    // The rebuild's baseline: the same texts through a client of the same kind and one batch write per
    // article.
    qv::kb::vec::Repo vectors(*pool, 1536);
    std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> articles;
    {
        auto conn = (*pool)->acquire();
        SQLite::Statement q(*conn, "SELECT a.id, c.id, c.content FROM articles a JOIN article_chunks c ON c.article_id = a.id "
                                   "WHERE a.status = 'done' ORDER BY a.created_at, c.chunk_index");
        std::string last;
        while (q.executeStep()) {
            if (q.getColumn(0).getString() != last) {
                last = q.getColumn(0).getString();
                articles.emplace_back();
            }
            articles.back().first.push_back(q.getColumn(1).getString());
            articles.back().second.push_back(q.getColumn(2).getString());
        }
    }
    const qv::kb::embedding::Settings settings{.provider = "openai", .api_key = "sk-bench-key-0123456789",
                                               .base_url = provider.base_url(), .embed_model = "embed",
                                               .embed_dim = 1536};

    // The route and the baseline take turns, so a slow spell of the shared disk or of the machine
    // does not fall on one of them only.
    constexpr int kRebuildRounds = 2;
    double route_ms = 0, baseline_ms = 0;
    for (int round = 0; round < kRebuildRounds; ++round) {
        const auto rebuild_start = Clock::now();
        const std::string frames = kb.call_text("POST", "/api/v1/system/rebuild-indexes", json::object());
        const double route_round = ms_since(rebuild_start);
        if (frames.find("\"type\":\"complete\"") == std::string::npos) {
            std::printf("rebuild did not complete: %s\n", frames.substr(frames.size() > 300 ? frames.size() - 300 : 0).c_str());
            return 1;
        }
        // A new client each round, as each rebuild makes one: a kept one would answer from its cache.
        auto client = qv::kb::embedding::new_client(&settings);
        if (!client) return 1;
        // Into an empty table, as the route writes after its drop.
        if (!vectors.recreate_table(1536)) return 1;
        const auto base_start = Clock::now();
        for (const auto& [ids, texts] : articles) {
            auto vecs = (*client)->embed_batch(texts);
            if (!vecs || !vectors.upsert_batch(ids, *vecs)) return 1;
        }
        const double baseline_round = ms_since(base_start);
        std::printf("rebuild round %d: route %.0f ms, baseline %.0f ms, ratio %.2f\n", round + 1, route_round,
                    baseline_round, route_round / baseline_round);
        route_ms += route_round;
        baseline_ms += baseline_round;
    }
    std::printf("rebuild: %lld chunks, route %.0f chunks/s, baseline %.0f chunks/s, ratio %.2f\n", chunks,
                kRebuildRounds * chunks / (route_ms / 1000), kRebuildRounds * chunks / (baseline_ms / 1000),
                route_ms / baseline_ms);
    print_load("at the end");
    return 0;
}
