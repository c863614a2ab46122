/*
 * Serves the system endpoints: an ungated database health read and, behind the gate, a streamed
 * rebuild of the vector index and index statistics. One RebuildStatus is shared by both gated
 * handlers. It lets only one rebuild run at a time and shows that rebuild's progress in the
 * statistics. Rebuild::run reads the latest LLM configuration, counts articles, and probes the
 * embedding model's dimension. It then recreates the vector table at that dimension and re-embeds
 * each article's chunks. It reports each stage through an Emitter, which writes JSON frames to the
 * event stream and updates the status.
 */
#include "api/system_routes.hpp"

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include <mutex>

#include "api/binding.hpp"
#include "api/envelope.hpp"
#include "api/sse.hpp"
#include "embedding/client.hpp"
#include "generation/service_build.hpp"
#include "json/codec.hpp"
#include "knowledge/llm_config.hpp"
#include "knowledge/store.hpp"
#include "util/json_text.hpp"
#include "util/log.hpp"

namespace qv::kb::api {

namespace {

struct RebuildIndexReq {
    // A value below 1 means the rebuild uses whatever dimension the model actually returns.
    std::int64_t new_dim = 0;
};

}  // namespace
}  // namespace qv::kb::api

template <>
struct qv::json::Record<qv::kb::api::RebuildIndexReq> {
    static constexpr std::string_view name = "rebuildIndexReq";
    static inline const auto fields = std::tuple{defaulted("new_dim", &qv::kb::api::RebuildIndexReq::new_dim)};
};

namespace qv::kb::api {

namespace {

// What the statistics show of the running rebuild. One rebuild at a time owns it.
class RebuildStatus {
public:
    struct View {
        bool in_progress = false;
        std::int64_t current = 0;
        std::int64_t total = 0;
        std::string message;
    };

    // False when another rebuild holds it.
    bool claim() {
        std::lock_guard lock(mutex_);
        if (view_.in_progress) return false;
        view_ = View{true, 0, 0, "准备开始重建"};
        return true;
    }
    void progress(std::int64_t current, std::int64_t total, std::string message) {
        std::lock_guard lock(mutex_);
        view_.current = current;
        view_.total = total;
        view_.message = std::move(message);
    }
    // Restores the default view, which clears in_progress and lets the next claim succeed.
    void release() {
        std::lock_guard lock(mutex_);
        view_ = View{};
    }
    // Returns a copy taken under the lock, so a reader never sees a half-updated progress.
    View view() const {
        std::lock_guard lock(mutex_);
        return view_;
    }

private:
    mutable std::mutex mutex_;
    View view_;
};

struct Counts {
    std::int64_t knowledge_bases = 0;
    std::int64_t articles = 0;
    std::int64_t done_articles = 0;
    std::int64_t chunks = 0;
    std::int64_t rebuild_articles = 0;  // what a rebuild embeds: the done ones and those owed vectors
};

// Reads one integer from the first column of the first row. Any exception from the pool or SQLite
// becomes an error carrying the given prefix.
Result<std::int64_t> count(db::Pool& pool, const std::string& sql, const char* prefix) {
    try {
        auto conn = pool.acquire();
        SQLite::Statement q(*conn, sql);
        q.executeStep();
        return q.getColumn(0).getInt64();
    } catch (const std::exception& e) {
        return fail_wrap(prefix, Error(e.what()));
    }
}

Result<Counts> index_counts(db::Pool& pool) {
    Counts c;
    const struct {
        std::string sql;
        const char* prefix;
        std::int64_t* out;
    } steps[] = {
        {"SELECT COUNT(*) FROM knowledge_bases", "count knowledge_bases: ", &c.knowledge_bases},
        {"SELECT COUNT(*) FROM articles", "count articles: ", &c.articles},
        {"SELECT COUNT(*) FROM articles WHERE status = 'done'", "count done articles: ", &c.done_articles},
        {"SELECT COUNT(*) FROM article_chunks", "count chunks: ", &c.chunks},
        {"SELECT COUNT(*) FROM articles WHERE " + std::string(knowledge::kRebuiltArticles), "count articles to rebuild: ",
         &c.rebuild_articles},
    };
    // The counts run in table order, and the first failure returns without filling the remaining
    // fields.
    for (const auto& s : steps) {
        auto n = count(pool, s.sql, s.prefix);
        if (!n) return fail(n.error());
        *s.out = *n;
    }
    return c;
}

class Emitter {
public:
    Emitter(SseWriter& w, RebuildStatus* status) : w_(w), status_(status) {}
    // Write failures are ignored: the request's context ends the remaining work.
    void operator()(const char* type, std::int64_t current, std::int64_t total, const std::string& message) {
        if (status_ != nullptr) status_->progress(current, total, message);
        nlohmann::ordered_json frame{{"type", type}, {"current", current}, {"total", total}, {"message", message}};
        w_.write_frame("data: " + to_safe_json(frame) + "\n\n");
    }

private:
    SseWriter& w_;
    RebuildStatus* status_;
};

struct Rebuild {
    std::shared_ptr<db::Pool> pool;
    std::shared_ptr<knowledge::LlmConfigRepo> configs;
    std::shared_ptr<vec::Repo> vectors;
    std::shared_ptr<knowledge::ArticleRepo> articles;

