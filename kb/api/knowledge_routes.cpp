/*
 * Registers the HTTP routes for knowledge bases, articles, search, model-provider configurations,
 * URL import and feeds, then starts the feed scheduler in the background. register_knowledge
 * builds one LlmConfigRepo and hands it to the lazy embedder, the search, the configuration routes
 * and the provider checks, so imports and searches see the same configurations. Each handler binds
 * its input and answers bad_request when the body does not read or a required field is missing.
 * Repository errors become failed, or a not-found reply for the matching code, and results go out
 * through the ok envelopes.
 */
#include "api/knowledge_routes.hpp"

#include <cstdlib>


#include "api/binding.hpp"
#include "api/envelope.hpp"
#include "api/paging.hpp"
#include "api/source_routes.hpp"
#include "embedding/client.hpp"
#include "knowledge/llm_config.hpp"
#include "knowledge/search.hpp"
#include "knowledge/feed_scheduler.hpp"
#include "knowledge/store.hpp"
#include "util/log.hpp"

namespace qv::kb::api {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;



void register_bases(Router::Group g, std::shared_ptr<knowledge::Repo> repo) {
    // Succeeds only when the body is JSON, the binder reports no error and name is non-empty.
    // Create and update share it, so an update must send the name again.
    auto bind_kb = [](Context& c, std::string& name, std::string& desc) {
        auto body = json_body(c);
        if (!body) return false;
        Binder b{*body};
        b.str("name", name);
        b.str("description", desc);
        return b.ok && !name.empty();
    };
    g.post("", [repo, bind_kb](Context& c) {
        std::string name, desc;
        if (!bind_kb(c, name, desc)) return bad_request(c);
        auto base = repo->create(name, desc);
        if (!base) return failed(c, base.error());
        // The created base is returned whole as data.
        ok_data(c, *base);
    });
    g.get("", [repo](Context& c) {
        const Page p = page_of(bind_page(c));
        auto l = repo->list(p.limit(), p.offset);
        if (!l) return failed(c, l.error());
        ok_data(c, *l);
    });
    g.get("/:id", [repo](Context& c) {
        auto base = repo->get(c.param("id"));
        if (!base) return failed_or_not_found(c, base.error(), knowledge::kKnowledgeBaseNotFound);
        ok_data(c, *base);
    });
    g.put("/:id", [repo, bind_kb](Context& c) {
        std::string name, desc;
        if (!bind_kb(c, name, desc)) return bad_request(c);
        auto base = repo->update(c.param("id"), name, desc);
        if (!base) return failed_or_not_found(c, base.error(), knowledge::kKnowledgeBaseNotFound);
        ok_data(c, *base);
    });
    g.del("/:id", [repo](Context& c) {
        auto st = repo->remove(c.param("id"));
        if (!st) return failed_or_not_found(c, st.error(), knowledge::kKnowledgeBaseNotFound);
        ok(c);
    });
}

void register_articles(Router::Group g, std::shared_ptr<knowledge::ArticleRepo> repo) {
    g.post("", [repo](Context& c) {
        // The base id comes from the group path ":id"; an empty id or an unreadable body is
        // refused before any field is bound.
        const std::string& kb = c.param("id");
        auto body = json_body(c);
        if (kb.empty() || !body) return bad_request(c);
        knowledge::ImportRequest req;
        req.knowledge_base_id = kb;
        Binder b{*body};
        b.str("title", req.title);
        b.str("content", req.content);
        b.str("content_type", req.content_type);
        b.integer("chunk_size", req.split.chunk_size);
        b.integer("chunk_overlap", req.split.chunk_overlap);
        // Blank content is refused before the repository is reached.
        if (!b.ok || blank(req.content)) return bad_request(c);
        // A body without content_type is imported as "text".
        if (req.content_type.empty()) req.content_type = "text";
        auto r = repo->import(req, c.request_context());
        if (r.error) {
            // A duplicate is answered as a notice with kDuplicateMsg, not as a failure; any other
            // import error fails.
            if (r.error->is(knowledge::kDuplicateContent)) return notice(c, kDuplicateMsg);
            return failed(c, *r.error);
        }
        // When there is no error, the reply carries the imported article.
        ok_data(c, *r.article);
    });
    g.get("", [repo](Context& c) {
        const Page p = page_of(bind_page(c));
        auto l = repo->list(c.param("id"), p.limit(), p.offset);
        if (!l) return failed(c, l.error());
        ok_data(c, *l);
    });
    g.get("/:aid", [repo](Context& c) {
        auto a = repo->get(c.param("aid"));
        if (!a) return failed_or_not_found(c, a.error(), knowledge::kArticleNotFound);
        ok_data(c, *a);
    });
    g.del("/:aid", [repo](Context& c) {
        auto st = repo->remove(c.param("aid"));
        if (!st) return failed_or_not_found(c, st.error(), knowledge::kArticleNotFound);
        ok(c);
    });
    g.get("/:aid/status", [repo](Context& c) {
        auto s = repo->status(c.param("aid"));
        if (!s) return failed_or_not_found(c, s.error(), knowledge::kArticleNotFound);
        ordered_json data;
        // The reply echoes the requested id, and error_message appears only when the status
        // carries one.
        data["id"] = c.param("aid");
        data["status"] = s->status;
        if (!s->error_message.empty()) data["error_message"] = s->error_message;
        ok(c, data);
    });
    g.get("/:aid/chunks", [repo](Context& c) {
        auto rows = repo->chunks(c.param("aid"));
        if (!rows) return failed(c, rows.error());
        // An article with no chunks answers ok without data instead of an empty array.
        if (rows->empty()) return ok(c);
        ok_data(c, *rows);
    });
}

void register_search(Router::Group g, std::shared_ptr<db::Pool> pool, std::shared_ptr<vec::Repo> vectors,
                     std::shared_ptr<knowledge::LlmConfigRepo> configs) {
    g.post("", [pool, vectors, configs](Context& c) {
        // Same id and body checks as the article import.
        const std::string& kb = c.param("id");
        auto body = json_body(c);
        if (kb.empty() || !body) return bad_request(c);
        std::string query;
        std::int64_t top_k = 0;  // any 64-bit value; the search clamps it
        double threshold = 0;
        Binder b{*body};
        b.str("query", query);
        b.integer("top_k", top_k);
        b.number("threshold", threshold);
        if (!b.ok || blank(query)) return bad_request(c);
        // Search needs a text configuration. When none exists the client gets the kNoLlmConfig
        // notice; any other lookup error fails.
        auto cfg = configs->latest_for_text();
        if (!cfg) {
            if (cfg.error().is(knowledge::kConfigNotFound)) return notice(c, knowledge::kNoLlmConfig);
            return failed(c, cfg.error());
        }
        const auto settings = cfg->embedding_settings();
        // A new embedding client is built for every search from the latest configuration's
        // settings, with this request's context.
        auto client = embedding::new_client(&settings, c.request_context());
        if (!client) return failed(c, Error(client.error().text));
        // The query is embedded with that configuration's model; client errors are rewrapped into
        // an Error with their text.
        auto vec = (*client)->embed(query);
        if (!vec) return failed(c, Error(vec.error().text));
        knowledge::keep_model_dim(*configs, *cfg, vec->size());
        // The index is compared with the vector the model gave, never with the size declared for it.
        auto fits = vectors->searchable(static_cast<int>(vec->size()));
        if (!fits) return failed(c, fits.error().wrap("ensure vec dim: "));
        // When the index cannot take a vector of this size, the search answers an empty result
        // list rather than an error.
        if (!*fits) return ok_data(c, std::vector<knowledge::SearchResult>{});
        // top_k and threshold reach the search as the body gave them, or as 0 when the binder left
        // them untouched.
        auto hits = knowledge::search_in_base(*pool, kb, *vec, top_k, threshold);
        if (!hits) return failed(c, hits.error());
        ok_data(c, *hits);
    });
}

void register_configs(Router::Group g, std::shared_ptr<knowledge::LlmConfigRepo> repo) {
    g.post("", [repo](Context& c) {
        auto body = json_body(c);
        if (!body) return bad_request(c);
        knowledge::LlmConfig cfg;
        Binder b{*body};
        b.str("provider", cfg.provider);
        b.str("api_key", cfg.api_key);
        b.str("base_url", cfg.base_url);
        b.str("model", cfg.model);
        b.str("embed_provider", cfg.embed_provider);
        b.str("embed_api_key", cfg.embed_api_key);
        b.str("embed_base_url", cfg.embed_base_url);
        b.str("embed_model", cfg.embed_model);
        b.integer("embed_dim", cfg.embed_dim);
        b.str("image_provider", cfg.image_provider);
        b.str("image_api_key", cfg.image_api_key);
        b.str("image_base_url", cfg.image_base_url);
        b.str("image_model", cfg.image_model);
        b.integer("max_context", cfg.max_context);
        // Only provider and model are required; the embedding and image fields may stay empty.
        if (!b.ok || cfg.provider.empty() || cfg.model.empty()) return bad_request(c);
        auto made = repo->create(std::move(cfg));
        if (!made) return failed(c, made.error());
        // The reply is the configuration's own to_json rather than ok_data.
        ok(c, made->to_json());
    });
    g.get("", [repo](Context& c) {
        auto all = repo->list();
        if (!all) return failed(c, all.error());
        // An empty configuration list answers an empty array, unlike the chunk route, which
        // answers without data.
        ordered_json data = ordered_json::array();
        for (const auto& cfg : *all) data.push_back(cfg.to_json());
        ok(c, data);
    });
    g.get("/latest", [repo](Context& c) {
        auto cfg = repo->latest();
        if (!cfg) return failed_or_not_found(c, cfg.error(), knowledge::kConfigNotFound);
        ok(c, cfg->to_json());
    });
    g.get("/:id", [repo](Context& c) {
        auto cfg = repo->get(c.param("id"));
        if (!cfg) return failed_or_not_found(c, cfg.error(), knowledge::kConfigNotFound);
        ok(c, cfg->to_json());
    });
    g.post("/:id/activate", [repo](Context& c) {
        // Only the activation error is mapped to not found. The configuration is then read again
        // so the reply shows it after activation, and a failure of that read is a plain failure.
        if (auto st = repo->activate(c.param("id")); !st)
            return failed_or_not_found(c, st.error(), knowledge::kConfigNotFound);
        auto cfg = repo->get(c.param("id"));
        if (!cfg) return failed(c, cfg.error());
        ok(c, cfg->to_json());
    });
    g.del("/:id", [repo](Context& c) {
        if (auto st = repo->remove(c.param("id")); !st)
            return failed_or_not_found(c, st.error(), knowledge::kConfigNotFound);
        ok(c);
    });
}

}  // namespace

