/*
 * Sets up AppState's shared rebuild flag and turns the stored sidecar data into connection
 * details, or into the error text the interface shows.
 */
#include "core/app_state.hpp"

namespace qv::app {

// The rebuild flag is shared, so holders of the pointer see the same value; it starts false.
AppState::AppState() : kb_rebuilding(std::make_shared<std::atomic<bool>>(false)) {}

AppState::~AppState() = default;

AppResult<ConnectionInfo> AppState::get_connection_info() {
    return server_data.with([](const ServerData& d) -> AppResult<ConnectionInfo> {
        if (!d.token) return std::unexpected(AppError::message("服务未启动，请稍候重试"));
        // Only the token is required; a missing port falls back to kDefaultDaemonPort.
        return ConnectionInfo{d.port.value_or(kDefaultDaemonPort), *d.token};
    });
}

AppResult<ConnectionInfo> AppState::get_kb_connection_info() {
    // A service that failed before it was ever ready is not coming: its failure is the answer.
    const SidecarStatus status = kb_status.copy();
    return kb_data.with([&status](const KbServerData& d) -> AppResult<ConnectionInfo> {
        // The recorded reason is returned only when there is no token, the state is Failed and the
        // reason is non-empty. Unlike the main service, a missing port has no default here.
        if (!d.token && status.state == SidecarStatus::State::Failed && !status.reason.empty()) {
            return std::unexpected(AppError::message(status.reason));
        }
        if (!d.token) return std::unexpected(AppError::message("知识库服务未就绪，请稍候重试"));
        if (!d.port) return std::unexpected(AppError::message("知识库端口未就绪"));
        return ConnectionInfo{*d.port, *d.token};
    });
}

}  // namespace qv::app
