/*
 * Keeps one notification stream from the daemon open and acts on each event. ensure_started puts a
 * CancelToken in AppState's sse_listener_token slot and starts a thread that runs run. run
 * reconnects with a doubling back-off until it is cancelled or refused with 401. stop takes the
 * token out of the slot and cancels it. Each parsed block goes to dispatch_event, which raises a
 * notification, handles save and exit, and forwards every event as "sse:event". Threads stay in
 * threads_ until the destructor joins them.
 */
#include "server/sse_listener.hpp"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "http/client.hpp"
#include "http/status.hpp"
#include "server/sidecar_events.hpp"
#include "server/state_lines.hpp"
#include "sse/frames.hpp"
#include "text/utf8.hpp"
#include "text/whitespace.hpp"

namespace qv::app {

namespace {

std::optional<std::string> non_empty(std::string_view s) {
    if (s.empty()) return std::nullopt;
    return std::string(s);
}

}  // namespace

std::optional<SseNotification> to_notification(std::string_view event, std::string_view data) {
    // Empty sync data gives an entry with no body.
    if (event == "sync") return SseNotification{NotifKind::Info, "数据同步", non_empty(data), std::nullopt};
    if (event == "logout" || event == "exit") {
        std::string body = "账号已登出";
        // A JSON object with a string "name" personalises the body. Anything else keeps the
        // generic text, and the raw data is stored either way.
        const auto parsed = nlohmann::json::parse(data, nullptr, false);
        if (parsed.is_object()) {
            const auto it = parsed.find("name");
            if (it != parsed.end() && it->is_string()) body = it->get<std::string>() + " 已登出";
        }
        return SseNotification{NotifKind::Warning, "平台账号登出", std::move(body), std::string(data)};
    }
    // save and heartbeat raise no entry; any other name gets a generic entry titled with it.
    if (event == "save" || event == "heartbeat") return std::nullopt;
    return SseNotification{NotifKind::Info, "事件通知: " + std::string(event), non_empty(data), std::nullopt};
}

DaemonEventPayload daemon_event_payload(std::string_view event, std::string_view data) {
    auto value = nlohmann::json::parse(data, nullptr, false);
    // Non-JSON data is kept as a JSON string: the text hello becomes "hello".
    if (value.is_discarded()) value = std::string(data);
    return {std::string(event), std::move(value)};
}

SseListener::SseListener(Deps deps) : deps_(std::move(deps)), clock_(deps_.clock ? *deps_.clock : system_clock()) {}

SseListener::~SseListener() {
    stop();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(threads_mutex_);
        // The vector is swapped out under the mutex, so the joins run without holding it.
        threads.swap(threads_);
    }
    for (auto& t : threads) {
        if (t.joinable()) t.join();
    }
}

void SseListener::write(const std::string& line) const {
    if (deps_.log) {
        deps_.log(line);
    } else {
        std::fprintf(stderr, "%s\n", line.c_str());
    }
}

void SseListener::ensure_started() {
    auto slot = deps_.state.sse_listener_token.lock();
    // A token in the slot means a listener runs. The slot stays locked through the spawn, so two
    // callers cannot both start one.
    if (slot->has_value()) return;
    const auto [token, port] = deps_.state.server_data.with([](const ServerData& d) { return std::pair(d.token, d.port); });
    // Without both a token and a port there is nothing to connect to; a later call tries again.
    if (!token || !port) return;
    CancelToken cancel;
    *slot = cancel;
    std::lock_guard lock(threads_mutex_);
    // Kept so the destructor can wait for them; a session starts only a handful.
    threads_.emplace_back([this, t = *token, p = *port, cancel] { run(t, p, cancel); });
}

void SseListener::stop() {
    std::optional<CancelToken> token;
    {
        auto slot = deps_.state.sse_listener_token.lock();
        // Emptying the slot lets a later ensure_started start a new listener while the old one
        // winds down.
        token.swap(*slot);
    }
    if (token) token->cancel();
}

