#pragma once

#include "api/api.hpp"

namespace qv::kb::api {

// Knowledge bases (no master-key gate), their articles and search, and the model-provider
// configurations (behind the gate).
void register_knowledge(Api& api);

}  // namespace qv::kb::api
