#pragma once

#include <memory>

#include "db/pool.hpp"
#include "embedding/client.hpp"
#include "generation/assistant.hpp"
#include "knowledge/llm_config.hpp"
#include "prompt/store.hpp"
#include "vec/repo.hpp"

namespace qv::kb::generation {

// A failure of an embedding client as the service's error; a provider's keeps its classification.
Error from_embedding_error(const embedding::Error& e);

// The assistant's sources over the service's own parts: the configured embedding client for the
// query, and the nearest chunks of one knowledge base with their articles' details (none while the
// index holds no vectors; the dimension error while it holds vectors of another length than the query).
std::shared_ptr<QueryEmbedder> embedder_over(std::shared_ptr<embedding::Client> client);
std::shared_ptr<MaterialSearcher> searcher_over(std::shared_ptr<db::Pool> pool, std::shared_ptr<vec::Repo> vectors);

struct BuiltService {
    std::unique_ptr<Service> service;
    std::shared_ptr<llm::ChatClient> chat;
    knowledge::LlmConfig config;
};

// The assistant for one request from the configuration current now: "load llm config: ", "embed
// client: ", "chat client: " on failure. The index is not compared here: only a search reads it,
// with the length of the query's vector.
Result<BuiltService> build_service(const RequestContext& ctx, knowledge::LlmConfigRepo& configs,
                                   std::shared_ptr<vec::Repo> vectors, std::shared_ptr<db::Pool> pool,
                                   std::shared_ptr<const prompt::Repo> templates);

}  // namespace qv::kb::generation
