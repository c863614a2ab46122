#include "server/sidecar_clients.hpp"

namespace qv::app {

namespace {

// A sidecar whose connection data is still known but that failed has ended: its process is gone.
SidecarPeer peer_of(SidecarPeer peer, Guarded<SidecarStatus>& status) {
    return status.copy().state == SidecarStatus::State::Failed ? peer.stopped_now() : peer;
}

}  // namespace

SidecarPeer daemon_peer(AppState& state) { return peer_of(kDaemonPeer, state.daemon_status); }

SidecarPeer kb_peer(AppState& state) { return peer_of(kKbPeer, state.kb_status); }

AppResult<DaemonClient> daemon_client_from_state(AppState& state) {
    auto data = state.server_data.with([](const ServerData& d) { return std::pair(d.port, d.token); });
    if (!data.second) return std::unexpected(AppError::server_not_running());
    return DaemonClient::for_daemon(data.first, *data.second, daemon_peer(state));
}

AppResult<DaemonClient> kb_client_from_state(AppState& state) {
    auto info = state.get_kb_connection_info();
    if (!info) return std::unexpected(info.error());
    return DaemonClient(info->port, info->token, kb_peer(state));
}

}  // namespace qv::app
