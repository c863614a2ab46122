#pragma once

// The one long-lived connection to the daemon's notification stream "/sse/listen". Every event
// block becomes a list entry (and a desktop notification), the save hand-over, the logged-out
// state or only "sse:event", by its name. Reconnects with a back-off of 1, 2, 4 ... 30 s, treats
// 3 s without data as a lost connection and stops for good on 401.
//
//     SseListener listener({.state = state, .sink = sink, .notifications = list, .notifier = &tray});
//     listener.ensure_started();   // from the daemon reader and after sign-in
//     listener.stop();             // sign-out and exit

#include <chrono>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/app_state.hpp"
#include "json/codec.hpp"
#include "server/notifications.hpp"
#include "shell/event_sink.hpp"
#include "shell/plugins/notifier.hpp"
#include "util/cancel_token.hpp"
#include "util/clock.hpp"

namespace qv::app {

using shell::Notifier;

struct SseNotification {
    NotifKind kind = NotifKind::Info;
    std::string title;
    std::optional<std::string> body;
    std::optional<std::string> data;

    friend bool operator==(const SseNotification&, const SseNotification&) = default;
};

// The list entry an event raises, if any.
std::optional<SseNotification> to_notification(std::string_view event, std::string_view data);

// The "sse:event" payload: the event's name and its data parsed as JSON, or the data text as a
// JSON string.
struct DaemonEventPayload {
    std::string event_type;
    nlohmann::json data;
};
DaemonEventPayload daemon_event_payload(std::string_view event, std::string_view data);

inline constexpr std::chrono::seconds kSseSilenceLimit{3};
inline constexpr std::chrono::seconds kSseMaxBackoff{30};

class SseListener {
  public:
    struct Deps {
        AppState& state;
        shell::EventSink& sink;
        NotificationList& notifications;
        Notifier* notifier = nullptr;
        // Brings up the article-save window once `pending_save_data` holds the article.
        std::function<void()> open_save_article_window;
        // Waits (back-off, silence limit) are scaled by it.
        const Clock* clock = nullptr;  // nullptr: the system clock
        // Diagnostics; nullptr: standard error.
        std::function<void(const std::string&)> log;
    };

    explicit SseListener(Deps deps);
    // Cancels the running listener and waits for its thread.
    ~SseListener();
    SseListener(const SseListener&) = delete;
    SseListener& operator=(const SseListener&) = delete;

    // Starts a listener unless one runs or the daemon's token or port is absent; returns at once.
    void ensure_started();
    // Takes the token out of the slot and cancels it; the listener ends at its next wait.
    void stop();

    // The effects of one event; exposed for tests.
    void dispatch_event(const std::string& event, const std::string& data);

  private:
    void run(std::string token, std::uint16_t port, CancelToken cancel);
    void write(const std::string& line) const;

    Deps deps_;
    const Clock& clock_;
    std::mutex threads_mutex_;
    std::vector<std::thread> threads_;
};

}  // namespace qv::app

template <>
struct qv::json::Record<qv::app::DaemonEventPayload> {
    using T = qv::app::DaemonEventPayload;
    static constexpr std::string_view name = "DaemonEventPayload";
    static inline const auto fields =
        std::tuple{required("event_type", &T::event_type), required("data", &T::data)};
};