    void run(Emitter& emit, const RequestContext& ctx, std::int64_t new_dim) const {
        auto fail_frame = [&](const std::string& message) { emit("error", 0, 0, message); };
        auto cfg = configs->latest();
        if (!cfg) return fail_frame("获取 LLM 配置失败：" + cfg.error().text());
        auto counts = index_counts(*pool);
        if (!counts) return fail_frame("统计索引信息失败：" + counts.error().text());
        // This count is taken once, at the start. The complete event reports it as both current
        // and total, even if the id list read later differs in length.
        const std::int64_t declared = counts->rebuild_articles;
        emit("progress", 0, declared, fmt::format("开始重建，共 {} 篇文章", declared));

        const auto settings = cfg->embedding_settings();
        auto client = embedding::new_client(&settings, ctx);
        if (!client) return fail_frame("重建索引失败：" + generation::from_embedding_error(client.error()).text());
        // The old vectors go only once the model is known to answer with the target's dimension:
        // the one asked for, else the one the model gives, whatever its configuration declares.
        auto probe = (*client)->embed("dimension probe");
        if (!probe) return fail_frame("重建索引失败：probe embedding: " + generation::from_embedding_error(probe.error()).text());
        const int measured = static_cast<int>(probe->size());
        // For example, new_dim 0 with a 1024-long probe gives a target of 1024. new_dim 768 with
        // the same probe fails here, and the old vectors are kept.
        const int target = new_dim >= 1 ? static_cast<int>(new_dim) : measured;
        log_line(fmt::format("[system] rebuild-indexes: target_dim={}, current_repo_dim={}", target, vectors->dim()));
        if (measured != target) {
            return fail_frame(fmt::format("重建索引失败：嵌入模型返回 {} 维向量，与目标维度 {} 不一致", measured, target));
        }
        knowledge::keep_model_dim(*configs, *cfg, probe->size());

        log_line(fmt::format("[system] start rebuild: target_dim={}", target));
        if (auto st = vectors->recreate_table(target); !st) {
            return fail_frame("重建索引失败：recreate vec_chunks table: " + st.error().text());
        }
        log_line(fmt::format("[system] vec_chunks table recreated with dim={}", vectors->dim()));
        // The ids are read after the table is recreated, so a failure from this point on leaves
        // the index empty.
        auto ids = articles->rebuild_ids();
        if (!ids) return fail_frame("重建索引失败：" + ids.error().text());
        const auto n = static_cast<std::int64_t>(ids->size());
        log_line(fmt::format("[system] found {} articles to rebuild", n));

        std::int64_t written = 0;
        std::int64_t skipped = 0;
        std::optional<std::string> first_cause;
        auto skip = [&](const std::string& id, const char* what, const std::string& cause) {
            log_line(fmt::format("[system] skip article {}: {} failed: {}", id, what, cause));
            ++skipped;
            if (!first_cause) first_cause = cause;
        };
        for (std::int64_t j = 0; j < n; ++j) {
            const std::string& id = (*ids)[static_cast<std::size_t>(j)];
            // Progress is zero-based and counts the articles finished so far: the first frame says
            // 0 of n.
            emit("progress", j, n, fmt::format("正在处理第 {}/{} 篇文章", j, n));
            log_line(fmt::format("[system] rebuilding progress: {}/{} articles", j, n));
            auto chunks = articles->chunks(id);
            if (!chunks) {
                skip(id, "get chunks", chunks.error().text());
                continue;
            }
            // An article with no chunks counts as neither written nor skipped.
            if (chunks->empty()) continue;
            if (auto st = reembed(**client, id, *chunks); !st) {
                skip(id, "reembed", st.error().text());
                continue;
            }
            written += static_cast<std::int64_t>(chunks->size());
        }
        log_line(fmt::format("[system] rebuild completed: {} chunks rebuilt", written));
        // Any skipped article turns the end of the run into an error frame giving the number
        // skipped and the first cause. Vectors already written are kept.
        if (skipped > 0) {
            return fail_frame(fmt::format("重建索引失败：{} 篇文章未能重建，首个原因：{}", skipped, *first_cause));
        }
        emit("complete", declared, declared, fmt::format("成功重建 {} 个分块的向量索引", written));
    }

