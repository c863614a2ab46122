/*
 * Provides the HTTP handlers for a knowledge base's feed subscriptions, one-shot imports by URL,
 * and provider checks. Each handler binds its JSON body with a Binder, rejects unusable input with
 * bad_request, calls a repository or client, and maps the result to an envelope reply. Known
 * not-found and duplicate errors get their own replies rather than the generic failure. The
 * provider test resolves a configuration from the body or the store. It then runs the embedding,
 * chat and optional image steps in that order, gathering latencies and the first failure into a
 * TestResult that is rendered as JSON.
 */
#include "api/source_routes.hpp"

#include <chrono>

#include "api/binding.hpp"
#include "api/envelope.hpp"
#include "api/paging.hpp"
#include "embedding/client.hpp"
#include "llm/chat.hpp"
#include "llm/errors.hpp"
#include "llm/image.hpp"
#include "llm/models.hpp"
#include "text/utf8.hpp"
#include "text/whitespace.hpp"

namespace qv::kb::api {

namespace {

using nlohmann::ordered_json;
using namespace std::chrono_literals;

// A second subscription to one address in one base: a refusal of its own, not a store failure.
constexpr int kFeedExistsCode = 409;
constexpr const char* kFeedExistsMsg = "该 RSS 地址已在当前知识库中订阅，无需重复添加";

// Binds every field through one Binder and reports that Binder's overall ok, so a single field
// that fails to bind fails the whole body.
struct FeedBody {
    std::string url, title, description;
    std::int64_t interval_minutes = 0;
    bool fetch_now = false;
    document::SplitConfig split;

