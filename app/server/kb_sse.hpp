#pragma once

// The knowledge-base service's event streams turned into interface events: streamed generations
// ("kb:generate:delta", "kb:generate:error", "kb:generate:done", tagged with a task id) and the
// index rebuild ("kb:rebuild:progress", "kb:rebuild:error").
//
//     std::string id = spawn_stream(tasks, sink, conn, "/api/v1/generate/title/stream", payload_text);
//     if (!claim_rebuild(state)) ...;   // then stream_rebuild_indexes on a task that releases it

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_state.hpp"
#include "json/codec.hpp"
#include "server/process.hpp"
#include "shell/event_sink.hpp"
#include "util/cancel_token.hpp"
#include "util/task_threads.hpp"

namespace qv::app {

inline constexpr std::string_view kGenerateDelta = "kb:generate:delta";
inline constexpr std::string_view kGenerateDone = "kb:generate:done";
inline constexpr std::string_view kGenerateError = "kb:generate:error";
inline constexpr std::string_view kRebuildProgress = "kb:rebuild:progress";
inline constexpr std::string_view kRebuildError = "kb:rebuild:error";

// Codes of the task's own failures; the service gives provider network and timeout failures the
// same numbers, so the interface words them alike.
inline constexpr std::int32_t kStreamConnectFailed = 5991;
inline constexpr std::int32_t kStreamReadFailed = 5992;

struct DeltaPayload {
    std::string taskId;
    std::string text;
};
struct DonePayload {
    std::string taskId;
};
struct ErrorPayload {
    std::string taskId;
    std::int32_t code = 0;
    std::string message;
};
struct RebuildProgressPayload {
    std::string type;
    std::int32_t current = 0;
    std::int32_t total = 0;
    std::string message;
};

// Emits a record as an event payload, keys in declaration order.
template <class T>
void emit_record(shell::EventSink& sink, std::string_view event, const T& record);
void emit_json_text(shell::EventSink& sink, std::string_view event, const std::string& json_text);

// One frame of a generation stream (its text without the blank line). Emits at most one event and
// answers true when the stream is over (a "done" frame).
bool handle_frame(shell::EventSink& sink, std::string_view task_id, std::string_view frame);
void emit_error(shell::EventSink& sink, std::string_view task_id, std::int32_t code, std::string_view message);

// Code and message of an error frame's data, "code=%d msg=%s".
struct FrameError {
    std::int32_t code = 500;
    std::string message;
};
FrameError parse_error_data(std::string_view data);

// One strict progress record per data line; unreadable lines are skipped.
void handle_rebuild_frame(shell::EventSink& sink, std::string_view frame);
std::optional<RebuildProgressPayload> read_progress_line(std::string_view json_text);

// The status as the error texts show it: "401 Unauthorized", "599 <unknown status code>".
std::string status_text(int status);

// Runs one generation stream to its end on the calling thread.
void stream_generate(shell::EventSink& sink, const ConnectionInfo& conn, std::string_view path,
                     std::string_view body_json, std::string_view task_id, const CancelToken& cancel = {});

// Starts `stream_generate` on a task of its own and returns the new task id; the task may emit
// before the id is returned. A task that cannot start reports a connection failure under its id.
std::string spawn_stream(TaskThreads& tasks, shell::EventSink& sink, const ConnectionInfo& conn, std::string path,
                         std::string body_json);

// Takes the rebuild flag (false while another rebuild of this application runs).
bool claim_rebuild(AppState& state);

// Runs one rebuild stream to its end and releases `flag` last, whichever way it ends.
void stream_rebuild_indexes(shell::EventSink& sink, const ConnectionInfo& conn,
                            std::shared_ptr<std::atomic<bool>> flag, const CancelToken& cancel = {},
                            const LogLine& log = {});

// The outcome of a whole rebuild reply read at once: the last terminal record of a stream, or
// nothing when the text holds no progress record.
struct RebuildOutcome {
    std::optional<RebuildProgressPayload> last_complete;
    std::optional<RebuildProgressPayload> last_error;  // set only when it came after any "complete"
};
RebuildOutcome read_rebuild_reply(std::string_view body);

}  // namespace qv::app

template <>
struct qv::json::Record<qv::app::DeltaPayload> {
    using T = qv::app::DeltaPayload;
    static constexpr std::string_view name = "DeltaPayload";
    static inline const auto fields = std::tuple{required("taskId", &T::taskId), required("text", &T::text)};
};
template <>
struct qv::json::Record<qv::app::DonePayload> {
    using T = qv::app::DonePayload;
    static constexpr std::string_view name = "DonePayload";
    static inline const auto fields = std::tuple{required("taskId", &T::taskId)};
};
template <>
struct qv::json::Record<qv::app::ErrorPayload> {
    using T = qv::app::ErrorPayload;
    static constexpr std::string_view name = "ErrorPayload";
    static inline const auto fields = std::tuple{required("taskId", &T::taskId), required("code", &T::code),
                                                 required("message", &T::message)};
};
template <>
struct qv::json::Record<qv::app::RebuildProgressPayload> {
    using T = qv::app::RebuildProgressPayload;
    static constexpr std::string_view name = "RebuildProgressPayload";
    static inline const auto fields = std::tuple{required("type", &T::type), required("current", &T::current),
                                                 required("total", &T::total), required("message", &T::message)};
};

namespace qv::app {
template <class T>
void emit_record(shell::EventSink& sink, std::string_view event, const T& record) {
    emit_json_text(sink, event, json::write(record));
}
}  // namespace qv::app