    Status reembed(embedding::Client& client, const std::string& article_id,
                   const std::vector<knowledge::ChunkRow>& chunks) const {
        std::vector<std::string> ids;
        std::vector<std::string> texts;
        // ids and texts stay parallel by index. The whole article is embedded in one batch call.
        for (const auto& c : chunks) {
            ids.push_back(c.id);
            texts.push_back(c.content);
        }
        auto vecs = client.embed_batch(texts);
        if (!vecs) return fail_wrap("embed batch: ", generation::from_embedding_error(vecs.error()));
        // The index's size is checked where the vectors are written. An article deleted meanwhile is no
        // failure: there is nothing left to rebuild.
        if (auto st = articles->store_vectors(article_id, ids, *vecs); !st && !st.error().is(knowledge::kArticleNotFound))
            return st;
        return {};
    }
};

}  // namespace

void register_system(Api& api) {
    // The status is shared by the rebuild and index-stats handlers below, so the statistics can
    // report a rebuild that is running.
    auto status = std::make_shared<RebuildStatus>();
    Rebuild rebuild{api.deps.pool, std::make_shared<knowledge::LlmConfigRepo>(api.deps.pool),
                    api.deps.vectors,
                    std::make_shared<knowledge::ArticleRepo>(api.deps.pool, nullptr, api.deps.vectors,
                                                             api.deps.running_imports)};
    auto force_closed = api.deps.force_closed;
    // Read before the master key is given: the application tells the user at once.
    api.v1().get("/system/health", [pool = api.deps.pool](Context& c) {
        const db::Health h = pool->health();
        nlohmann::ordered_json data;
        data["database"] = db::state_name(h.state);
        data["path"] = h.path;
        if (!h.copy.empty()) data["copy"] = h.copy;
        if (!h.detail.empty()) data["detail"] = h.detail;
        ok(c, data);
    });
    auto g = api.v1().group("/system", {api.gate()});

    g.post("/rebuild-indexes", [status, rebuild, force_closed](Context& c) {
        auto req = bind_record<RebuildIndexReq>(c);
        // A body that fails to bind is answered 400 before any stream starts.
        if (!req) return bad_request(c);
        // The context is taken while the request is being handled and captured by value, because
        // the stream body runs later, inside the content provider.
        const RequestContext ctx = c.request_context();
        stream_events(c.res, *force_closed, [status, rebuild, ctx, new_dim = req->new_dim](SseWriter& w) {
            // The claim is made inside the stream, so a refused second rebuild still receives an
            // event stream, carrying a single error frame.
            if (!status->claim()) {
                // A second rebuild would drop the vectors the first is writing; its status stays the first's.
                Emitter(w, nullptr)("error", 0, 0, "重建索引失败：已有重建任务正在进行，请稍后再试");
                return;
            }
            // Releases the status when the body returns, and also when it throws.
            struct Release {
                RebuildStatus& s;
                ~Release() { s.release(); }
            } release{*status};
            Emitter emit(w, status.get());
            rebuild.run(emit, ctx, new_dim);
        });
    });

    g.get("/index-stats", [status, rebuild](Context& c) {
        auto counts = index_counts(*rebuild.pool);
        if (!counts) return failed(c, counts.error());
        std::int64_t config_dim = 0;
        if (auto cfg = rebuild.configs->latest()) config_dim = cfg->embed_dim;
        // Failures in the two counts below are only logged. actual then reads as 0, and expected
        // falls back to the total chunk count.
        auto actual = count(*rebuild.pool, "SELECT COUNT(DISTINCT chunk_id) FROM vec_chunks", "");
        if (!actual) log_line("[system] failed to count vec_chunks: " + actual.error().text());
        auto expected = count(*rebuild.pool,
                              // Chunks of failed articles are owed vectors too: the rebuild gives them theirs.
                              "SELECT COUNT(*) FROM article_chunks chunk JOIN articles ON articles.id = chunk.article_id "
                              "WHERE " + std::string(knowledge::kRebuiltArticles),
                              "");
        if (!expected) log_line("[system] failed to count expected chunks: " + expected.error().text());
        const std::int64_t actual_chunks = actual.value_or(0);
        const std::int64_t expected_chunks = expected.value_or(counts->chunks);
        const std::int64_t vec_dim = rebuild.vectors->dim();
        const auto view = status->view();
        nlohmann::json data;  // alphabetical keys
        data["total_knowledge_bases"] = counts->knowledge_bases;
        data["total_articles"] = counts->articles;
        data["done_articles"] = counts->done_articles;
        data["total_chunks"] = counts->chunks;
        data["rebuild_articles"] = counts->rebuild_articles;
        data["current_vec_dim"] = vec_dim;
        data["current_config_dim"] = config_dim;
        // For example, 100 expected and 80 actual give index_incomplete true and a completeness of
        // 80.0.
        data["index_incomplete"] = expected_chunks > actual_chunks;
        // Only vectors of another size than the model gives call for a rebuild: an index without
        // vectors takes the size of the first ones written.
        data["needs_rebuild"] = expected_chunks > actual_chunks || (actual_chunks > 0 && config_dim != vec_dim);
        data["rebuilding"] = view.in_progress;
        data["rebuild_current"] = view.current;
        data["rebuild_total"] = view.total;
        data["rebuild_message"] = view.message;
        data["expected_chunks"] = expected_chunks;
        data["actual_chunks"] = actual_chunks;
        // Zero expected chunks report 0.0 rather than dividing by zero.
        data["completeness_percent"] =
            expected_chunks <= 0 ? 0.0
                                 : static_cast<double>(actual_chunks) / static_cast<double>(expected_chunks) * 100.0;
        ok(c, nlohmann::ordered_json(data));
    });
}

}  // namespace qv::kb::api
