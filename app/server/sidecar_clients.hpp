#pragma once

#include "core/app_error.hpp"
#include "core/app_state.hpp"
#include "server/client.hpp"

namespace qv::app {

// A client for the automation daemon with the connection data it reported, or `ServerNotRunning`
// while it reported no token. The client belongs to the calling command; it is never kept.
AppResult<DaemonClient> daemon_client_from_state(AppState& state);

// A client for the knowledge-base service, or the connection getter's text while it is not ready.
AppResult<DaemonClient> kb_client_from_state(AppState& state);

// Each sidecar as the user knows it, stopped once its status says it failed.
SidecarPeer daemon_peer(AppState& state);
SidecarPeer kb_peer(AppState& state);

}  // namespace qv::app
