#pragma once

// Publish tasks: one streams from the daemon at a time, up to five wait behind it. Each task's
// stream is cut into blocks that become "publish:" events or notifications; when it ends, the
// front of the queue starts 2 s later on the same background thread.
//
//     PublishTasks tasks({.state = state, .sink = sink, .notifications = &list});
//     auto id = tasks.start("article", 1, request);   // the task id, or the command's error
//     tasks.cancel(*id);
//     // the destructor cancels every stream and joins the thread

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/app_state.hpp"
#include "models/publish.hpp"
#include "server/notifications.hpp"
#include "shell/event_sink.hpp"
#include "util/cancel_token.hpp"
#include "util/clock.hpp"
#include "util/task_threads.hpp"

namespace qv::app {

inline constexpr std::size_t kMaxQueuedPublishTasks = 5;
inline constexpr std::chrono::seconds kQueueHandOverPause{2};

// One block of a task stream (its text without the blank line): the event, notification or
// nothing it gives. True for the "finish" block.
struct BlockEffects {
    shell::EventSink& sink;
    NotificationList* notifications = nullptr;
    const Clock& clock;
};
bool process_sse_event(const BlockEffects& fx, std::string_view task_id, std::string_view block);

class PublishTasks {
  public:
    struct Deps {
        AppState& state;
        shell::EventSink& sink;
        NotificationList* notifications = nullptr;
        const Clock* clock = nullptr;                   // nullptr: the system clock; scales the pause
        std::function<void(const std::string&)> log;  // diagnostics; empty: standard error
    };

    explicit PublishTasks(Deps deps);
    ~PublishTasks();
    PublishTasks(const PublishTasks&) = delete;
    PublishTasks& operator=(const PublishTasks&) = delete;

    AppResult<std::string> start(std::string_view content_type, std::int64_t content_id, PublishRequestBody request);
    AppResult<void> cancel(std::string_view task_id);

    // Cancels every stream and waits for the runner; nothing starts afterwards.
    void stop();

  private:
    void run_chain(QueuedPublishTask task, CancelToken token, const CancelToken& ending);
    void connect_sse(const QueuedPublishTask& task, const CancelToken& token, const CancelToken& ending);
    std::optional<std::pair<QueuedPublishTask, CancelToken>> cleanup_task(const std::string& task_id, bool ending);
    bool registered(const std::string& task_id);
    void emit_error(const std::string& task_id, const std::string& message);
    void write(const std::string& line) const;

    Deps deps_;
    const Clock& clock_;
    // Taken before the registry's lock by the start and by the hand-over, so a start never opens a
    // second stream while a runner is still winding down or pausing before the next task.
    std::mutex order_;
    bool runner_active_ = false;
    TaskThreads threads_;
};

}  // namespace qv::app
