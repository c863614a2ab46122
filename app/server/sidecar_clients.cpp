#include "server/sidecar_clients.hpp"

namespace qv::app {

AppResult<DaemonClient> daemon_client_from_state(AppState& state) {
    auto data = state.server_data.with([](const ServerData& d) { return std::pair(d.port, d.token); });
    if (!data.second) return std::unexpected(AppError::server_not_running());
    return DaemonClient::for_daemon(data.first, *data.second);
}

AppResult<DaemonClient> kb_client_from_state(AppState& state) {
    auto info = state.get_kb_connection_info();
    if (!info) return std::unexpected(info.error());
    return DaemonClient(info->port, info->token);
}

}  // namespace qv::app
