#pragma once

#include "api/api.hpp"

namespace qv::kb::api {

// The prompt templates under "/prompts" (no master-key gate).
void register_prompts(Api& api);

}  // namespace qv::kb::api