void SseListener::dispatch_event(const std::string& event, const std::string& data) {
    if (auto n = to_notification(event, data)) {
        // A failed push or desktop notification is only logged; the event still gets its other
        // effects.
        auto pushed = deps_.notifications.push(n->kind, n->title, n->body, event, n->data);
        if (!pushed) write(fmt::format("push_notification 失败 (event={}): {}", event, pushed.error().display()));
        if (deps_.notifier) {
            if (auto shown = deps_.notifier->notify(n->title, n->body.value_or("")); !shown) {
                write("桌面通知失败: " + shown.error());
            }
        }
    }
    auto payload = daemon_event_payload(event, data);
    // The data is stored before the window is requested, because the window reads it from
    // pending_save_data.
    if (event == "save") {
        write("[sse-listener] 收到 save 事件: " + payload.data.dump());
        deps_.state.pending_save_data.with([&](auto& slot) { slot = payload.data; });
        if (deps_.open_save_article_window) deps_.open_save_article_window();
    } else if (event == "exit") {
        // exit marks the daemon disconnected as well as raising the logout entry above.
        SinkDaemonEvents events(deps_.sink, {});
        emit_daemon_disconnected(deps_.state, events);
    }
    // Every event is forwarded, including save, heartbeat and events that raised no entry.
    deps_.sink.emit_all("sse:event", json::Text::from_written(json::write(payload)));
}

void SseListener::run(std::string token, std::uint16_t port, CancelToken cancel) {
    const std::string url = fmt::format("http://127.0.0.1:{}/sse/listen", port);
    const std::string auth(text::trim(token));
    std::chrono::seconds backoff{1};

    while (!cancel.is_cancelled()) {
        write("[sse-listener] 连接 " + url);
        http::Request req{.method = "GET", .url = url};
        req.add_header("Authorization", auth);
        req.proxy = http::ProxyProfile::direct();
        // Kept at least 1 ms, so a very small clock scale never produces a zero timeout.
        req.idle_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.scaled(kSseSilenceLimit));
        if (req.idle_timeout.count() <= 0) req.idle_timeout = std::chrono::milliseconds(1);

        sse::FrameSplitter splitter;
        auto dispatch_frame = [&](const std::string& frame) {
            if (auto block = sse::parse_event_block(text::decode_lossy(frame)))
                dispatch_event(block->event, block->data);
        };
        bool streaming = false;
        http::StreamHandlers handlers{
            .on_head =
                [&](const http::Head& head) {
                    // A non-success head stops reading; the status is judged from the result
                    // below.
                    if (head.status < 200 || head.status > 299) return false;
                    write("[sse-listener] 已连接");
                    // A successful head resets the back-off, so the next failure waits 1 s again.
                    backoff = std::chrono::seconds(1);
                    streaming = true;
                    return true;
                },
            .on_chunk =
                [&](std::string_view bytes) {
                    for (const auto& frame : splitter.feed(bytes)) {
                        dispatch_frame(frame);
                        if (cancel.is_cancelled()) return false;
                    }
                    return !cancel.is_cancelled();
                },
        };
        auto result = http::stream(req, handlers, cancel);
        if (cancel.is_cancelled()) break;

        // A stream that had started reconnects at once, without back-off, whatever ended it.
        if (streaming) {
            if (result) {
                if (auto last = splitter.finish()) dispatch_frame(*last);
            } else if (result.error().kind == http::ErrorKind::timeout) {
                write("[sse-listener] 超过 3 秒未收到事件，断开重连");
            } else {
                write("[sse-listener] 流读取错误: " + result.error().message);
            }
            if (cancel.is_cancelled()) break;
            write("[sse-listener] 连接断开，准备重连");
            continue;
        }
        if (!result) {
            write(fmt::format("[sse-listener] 连接失败: {}，{}秒后重试", result.error().message, backoff.count()));
        } else if (result->status == 401) {
            write("[sse-listener] 认证失效 (401)，停止监听");
            deps_.sink.emit_all("daemon:error", nlohmann::json{{"message", "认证已失效，请重新登录"}});
            break;
        } else {
            write(fmt::format("[sse-listener] HTTP {}，{}后重试", http::status_line(result->status), backoff.count()));
        }
        if (cancel.wait_for(clock_.scaled(backoff))) break;
        // Waits 1, 2, 4, 8 and 16 s, then 30 s from then on.
        backoff = std::min(backoff * 2, std::chrono::seconds(kSseMaxBackoff));
    }

    write("[sse-listener] 已退出");
    // Clears the slot only if it still holds this thread's token, so a listener started after stop
    // keeps its own.
    auto slot = deps_.state.sse_listener_token.lock();
    if (slot->has_value() && (*slot)->same_as(cancel)) slot->reset();
}

}  // namespace qv::app
