#pragma once

#include "api/api.hpp"

namespace qv::kb::api {

// The model tasks under "/generate" (behind the master-key gate): titles and summaries, the writing
// assistant, whole or streamed, image prompts and images.
void register_generate(Api& api);

}  // namespace qv::kb::api
