#pragma once

// The application's one shared state. Every slot has its own lock, held for one step; the only
// longer holds are a sidecar stop (its child slot for the whole stop) and the knowledge-base stop,
// which takes `kb_data` while it holds `kb_child` — never the other way round.

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/app_error.hpp"
#include "models/publish.hpp"
#include "models/user.hpp"
#include "util/cancel_token.hpp"
#include "util/guarded.hpp"

namespace qv::app {

// A sidecar's child process. The sidecar supervision defines it; the state only keeps the handle,
// which is empty whenever no started process is waiting to be reaped.
class SidecarProcess;

// The daemon's port when its state lines have not named one yet. The knowledge-base service has no
// default.
inline constexpr std::uint16_t kDefaultDaemonPort = 8910;

// What the automation daemon reported on its standard output, and the signed-in user.
struct ServerData {
    std::optional<std::string> token;      // "auth" of the state line; absent: daemon not running
    std::optional<std::string> last_line;  // the last accepted state line, line end removed
    // The signed-in user as the daemon returned it; its open_id is the knowledge base's master key.
    std::optional<UserInfo> user;
    std::optional<std::string> chrome;
    std::optional<std::string> edge;
    std::optional<std::string> version;
    std::optional<std::uint16_t> port;  // absent: the client's default port
    bool logged_in = false;

    friend bool operator==(const ServerData&, const ServerData&) = default;
};

// What the knowledge-base service reported when it became ready.
struct KbServerData {
    std::optional<std::string> token;  // stored as read, not trimmed
    std::optional<std::string> last_line;
    std::optional<std::string> version;
    std::optional<std::uint16_t> port;
    bool master_key_injected = false;
    // The service's output has ended since its last ready line: port and token stay known, but the
    // service is not ready until it says so again.
    bool output_ended = false;

    friend bool operator==(const KbServerData&, const KbServerData&) = default;
};

struct SidecarStatus {
    enum class State : std::uint8_t { Starting, Running, Failed };
    State state = State::Starting;
    std::string reason;  // only for Failed

    static SidecarStatus starting() { return {}; }
    static SidecarStatus running() { return {State::Running, {}}; }
    static SidecarStatus failed(std::string reason) { return {State::Failed, std::move(reason)}; }

    friend bool operator==(const SidecarStatus&, const SidecarStatus&) = default;
};

// One publish task waiting for the running one.
struct QueuedPublishTask {
    std::string task_id;
    std::string content_type;
    std::int64_t content_id = 0;
    PublishRequestBody request;
    std::uint16_t port = 0;  // the daemon's, taken when the task was queued
    std::string token;
};

// Where a sidecar listens and the token its requests carry.
struct ConnectionInfo {
    std::uint16_t port = 0;
    std::string token;

    friend bool operator==(const ConnectionInfo&, const ConnectionInfo&) = default;
};

class AppState {
  public:
    AppState();
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;
    ~AppState();

    Guarded<std::shared_ptr<SidecarProcess>> daemon_child;
    Guarded<ServerData> server_data;
    Guarded<SidecarStatus> daemon_status;
    Guarded<std::map<std::string, CancelToken>> publish_tasks;  // task id -> the running task's token
    Guarded<std::deque<QueuedPublishTask>> publish_queue;       // oldest first
    Guarded<std::optional<CancelToken>> sse_listener_token;
    Guarded<std::optional<nlohmann::json>> pending_save_data;
    Guarded<std::optional<std::string>> pending_save_markdown;
    Guarded<std::shared_ptr<SidecarProcess>> kb_child;
    Guarded<KbServerData> kb_data;
    Guarded<SidecarStatus> kb_status;
    Guarded<std::optional<CancelToken>> sidecar_update_token;
    Guarded<std::optional<CancelToken>> pandoc_install_token;

    // Shared so that a rebuild task can keep it and clear it when it ends. Change every flag only
    // by an exchange, so exactly one caller sees it go from false to true.
    const std::shared_ptr<std::atomic<bool>> kb_rebuilding;
    std::atomic<bool> exiting{false};
    std::atomic<bool> startup_blocked{false};

    // The daemon's port (the client's default when it reported none) and token; fails while it
    // reported no token.
    AppResult<ConnectionInfo> get_connection_info();
    // The knowledge-base service's port and token; the token is tested before the port.
    AppResult<ConnectionInfo> get_kb_connection_info();
};

}  // namespace qv::app
