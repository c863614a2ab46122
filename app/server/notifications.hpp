#pragma once

// The user's notification list: at most 100 entries kept under "list" in the store
// "notifications.json", each new one announced with "notification:new".
//
//     NotificationList list(stores, qv::system_clock(), &sink);
//     if (auto r = list.push(NotifKind::Info, "数据同步", "hello", "sync", std::nullopt); !r) ...

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.hpp"
#include "shell/event_sink.hpp"
#include "shell/plugins/kv_store.hpp"
#include "util/clock.hpp"

namespace qv::app {

enum class NotifKind : std::uint8_t { Info = 0, Success = 1, Warning = 2, Error = 3 };

std::string_view to_string(NotifKind kind);
std::optional<NotifKind> notif_kind_from_string(std::string_view name);

struct Notification {
    std::string id;
    NotifKind kind = NotifKind::Info;
    std::string title;
    std::optional<std::string> body;
    std::optional<std::string> event_type;
    std::optional<std::string> data;
    std::int64_t timestamp = 0;  // ms since the Unix epoch
    bool read = false;

    friend bool operator==(const Notification&, const Notification&) = default;
};

inline constexpr std::size_t kNotificationCap = 100;
inline constexpr std::string_view kNotificationsStore = "notifications.json";
inline constexpr std::string_view kNotificationNewEvent = "notification:new";

// The reply and event form: keys in field order, `body` always (null when absent), `event_type` and
// `data` only when present.
nlohmann::ordered_json to_json(const Notification& n);
// The stored form of one record; also takes the array-of-eight-values form and a kind written as a
// one-key object. Nothing when the record breaks the rules.
std::optional<Notification> notification_from_json(const nlohmann::json& j);

// Appends and applies the cap: past 100 the list is sorted by timestamp (stable) and the oldest go.
void list_push(std::vector<Notification>& list, Notification entry);

// Milliseconds since the epoch by the clock's wall time; 0 before 1970.
std::int64_t notification_timestamp(const Clock& clock);

class NotificationList {
  public:
    // `sink` absent: a push stores its entry and fails to announce it.
    NotificationList(shell::KvStores& stores, const Clock& clock, shell::EventSink* sink = nullptr)
        : stores_(stores), clock_(clock), sink_(sink) {}

    void set_event_sink(shell::EventSink* sink);

    // An unreadable stored list counts as empty.
    AppResult<std::vector<Notification>> load();
    AppResult<void> save(const std::vector<Notification>& list);
    // The entry as announced.
    AppResult<Notification> push(NotifKind kind, std::string title, std::optional<std::string> body,
                                 std::optional<std::string> event_type, std::optional<std::string> data);
    // Marks the first entry with this id; the list is written back also when none matched.
    AppResult<void> mark_read(std::string_view id);
    AppResult<void> mark_all_read();
    AppResult<void> clear_read();
    // Writes an empty list without reading the stored one (also the logout and exit write).
    AppResult<void> clear_all();

  private:
    AppResult<std::vector<Notification>> load_unlocked();
    AppResult<void> save_unlocked(const std::vector<Notification>& list);

    shell::KvStores& stores_;
    const Clock& clock_;
    std::mutex sink_mutex_;
    shell::EventSink* sink_;
    std::mutex mutex_;  // from the read to the end of the write of every change
};

// The list of the running application (its stores and the system clock); the shell sets its sink.
NotificationList& app_notifications();

}  // namespace qv::app