void register_knowledge(Api& api) {
    // This one repository is shared by the embedder, the search, the configuration routes and the
    // provider checks.
    auto configs = std::make_shared<knowledge::LlmConfigRepo>(api.deps.pool);
    auto embedder = std::make_shared<knowledge::LazyEmbedder>(configs);
    auto bases = std::make_shared<knowledge::Repo>(api.deps.pool);
    // Article imports embed through the lazy embedder and also share the vector store and
    // running_imports.
    auto articles = std::make_shared<knowledge::ArticleRepo>(api.deps.pool, embedder, api.deps.vectors,
                                                             api.deps.running_imports);

    auto v1 = api.v1();
    // The configuration routes and the provider checks are registered as two groups on the same
    // "/config/llm" prefix, both behind the gate.
    register_configs(v1.group("/config/llm", {api.gate()}), configs);
    // The knowledge-base routes alone are registered without the master-key gate.
    register_bases(v1.group("/knowledge-bases"), bases);
    register_articles(v1.group("/knowledge-bases/:id/articles", {api.gate()}), articles);
    register_search(v1.group("/knowledge-bases/:id/search", {api.gate()}), api.deps.pool, api.deps.vectors, configs);

    // Pages and feeds each get a fetcher of their own.
    auto importer = std::make_shared<knowledge::HttpImportRepo>(articles, std::make_shared<knowledge::HttpFetcher>());
    auto feeds = std::make_shared<knowledge::FeedRepo>(api.deps.pool, articles,
                                                       std::make_shared<knowledge::HttpFetcher>());
    register_provider_checks(v1.group("/config/llm", {api.gate()}), configs);
    register_url_import(v1.group("/knowledge-bases/:id/articles", {api.gate()}), importer);
    register_feeds(v1.group("/knowledge-bases/:id/feeds", {api.gate()}), feeds);
    // With no options the scheduler keeps its own pace.
    std::vector<knowledge::FeedScheduler::Option> pace;
#ifdef QV_KB_TEST_HOOKS
    // Test builds only: QV_KB_TEST_FEED_TICK_MS shortens the scheduler's minute, so a test can see
    // a scheduled fetch of a service it started.
    if (const char* tick = std::getenv("QV_KB_TEST_FEED_TICK_MS"); tick != nullptr && std::atoi(tick) > 0) {
        // A value that is missing, unreadable or not positive adds no option.
        pace.push_back(knowledge::FeedScheduler::with_tick(std::chrono::milliseconds(std::atoi(tick))));
    }
#endif
    auto scheduler = std::make_shared<knowledge::FeedScheduler>(feeds, pace);
    // The lambda holds the shared pointer, so the scheduler lives as long as the background task
    // that runs it.
    api.run_in_background([scheduler](const RequestContext& ctx) { scheduler->run(ctx); });
    log_line("[kb] RSS feed scheduler started");
}

}  // namespace qv::kb::api