    bool bind(const nlohmann::json& body) {
        Binder b{body};
        b.str("url", url);
        b.str("title", title);
        b.str("description", description);
        b.integer("interval_minutes", interval_minutes);
        b.boolean("fetch_now", fetch_now);
        b.integer("chunk_size", split.chunk_size);
        b.integer("chunk_overlap", split.chunk_overlap);
        return b.ok;
    }
};

}  // namespace

void register_feeds(Router::Group g, std::shared_ptr<knowledge::FeedRepo> feeds) {
    // The knowledge base id comes from the ":id" segment of the enclosing group. An empty id, a
    // missing or unbindable body, or a blank url is a bad request.
    g.post("", [feeds](Context& c) {
        const std::string& kb = c.param("id");
        auto body = json_body(c);
        FeedBody req;
        if (kb.empty() || !body || !req.bind(*body) || blank(req.url)) return bad_request(c);
        auto feed = feeds->create(kb, req.url, req.title, req.description, req.interval_minutes);
        // A duplicate subscription gets the fixed 409 reply rather than the generic store failure.
        if (!feed && feed.error().is(knowledge::kFeedExists)) return reply(c, kFeedExistsCode, kFeedExistsMsg);
        if (!feed) return failed(c, feed.error());
        // When fetch_now is set, the subscription has already been created before the fetch runs.
        // A failed fetch is still answered through failed.
        if (!req.fetch_now) return ok_data(c, *feed);
        auto fetched = feeds->fetch_now(c.request_context(), feed->id, req.split);
        if (!fetched) return failed(c, fetched.error());
        ok_data(c, *fetched);
    });
    g.get("", [feeds](Context& c) {
        // The page's limit() and offset come from the query through bind_page and page_of.
        const Page p = page_of(bind_page(c));
        auto l = feeds->list(c.param("id"), p.limit(), p.offset);
        if (!l) return failed(c, l.error());
        ok_data(c, *l);
    });
    g.get("/:fid", [feeds](Context& c) {
        auto f = feeds->get(c.param("fid"));
        if (!f) return failed_or_not_found(c, f.error(), knowledge::kFeedNotFound);
        ok_data(c, *f);
    });
    g.del("/:fid", [feeds](Context& c) {
        auto st = feeds->remove(c.param("fid"));
        if (!st) return failed_or_not_found(c, st.error(), knowledge::kFeedNotFound);
        ok(c);
    });
    g.put("/:fid/enabled", [feeds](Context& c) {
        auto body = json_body(c);
        // enabled stays false unless the body binds it. A missing body or a failed bind is a bad
        // request.
        bool enabled = false;
        if (!body) return bad_request(c);
        Binder b{*body};
        b.boolean("enabled", enabled);
        if (!b.ok) return bad_request(c);
        auto f = feeds->set_enabled(c.param("fid"), enabled);
        if (!f) return failed_or_not_found(c, f.error(), knowledge::kFeedNotFound);
        ok_data(c, *f);
    });
    g.post("/:fid/fetch", [feeds](Context& c) {
        // The body is optional and only its chunking is read; what does not bind is left out.
        FeedBody req;
        // The Binder's ok is not checked here, and a missing body leaves the default split
        // settings.
        if (auto body = json_body(c)) {
            Binder b{*body};
            b.integer("chunk_size", req.split.chunk_size);
            b.integer("chunk_overlap", req.split.chunk_overlap);
        }
        auto fetched = feeds->fetch_now(c.request_context(), c.param("fid"), req.split);
        if (!fetched) return failed_or_not_found(c, fetched.error(), knowledge::kFeedNotFound);
        ok_data(c, *fetched);
    });
}

void register_url_import(Router::Group g, std::shared_ptr<knowledge::HttpImportRepo> importer) {
    // Only url, title, content_type and the chunking settings are read. The knowledge base id
    // always comes from the path, never from the body.
    g.post("/import-url", [importer](Context& c) {
        const std::string& kb = c.param("id");
        auto body = json_body(c);
        if (kb.empty() || !body) return bad_request(c);
        knowledge::UrlImportRequest req;
        req.knowledge_base_id = kb;
        Binder b{*body};
        b.str("url", req.url);
        b.str("title", req.title);
        b.str("content_type", req.content_type);
        b.integer("chunk_size", req.split.chunk_size);
        b.integer("chunk_overlap", req.split.chunk_overlap);
        if (!b.ok || blank(req.url)) return bad_request(c);
        auto r = importer->import_url(c.request_context(), req);
        // The result carries an optional error. The article is read only when that error is
        // absent.
        if (r.error) {
            // Content that was already imported is answered with a notice using kDuplicateMsg, not
            // with a failure.
            if (r.error->is(knowledge::kDuplicateContent)) return notice(c, kDuplicateMsg);
            return failed(c, *r.error);
        }
        ok_data(c, *r.article);
    });
}

namespace {

// The configuration a test runs on: the body's own when it names a provider and a model, else
// the stored one it names, else the current one.
Result<knowledge::LlmConfig> resolve_test_config(knowledge::LlmConfigRepo& configs, const nlohmann::json& body) {
    // The body's Binder ok is never checked here. For example, a body of
    // {"provider":"p","model":"m","api_key":"k"} gets embed_dim 1536, and the embed and image
    // provider, key and base URL copied from the chat ones. embed_model and image_model stay empty
    // unless the body gives them.
    knowledge::LlmConfig cfg;
    std::string id;
    Binder b{body};
    b.str("id", id);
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
    if (!cfg.provider.empty() && !cfg.model.empty()) {
        if (cfg.embed_dim <= 0) cfg.embed_dim = 1536;
        // An inline configuration always gets a max_context of 8192.
        cfg.max_context = 8192;
        auto fill = [](std::string& field, const std::string& from) {
            if (field.empty()) field = from;
        };
        fill(cfg.embed_provider, cfg.provider);
        fill(cfg.embed_api_key, cfg.api_key);
        fill(cfg.embed_base_url, cfg.base_url);
        fill(cfg.image_provider, cfg.provider);
        fill(cfg.image_api_key, cfg.api_key);
        fill(cfg.image_base_url, cfg.base_url);
        return cfg;
    }
    // The id is used only when the body lacks a provider or a model.
    if (!id.empty()) return configs.get(id);
    return configs.latest();
}

// One flag and one latency per step. ok becomes true only after both embedding and chat succeed,
// and the image step never clears it.
struct TestResult {
    bool ok = false, embed_ok = false, chat_ok = false, image_ok = false;
    std::int64_t embed_latency_ms = 0, chat_latency_ms = 0, image_latency_ms = 0, embed_dim = 0, code = 0;
    // The length of the vector the model returned (0 before one came), so a caller can save the
    // dimension the model has rather than the one it guessed.
    std::int64_t embed_model_dim = 0;
    std::string chat_sample_out, image_error, error, kind;

