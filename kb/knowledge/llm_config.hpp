#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "db/pool.hpp"
#include "embedding/client.hpp"
#include "errors/error.hpp"

namespace qv::kb::knowledge {

extern const Error kConfigNotFound;  // "llm config not found"

// One model-provider configuration; the keys are plain here and sealed in the table.
struct LlmConfig {
    std::string id;
    std::string provider;
    std::string api_key;
    std::string base_url;
    std::string model;
    std::string embed_provider;
    std::string embed_api_key;
    std::string embed_base_url;
    std::string embed_model;
    std::int64_t embed_dim = 0;
    std::string image_provider;
    std::string image_api_key;
    std::string image_base_url;
    std::string image_model;
    std::int64_t max_context = 0;
    bool active = false;
    std::string created_at;

    // Keys are never written out; `masked` adds their masked forms instead.
    nlohmann::ordered_json to_json(bool masked = true) const;
    embedding::Settings embedding_settings() const;
};

// Keys of more than 8 code points show their first and last 4 around "****"; others are "****".
std::string mask_key(const std::string& key);

struct LatestConfigRead;

// Every repository of one database shares what `latest` read last; its writes (and only its writes:
// nothing else changes the table while the service runs) make all of them read the table again.
class LlmConfigRepo {
public:
    explicit LlmConfigRepo(std::shared_ptr<db::Pool> pool);
    // Validates, fills the embedding and image roles from the chat role, seals the keys and makes
    // the new configuration the only active one.
    Result<LlmConfig> create(LlmConfig cfg);
    Result<LlmConfig> get(const std::string& id);
    // The active configuration, else the newest.
    Result<LlmConfig> latest();
    // The same with the image role's key left sealed (empty here), for the text routes: each key
    // opened costs a few page-protection changes, which a loaded machine makes slow.
    Result<LlmConfig> latest_for_text();
    Result<std::vector<LlmConfig>> list();
    Status activate(const std::string& id);
    Status remove(const std::string& id);
    Status set_embed_dim(const std::string& id, std::int64_t dim);

private:
    Result<LlmConfig> latest_opened(bool image_key);

    std::shared_ptr<db::Pool> pool_;
    std::shared_ptr<LatestConfigRead> latest_;
};

// The size of the vectors the model of `cfg` gave is the one truth: a configuration that declared
// another has it corrected, so the statistics and the next rebuild follow the model. A failure to
// store it is logged; the work that measured the size goes on.
void keep_model_dim(LlmConfigRepo& configs, const LlmConfig& cfg, std::size_t measured);

}  // namespace qv::kb::knowledge
