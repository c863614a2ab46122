/*
 * Adapts the embedding client and the vector search of one knowledge base to the assistant's
 * QueryEmbedder and MaterialSearcher interfaces. It also assembles a Service from the latest text
 * LLM configuration. build_service loads that configuration, builds an embedding client from its
 * embedding settings and a chat client from the configuration itself, then hands both, the
 * searcher and the templates to the Service. The chat client is shared between the Service and the
 * returned BuiltService.
 */
#include "generation/service_build.hpp"

#include "llm/errors.hpp"

namespace qv::kb::generation {

namespace {

class ClientEmbedder final : public QueryEmbedder {
public:
    explicit ClientEmbedder(std::shared_ptr<embedding::Client> client) : client_(std::move(client)) {}
    // The request context is not passed on, because the client's embed takes only the text. A
    // failure becomes the service's error through from_embedding_error.
    Result<std::vector<float>> embed(const RequestContext&, const std::string& text) override {
        auto v = client_->embed(text);
        if (!v) return fail(from_embedding_error(v.error()));
        return std::move(*v);
    }

private:
    std::shared_ptr<embedding::Client> client_;
};

class BaseSearcher final : public MaterialSearcher {
public:
    BaseSearcher(std::shared_ptr<db::Pool> pool, std::shared_ptr<vec::Repo> vectors)
        : pool_(std::move(pool)), vectors_(std::move(vectors)) {}
    Result<std::vector<AssistMaterial>> nearest(const RequestContext&, const std::string& kb_id,
                                                std::span<const float> query, int k) override {
        // The query's own length is the model's: the index is compared with it.
        auto fits = vectors_->searchable(static_cast<int>(query.size()));
        // A failed check is wrapped with "ensure vec dim: ". A false answer yields an empty list
        // of materials, not an error.
        if (!fits) return fail_wrap("ensure vec dim: ", fits.error());
        if (!*fits) return std::vector<AssistMaterial>{};
        auto hits = knowledge::search_in_base(*pool_, kb_id, query, k, 0);
        if (!hits) return fail(hits.error());
        std::vector<AssistMaterial> out;
        out.reserve(hits->size());
        // Hit fields are moved rather than copied, since the hits are discarded after this loop.
        for (auto& h : *hits) {
            out.push_back(AssistMaterial{.chunk_id = std::move(h.chunk_id),
                                         .title = std::move(h.title),
                                         .content = std::move(h.content),
                                         .distance = h.distance,
                                         .source_url = std::move(h.source_url),
                                         .published_at = std::move(h.published_at),
                                         .tags = std::move(h.tags)});
        }
        return out;
    }

private:
    std::shared_ptr<db::Pool> pool_;
    std::shared_ptr<vec::Repo> vectors_;
};

}  // namespace

Error from_embedding_error(const embedding::Error& e) {
    // A provider error goes through llm::provider_error so that its classification survives; any
    // other error keeps only its text.
    if (e.provider) return llm::provider_error(*e.provider);
    return Error(e.text);
}

std::shared_ptr<QueryEmbedder> embedder_over(std::shared_ptr<embedding::Client> client) {
    return std::make_shared<ClientEmbedder>(std::move(client));
}

std::shared_ptr<MaterialSearcher> searcher_over(std::shared_ptr<db::Pool> pool, std::shared_ptr<vec::Repo> vectors) {
    return std::make_shared<BaseSearcher>(std::move(pool), std::move(vectors));
}

Result<BuiltService> build_service(const RequestContext& ctx, knowledge::LlmConfigRepo& configs,
                                   std::shared_ptr<vec::Repo> vectors, std::shared_ptr<db::Pool> pool,
                                   std::shared_ptr<const prompt::Repo> templates) {
    auto cfg = configs.latest_for_text();
    if (!cfg) return fail_wrap("load llm config: ", cfg.error());
    const auto settings = cfg->embedding_settings();
    auto emb = embedding::new_client(&settings, ctx);
    if (!emb) return fail_wrap("embed client: ", from_embedding_error(emb.error()));
    auto chat = llm::new_chat(&*cfg);
    if (!chat) return fail_wrap("chat client: ", chat.error());
    // The chat client becomes shared so that the Service and the returned BuiltService hold the
    // same one. It is copied into the Service below before being moved into out.chat.
    std::shared_ptr<llm::ChatClient> shared_chat = std::move(*chat);
    BuiltService out;
    out.service = std::make_unique<Service>(embedder_over(std::shared_ptr<embedding::Client>(std::move(*emb))),
                                            searcher_over(std::move(pool), std::move(vectors)), shared_chat, std::move(templates),
                                            static_cast<int>(cfg->max_context), Service::kDefaultTopK);
    out.chat = std::move(shared_chat);
    // The configuration is moved out last because the clients and max_context above still read it.
    out.config = std::move(*cfg);
    return out;
}

}  // namespace qv::kb::generation
