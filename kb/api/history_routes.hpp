#pragma once

#include "api/api.hpp"

namespace qv::kb::api {

// The generation history under "/generations" (no master-key gate): the list and the statistics.
void register_history(Api& api);

}  // namespace qv::kb::api
