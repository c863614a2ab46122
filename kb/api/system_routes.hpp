#pragma once

#include "api/api.hpp"

namespace qv::kb::api {

// The index rebuild (an event stream of progress records) and the index statistics under "/system",
// behind the master-key gate.
void register_system(Api& api);

}  // namespace qv::kb::api
