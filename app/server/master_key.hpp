#pragma once

// Hands the knowledge-base service the signed-in user's master key, once per service process.
//
//     inject_master_key_if_logged_in(state);
//     bool held = state.kb_data.with([](auto& d) { return d.master_key_injected; });

#include <string_view>

#include "core/app_state.hpp"
#include "server/process.hpp"

namespace qv::app {

// Whether the service's reply envelope says it holds the key: code 200 or 0, or 425 with the
// service's "master key already set" notice. A bare 2xx status is not enough.
bool master_key_accepted(std::string_view reply_body);

// Never fails towards the caller; the outcome is `master_key_injected`. The key is never logged.
void inject_master_key_if_logged_in(AppState& state, const LogLine& log = {});

}  // namespace qv::app