    // Prefixes the message with the step that failed, and copies the provider error's code and
    // kind.
    void set_error(std::string_view step, const llm::ApiError& api) {
        error = std::string(step) + ": " + api.text();
        code = api.code;
        kind = api.kind;
    }
    // embed_dim is always the configured dimension. The optional keys appear only once their step
    // has set them, so a test that stops early omits the chat sample and embed_model_dim.
    ordered_json to_json() const {
        ordered_json j;
        j["ok"] = ok;
        j["embed_ok"] = embed_ok;
        j["chat_ok"] = chat_ok;
        j["embed_latency_ms"] = embed_latency_ms;
        j["chat_latency_ms"] = chat_latency_ms;
        j["embed_dim"] = embed_dim;
        if (embed_model_dim > 0) j["embed_model_dim"] = embed_model_dim;
        if (!chat_sample_out.empty()) j["chat_sample_out"] = chat_sample_out;
        j["image_ok"] = image_ok;
        j["image_latency_ms"] = image_latency_ms;
        if (!image_error.empty()) j["image_error"] = image_error;
        if (!error.empty()) j["error"] = error;
        if (code != 0) j["code"] = code;
        if (!kind.empty()) j["kind"] = kind;
        return j;
    }
};

// Uses the provider's own error when the embedding error carries one. Otherwise it classifies the
// error text.
llm::ApiError classified(const embedding::Error& e) {
    return e.provider ? *e.provider : llm::as_api_error(Error(e.text));
}

std::int64_t millis_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// Embedding, then chat, each stopping the test at its first failure; the image step only after
// both, under its own deadline, and never changing `ok`.
TestResult run_test(const knowledge::LlmConfig& cfg, const RequestContext& request) {
    TestResult r;
    r.embed_dim = cfg.embed_dim;
    // This one 15-second context goes to the embedding client and to the chat call. The image step
    // derives its own 60-second context from the request instead.
    const RequestContext steps = request.with_timeout(15s);

    const auto settings = cfg.embedding_settings();
    auto embedder = embedding::new_client(&settings, steps);
    if (!embedder) {
        r.set_error("embed client", classified(embedder.error()));
        return r;
    }
    auto start = std::chrono::steady_clock::now();
    auto vector = (*embedder)->embed("connectivity test");
    r.embed_latency_ms = millis_since(start);
    if (!vector) {
        r.set_error("embed", classified(vector.error()));
        return r;
    }
    r.embed_model_dim = static_cast<std::int64_t>(vector->size());
    // For example, a configured 1536 against a 1024-long vector gives the error "embed dim
    // mismatch: got 1024 want 1536", code 400 and kind invalid_input. embed_model_dim still
    // reports 1024.
    if (static_cast<std::int64_t>(vector->size()) != cfg.embed_dim) {
        r.error = "embed dim mismatch: got " + std::to_string(vector->size()) + " want " + std::to_string(cfg.embed_dim);
        r.code = 400;
        r.kind = "invalid_input";
        return r;
    }
    r.embed_ok = true;

    auto chat = llm::new_chat(&cfg);
    if (!chat) {
        r.set_error("chat client", llm::as_api_error(chat.error()));
        return r;
    }
    start = std::chrono::steady_clock::now();
    // A 16-token cap keeps the chat step short. Its reply matters only as proof that the model
    // answered.
    auto answer = (*chat)->complete(steps, {.messages = {{"user", "回复 ok"}}, .max_tokens = 16});
    r.chat_latency_ms = millis_since(start);
    if (!answer) {
        r.set_error("chat", llm::as_api_error(answer.error()));
        return r;
    }
    r.chat_ok = true;
    // Keeps at most the first 80 code points of the reply, never splitting a UTF-8 sequence.
    r.chat_sample_out = std::string(text::cut_code_points(answer->content, 80));
    r.ok = true;

    // Without an image model the image step is skipped, and image_ok stays false.
    if (cfg.image_model.empty()) return r;
    auto images = llm::new_image(&cfg);
    if (!images) {
        r.image_error = "image client: " + images.error().text();
        return r;
    }
    start = std::chrono::steady_clock::now();
    auto made = (*images)->generate(request.with_timeout(60s), {.prompt = "a simple blue circle on white background, minimal test image",
                                                                .size = "1024x1024",
                                                                .n = 1});
    r.image_latency_ms = millis_since(start);
    // An image failure fills only image_error. error, code and kind keep whatever the earlier
    // steps left.
    if (!made) {
        r.image_error = "image: " + llm::as_api_error(made.error()).text();
    } else {
        r.image_ok = true;
    }
    return r;
}

}  // namespace

void register_provider_checks(Router::Group g, std::shared_ptr<knowledge::LlmConfigRepo> configs) {
    // Only the provider is required. The key and base URL may be empty, and discovery runs under a
    // 20-second context derived from the request.
    g.post("/models", [](Context& c) {
        auto body = json_body(c);
        if (!body) return bad_request(c);
        std::string provider, key, base;
        Binder b{*body};
        b.str("provider", provider);
        b.str("api_key", key);
        b.str("base_url", base);
        if (!b.ok || provider.empty()) return bad_request(c);
        auto found = llm::discover_models(c.request_context().with_timeout(20s), provider, key, base);
        if (!found) return failed_typed(c, &found.error());
        ok(c, found->to_json());
    });
    g.post("/test", [configs](Context& c) {
        // A body that does not bind leaves what it could not give empty.
        const nlohmann::json body = json_body(c).value_or(nlohmann::json::object());
        auto cfg = resolve_test_config(*configs, body);
        if (!cfg) return failed(c, cfg.error());
        ok(c, run_test(*cfg, c.request_context()).to_json());
    });
}

}  // namespace qv::kb::api
