/*
 * Runs publish tasks against the local daemon, one stream at a time. start either registers a task
 * and spawns a runner thread, or queues it behind a runner that is still active or a task that is
 * still registered. The runner POSTs the request to the daemon's /sse endpoint and passes each
 * streamed block to process_sse_event, which emits "publish:" events or notifications. When a
 * stream ends, cleanup_task unregisters it and hands the runner the front of the queue, which
 * starts after a scaled pause. The registry and the queue live in AppState; order_ serialises
 * start against the hand-over.
 */
#include "server/sse.hpp"

#include <cstdio>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "crypto/random.hpp"
#include "http/client.hpp"
#include "http/status.hpp"
#include "json/text.hpp"
#include "server/client.hpp"
#include "server/kb_sse.hpp"
#include "server/sidecar_clients.hpp"
#include "sse/frames.hpp"
#include "text/utf8.hpp"
#include "text/whitespace.hpp"

namespace qv::app {

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

// Caps how much of a non-success reply body is collected; only its size is ever logged.
constexpr std::size_t kMaxErrorBody = 64 * 1024;
constexpr milliseconds kConnectTimeout{10'000};

struct Block {
    std::string event;
    std::vector<std::string> data;
};

// Unlike the notification listener's framing, a block with data but no name still counts.
Block parse_block(std::string_view text) {
    Block out;
    std::size_t start = 0;
    // Letting start reach size means a text ending in '\n' yields one more, empty line, which is
    // ignored. A later "event:" line replaces an earlier one, and every "data:" line is kept in
    // order.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text::trim(text.substr(start, end - start));
        if (line.starts_with("event:")) {
            out.event = std::string(text::trim(line.substr(6)));
        } else if (line.starts_with("data:")) {
            out.data.emplace_back(text::trim(line.substr(5)));
        }
        start = end + 1;
    }
    return out;
}

std::int64_t epoch_ms(const Clock& clock) {
    const auto since = clock.wall_now().time_since_epoch();
    // A wall clock before the epoch gives 0 rather than a negative time.
    if (since.count() < 0) return 0;
    return duration_cast<milliseconds>(since).count();
}

std::optional<std::int64_t> id_of(const nlohmann::json& data) {
    if (!data.is_object()) return std::nullopt;
    const auto it = data.find("id");
    if (it == data.end()) return std::nullopt;
    // An unsigned id above the int64 maximum gives no id instead of wrapping to a negative.
    // Floats, strings and other types give no id either.
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    return std::nullopt;
}

// For non-JSON data the raw text is the message, with empty text meaning none. For JSON, only a
// string "msg" member counts, so {"msg":1} gives none.
std::optional<std::string> msg_of(const nlohmann::json& data, bool is_json, const std::string& text) {
    if (!is_json) return text.empty() ? std::nullopt : std::optional<std::string>(text);
    if (!data.is_object()) return std::nullopt;
    const auto it = data.find("msg");
    if (it == data.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

void emit_task(shell::EventSink& sink, std::string_view event, const std::string& task_id) {
    sink.emit_all(event, nlohmann::json{{"taskId", task_id}});
}

}  // namespace

bool process_sse_event(const BlockEffects& fx, std::string_view task_id, std::string_view block_text) {
    Block block = parse_block(block_text);
    // A block with neither a name nor data lines, such as a comment-only block, has no effect.
    if (block.event.empty() && block.data.empty()) return false;
    std::string data_text;
    // Data lines are joined with newlines: "data: a" then "data: b" gives "a\nb".
    for (std::size_t i = 0; i < block.data.size(); ++i) {
        if (i) data_text += '\n';
        data_text += block.data[i];
    }
    const std::string name = block.event.empty() ? "unknown" : block.event;
    // Parsing does not throw; a failed parse is replaced by null, so the helpers see a plain
    // non-object.
    auto parsed = nlohmann::json::parse(data_text, nullptr, false);
    const bool is_json = !parsed.is_discarded();
    if (!is_json) parsed = nullptr;
    std::optional<std::string> msg = msg_of(parsed, is_json, data_text);

    // sync, logout/exit and heartbeat end here and never reach "publish:event". Notifications are
    // pushed only when a list was supplied, and a failed push is ignored.
    if (name == "sync") {
        if (fx.notifications) (void)fx.notifications->push(NotifKind::Info, "数据同步", msg, "sync", std::nullopt);
        return false;
    }
    if (name == "logout" || name == "exit") {
        if (fx.notifications) (void)fx.notifications->push(NotifKind::Warning, "账号登出", msg, "logout", data_text);
        return false;
    }
    if (name == "heartbeat") return false;

    // Every other name, including "unknown" and "finish", is emitted with its id, parsed data,
    // time and message.
    const SseEvent event{id_of(parsed), name, parsed, epoch_ms(fx.clock), std::move(msg)};
    fx.sink.emit_all("publish:event", json::Text::from_written(json::write(event)));
    if (name != "finish") return false;

    // The data is whatever reads as FinishData, written and parsed back. It stays null when the
    // block isn't JSON or doesn't read as FinishData. Returning true tells connect_sse the stream
    // ended normally.
    PublishFinished finished{std::string(task_id), nullptr};
    if (is_json) {
        if (auto data = json::read<FinishData>(data_text))
            finished.data = nlohmann::json::parse(json::write(*data));
    }
    fx.sink.emit_all("publish:finished", json::Text::from_written(json::write(finished)));
    return true;
}

// clock_ reads deps_ after it is moved in, which relies on deps_ being declared first.
PublishTasks::PublishTasks(Deps deps) : deps_(std::move(deps)), clock_(deps_.clock ? *deps_.clock : system_clock()) {}

PublishTasks::~PublishTasks() { stop(); }

void PublishTasks::stop() { threads_.cancel_and_join(); }

// Nothing is appended for standard error, so every caller ends its line with "\n".
void PublishTasks::write(const std::string& line) const {
    if (deps_.log) {
        deps_.log(line);
    } else {
        std::fputs(line.c_str(), stderr);
    }
}

void PublishTasks::emit_error(const std::string& task_id, const std::string& message) {
    deps_.sink.emit_all("publish:error",
                        json::Text::from_written(json::write(PublishError{task_id, message})));
}

// Cancel and cleanup remove ids from the registry, so false means the task was cancelled or has
// ended.
bool PublishTasks::registered(const std::string& task_id) {
    return deps_.state.publish_tasks.with([&](const auto& m) { return m.contains(task_id); });
}

AppResult<std::string> PublishTasks::start(std::string_view content_type_arg, std::int64_t content_id,
                                           PublishRequestBody request) {
    const std::string content_type(text::trim(content_type_arg));
    if (content_type.empty()) return std::unexpected(AppError::invalid_param("内容类型不能为空"));
    if (content_id < 1) return std::unexpected(AppError::invalid_param("内容 ID 无效"));
    if (request.postAccounts.empty()) return std::unexpected(AppError::invalid_param("至少选择一个发布账号"));
    // Every check, including the daemon connection, runs before any event, so these failures emit
    // nothing.
    auto conn = deps_.state.get_connection_info();
    if (!conn) return std::unexpected(conn.error());

    const std::string task_id = crypto::uuid_v4();
    // The creation event goes out before the queue decision, so each failure after it must close
    // the task with "publish:error".
    PublishTaskCreated created{task_id, content_id, content_type, request.postAccounts.size(), {}};
    for (const auto& a : request.postAccounts) created.accountNames.push_back(a.platName);
    deps_.sink.emit_all("publish:task-created", json::Text::from_written(json::write(created)));

    QueuedPublishTask task{task_id, content_type, content_id, std::move(request), conn->port, conn->token};
    std::optional<std::size_t> position;
    bool refused = false;
    bool not_started = false;
    {
        std::lock_guard order(order_);
        auto tasks = deps_.state.publish_tasks.lock();
        // A runner still winding down or pausing, or any registered task, forces queuing; checked
        // under order_, this keeps one stream at a time.
        if (runner_active_ || !tasks->empty()) {
            auto queue = deps_.state.publish_queue.lock();
            // The sixth waiting task is refused. The position is 1-based: the first queued task
            // reports 1.
            if (queue->size() >= kMaxQueuedPublishTasks) {
                refused = true;
            } else {
                queue->push_back(std::move(task));
                position = queue->size();
            }
        } else {
            // Registered before the runner exists, so cancel can find it at once.
            CancelToken token;
            (*tasks)[task_id] = token;
            runner_active_ = threads_.spawn([this, task = std::move(task), token](const CancelToken& ending) mutable {
                run_chain(std::move(task), std::move(token), ending);
            });
            // If spawn reports failure, the registration is undone and the task is treated as
            // refused because the application is ending.
            if (!runner_active_) {
                tasks->erase(task_id);
                not_started = true;
            }
        }
    }
    if (refused) {
        const AppError error = AppError::invalid_param("排队已满（最多 5 个），请稍后再试");
        // The tray already shows the task; without an ending it would wait forever.
        emit_error(task_id, error.display());
        return std::unexpected(error);
    }
    if (not_started) {
        emit_error(task_id, "SSE 连接失败: 应用正在退出");
        return std::unexpected(AppError::message("应用正在退出"));
    }
    if (position) {
        deps_.sink.emit_all("publish:queued",
                            json::Text::from_written(json::write(PublishQueued{task_id, *position})));
    }
    return task_id;
}

AppResult<void> PublishTasks::cancel(std::string_view task_id_arg) {
    const std::string task_id(text::trim(task_id_arg));
    if (task_id.empty()) return std::unexpected(AppError::invalid_param("任务 ID 不能为空"));
    std::optional<CancelToken> running;
    bool queued = false;
    {
        // The queue is searched under the registry's lock, so a task moving from one to the other
        // meanwhile is found in one of them.
        auto tasks = deps_.state.publish_tasks.lock();
        // Removing a running task also makes registered() false for its runner.
        if (auto it = tasks->find(task_id); it != tasks->end()) {
            running = it->second;
            tasks->erase(it);
        } else {
            auto queue = deps_.state.publish_queue.lock();
            for (auto it = queue->begin(); it != queue->end(); ++it) {
                if (it->task_id == task_id) {
                    queue->erase(it);
                    queued = true;
                    break;
                }
            }
        }
    }
    if (running) running->cancel();
    // An unknown id still succeeds; "publish:cancelled" is emitted only when something was
    // removed, so a repeated cancel emits it once.
    if (running || queued) emit_task(deps_.sink, "publish:cancelled", task_id);
    return {};
}

std::optional<std::pair<QueuedPublishTask, CancelToken>> PublishTasks::cleanup_task(const std::string& task_id,
                                                                                    bool ending) {
    // Takes order_ before the registry lock, the same order as start, so a start cannot slip in
    // between unregistering and taking the next task.
    std::lock_guard order(order_);
    auto tasks = deps_.state.publish_tasks.lock();
    tasks->erase(task_id);
    // The next task is taken only when this runner isn't ending, the application isn't exiting and
    // no task remains registered. Otherwise the chain ends.
    if (!ending && !deps_.state.exiting.load() && tasks->empty()) {
        auto queue = deps_.state.publish_queue.lock();
        if (!queue->empty()) {
            QueuedPublishTask next = std::move(queue->front());
            queue->pop_front();
            // Registered from the moment it leaves the queue, so cancel, sign-out and exit reach it
            // during the pause.
            CancelToken token;
            (*tasks)[next.task_id] = token;
            return std::pair{std::move(next), token};
        }
    }
    // Cleared under order_, so the next start sees no runner and spawns a fresh one.
    runner_active_ = false;
    return std::nullopt;
}

void PublishTasks::run_chain(QueuedPublishTask task, CancelToken token, const CancelToken& ending) {
    bool first = true;
    for (;;) {
        // The first task connects without the registry check, because on_head checks it. Later
        // tasks run only if they were not cancelled during the pause.
        if (first || registered(task.task_id)) {
            if (!first) emit_task(deps_.sink, "publish:queue-started", task.task_id);
            connect_sse(task, token, ending);
        }
        first = false;
        auto next = cleanup_task(task.task_id, ending.is_cancelled());
        if (!next) return;
        task = std::move(next->first);
        token = std::move(next->second);
        CancelToken wake;
        // Either the task's cancellation or the application's end cuts the pause short.
        auto by_task = token.on_cancel([wake] { wake.cancel(); });
        auto by_end = ending.on_cancel([wake] { wake.cancel(); });
        (void)wake.wait_for(clock_.scaled(kQueueHandOverPause));
        // The application ending in the pause must not start the task it woke for.
        if (ending.is_cancelled()) {
            (void)cleanup_task(task.task_id, true);
            return;
        }
    }
}

void PublishTasks::connect_sse(const QueuedPublishTask& task, const CancelToken& token, const CancelToken& ending) {
    // The port and the token come from the connection info read when the task was started.
    http::Request req{.method = "POST",
                      .url = fmt::format("http://127.0.0.1:{}/sse/{}/{}", task.port, path_segment(task.content_type),
                                         task.content_id)};
    req.add_header("Authorization", task.token);
    req.set_json(json::write(task.request));
    req.proxy = http::ProxyProfile::direct();
    req.connect_timeout = kConnectTimeout;

    // The request itself is not raced against the task's cancellation (a cancel while it is under
    // way counts once the reply is there), only against the application's end.
    CancelToken transfer;
    // The application's end can abort the transfer from the outset; the task's cancel can abort it
    // only once on_head subscribes it.
    auto by_end = ending.on_cancel([transfer] { transfer.cancel(); });
    CancelToken::Subscription by_task;

    const BlockEffects fx{deps_.sink, deps_.notifications, clock_};
    sse::FrameSplitter splitter;
    int status = 0;
    bool streaming = false;
    bool finished = false;
    std::string error_body;
    // Frames are decoded lossily, blank ones are skipped, and the finish block sets finished.
    auto handle = [&](const std::string& frame) {
        const std::string text = text::decode_lossy(frame);
        if (text::trim(text).empty()) return;
        if (process_sse_event(fx, task.task_id, text)) finished = true;
    };

    http::StreamHandlers handlers{
        .on_head =
            [&](const http::Head& head) {
                status = head.status;
                if (status < 200 || status > 299) return true;  // the body is read for the diagnostic
                // A task cancelled before its head arrives stops here, without
                // "publish:connected".
                if (!registered(task.task_id)) return false;
                emit_task(deps_.sink, "publish:connected", task.task_id);
                streaming = true;
                by_task = token.on_cancel([transfer] { transfer.cancel(); });
                // Catches a cancel that landed between the registry check and the subscription.
                return !token.is_cancelled();
            },
        .on_chunk =
            [&](std::string_view bytes) {
                if (!streaming) {
                    if (error_body.size() < kMaxErrorBody) error_body.append(bytes.substr(0, kMaxErrorBody));
                    return true;
                }
                for (const auto& frame : splitter.feed(bytes)) {
                    // Checked between frames, so a cancel stops dispatch partway through a chunk.
                    if (token.is_cancelled()) return false;
                    handle(frame);
                }
                return !token.is_cancelled();
            },
    };
    auto result = http::stream(req, handlers, transfer);
    by_task.reset();
    if (ending.is_cancelled()) return;
    // A cancelled streaming task already got "publish:cancelled", so no error follows, and the
    // application's end is silent.
    if (streaming && token.is_cancelled()) return;

    // Status 0 means no head was ever seen: either a transport failure or a result that carried no
    // reply.
    if (status == 0) {
        const std::string message =
            result ? std::string("no reply") : transport_reason(result.error(), daemon_peer(deps_.state));
        write(fmt::format("[sse] 连接失败: {}\n", message));
        emit_error(task.task_id, fmt::format("SSE 连接失败: {}", message));
        return;
    }
    if (status < 200 || status > 299) {
        // The body is left out of the log: the daemon may echo the request's settings.
        write(fmt::format("[sse] HTTP {}: ({} bytes)\n", status, error_body.size()));
        emit_error(task.task_id, fmt::format("服务返回错误: {}", status_text(status)));
        return;
    }
    if (!streaming) return;  // cancelled while the request was under way
    // A read error after the head ends the task with an error. Otherwise any unterminated frame
    // left in the splitter is still dispatched.
    if (!result) {
        write(fmt::format("[sse] 流读取错误: {}\n", result.error().message));
        emit_error(task.task_id, fmt::format("数据流中断: {}", http::failure_text(result.error())));
    } else if (auto last = splitter.finish()) {
        handle(*last);
    }
    // A stream that closed without a finish block and wasn't cancelled gets this error as well,
    // even after a read error.
    if (!finished && !token.is_cancelled()) emit_error(task.task_id, "SSE 连接意外断开");
}

}  // namespace qv::app
