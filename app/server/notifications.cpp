/*
 * Keeps the notification list in a key-value store and announces new entries through an event
 * sink. Each change in NotificationList reads the stored list, edits it and writes it back under
 * mutex_, so no copy of the list lives between calls; push then takes sink_mutex_ separately to
 * emit. notification_from_json parses stored records strictly, and to_store_json writes them back.
 * to_json gives the ordered form used for replies and events. push drops a repeated logout notice,
 * and list_push trims the list to its cap.
 */
#include "server/notifications.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "crypto/random.hpp"

namespace qv::app {

namespace {

// The position of each name is the NotifKind value it stands for, both in to_string and in
// notif_kind_from_string.
constexpr std::array<std::string_view, 4> kKindNames{"info", "success", "warning", "error"};

// There are three outcomes. An outer nullopt means the value is neither null nor a string, and the
// caller rejects the record. An empty inner optional means null; anything else is the text.
std::optional<std::optional<std::string>> optional_text(const nlohmann::json& j) {
    if (j.is_null()) return std::optional<std::string>{};
    if (j.is_string()) return std::optional<std::string>{j.get<std::string>()};
    return std::nullopt;
}

// The daemon reports one account logout on its notification stream and again on the publish stream
// that ran into it, a moment apart and with the same text.
constexpr std::int64_t kSameLogoutWithinMs = 10'000;

// Searches newest first for an unread logout with the same body no more than ten seconds before
// now. For example, an entry at 1000 ms matches a push at 9000 ms but not one at 12000 ms. Only
// pushes with event_type "logout" and a body are checked.
const Notification* same_logout(const std::vector<Notification>& list,
                                const std::optional<std::string>& event_type,
                                const std::optional<std::string>& body, std::int64_t now_ms) {
    if (event_type != "logout" || !body) return nullptr;
    const auto it = std::find_if(list.rbegin(), list.rend(), [&](const Notification& n) {
        return !n.read && n.event_type == "logout" && n.body == body &&
               now_ms - n.timestamp <= kSameLogoutWithinMs;
    });
    return it == list.rend() ? nullptr : &*it;
}

// Accepts either a plain name or a one-key object whose value is null, [] or {}, such as
// {"warning": null}. Any other shape, or an unknown name, gives nothing.
std::optional<NotifKind> kind_from_json(const nlohmann::json& j) {
    if (j.is_string()) return notif_kind_from_string(j.get_ref<const std::string&>());
    if (j.is_object() && j.size() == 1) {
        const auto it = j.begin();
        if (it.value().is_null() || (it.value().is_array() && it.value().empty()) ||
            (it.value().is_object() && it.value().empty()))
            return notif_kind_from_string(it.key());
    }
    return std::nullopt;
}

// Negative integers pass. Unsigned values above the int64 maximum are refused rather than wrapped,
// and floating-point numbers are refused.
std::optional<std::int64_t> timestamp_from_json(const nlohmann::json& j) {
    if (j.is_number_integer() && !j.is_number_unsigned()) return j.get<std::int64_t>();
    if (j.is_number_unsigned()) {
        const auto u = j.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    return std::nullopt;
}

nlohmann::json to_store_json(const Notification& n) {
    nlohmann::json j = nlohmann::json::object();  // keys sorted, as the store writes them
    j["id"] = n.id;
    j["kind"] = std::string(to_string(n.kind));
    j["title"] = n.title;
    // body is written even when absent, as null, while event_type and data are left out. The
    // reader treats a missing key and null alike.
    j["body"] = n.body ? nlohmann::json(*n.body) : nlohmann::json(nullptr);
    if (n.event_type) j["event_type"] = *n.event_type;
    if (n.data) j["data"] = *n.data;
    j["timestamp"] = n.timestamp;
    j["read"] = n.read;
    return j;
}

}  // namespace

// The mask keeps the index inside the four-entry array; values 0 to 3 map straight to their names.
std::string_view to_string(NotifKind kind) { return kKindNames[static_cast<std::size_t>(kind) & 3U]; }

std::optional<NotifKind> notif_kind_from_string(std::string_view name) {
    for (std::size_t i = 0; i < kKindNames.size(); ++i) {
        if (kKindNames[i] == name) return static_cast<NotifKind>(i);
    }
    return std::nullopt;
}

nlohmann::ordered_json to_json(const Notification& n) {
    nlohmann::ordered_json j;
    j["id"] = n.id;
    j["kind"] = std::string(to_string(n.kind));
    j["title"] = n.title;
    j["body"] = n.body ? nlohmann::ordered_json(*n.body) : nlohmann::ordered_json(nullptr);
    if (n.event_type) j["event_type"] = *n.event_type;
    if (n.data) j["data"] = *n.data;
    j["timestamp"] = n.timestamp;
    j["read"] = n.read;
    return j;
}

std::optional<Notification> notification_from_json(const nlohmann::json& j) {
    const nlohmann::json null_value;
    // Looks a field up by position in the eight-value array form or by key in the object form. A
    // null pointer means the field is absent.
    auto field = [&](std::string_view key, std::size_t index) -> const nlohmann::json* {
        if (j.is_array()) return index < j.size() ? &j[index] : nullptr;
        const auto it = j.find(key);
        return it == j.end() ? nullptr : &*it;
    };
    if (j.is_array() && j.size() != 8) return std::nullopt;
    if (!j.is_array() && !j.is_object()) return std::nullopt;

    Notification n;
    const auto* id = field("id", 0);
    const auto* kind = field("kind", 1);
    const auto* title = field("title", 2);
    const auto* ts = field("timestamp", 6);
    const auto* read = field("read", 7);
    // Required fields must be present with the right type. The types of kind and timestamp are
    // checked by their own helpers below.
    if (!id || !id->is_string() || !kind || !title || !title->is_string() || !ts || !read || !read->is_boolean())
        return std::nullopt;
    n.id = id->get<std::string>();
    auto k = kind_from_json(*kind);
    if (!k) return std::nullopt;
    n.kind = *k;
    n.title = title->get<std::string>();
    auto t = timestamp_from_json(*ts);
    if (!t) return std::nullopt;
    n.timestamp = *t;
    n.read = read->get<bool>();

    // In the array form, body, event_type and data sit at positions 3, 4 and 5. The index advances
    // with the loop, so this order must match them. A missing field counts as null.
    const std::pair<std::string_view, std::optional<std::string> Notification::*> optionals[] = {
        {"body", &Notification::body}, {"event_type", &Notification::event_type}, {"data", &Notification::data}};
    std::size_t index = 3;
    for (const auto& [key, member] : optionals) {
        const auto* v = field(key, index++);
        auto text = optional_text(v ? *v : null_value);
        if (!text) return std::nullopt;
        n.*member = std::move(*text);
    }
    return n;
}

// Sorting happens only once the list exceeds the cap. Entries are then ordered by ascending
// timestamp, keeping ties in place, and the surplus at the front is erased; for example, 101
// entries lose their oldest one.
void list_push(std::vector<Notification>& list, Notification entry) {
    list.push_back(std::move(entry));
    if (list.size() <= kNotificationCap) return;
    std::stable_sort(list.begin(), list.end(),
                     [](const Notification& a, const Notification& b) { return a.timestamp < b.timestamp; });
    list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - kNotificationCap));
}

std::int64_t notification_timestamp(const Clock& clock) {
    const auto since = clock.wall_now().time_since_epoch();
    // A wall clock set before 1970 gives 0 instead of a negative stamp.
    if (since.count() < 0) return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

void NotificationList::set_event_sink(shell::EventSink* sink) {
    std::lock_guard lock(sink_mutex_);
    sink_ = sink;
}

AppResult<std::vector<Notification>> NotificationList::load_unlocked() {
    auto store = stores_.open(kNotificationsStore);
    if (!store) return std::unexpected(AppError::not_read("通知", store.error().error, store.error().detail));
    std::vector<Notification> list;
    const auto value = (*store)->get("list");
    // A missing list key, or one that is not an array, reads as an empty list.
    if (!value || !value->is_array()) return list;
    for (const auto& record : *value) {
        auto n = notification_from_json(record);
        if (!n) return std::vector<Notification>{};  // one bad record: the whole list is unreadable
        list.push_back(std::move(*n));
    }
    return list;
}

AppResult<void> NotificationList::save_unlocked(const std::vector<Notification>& list) {
    auto store = stores_.open(kNotificationsStore);
    if (!store) return std::unexpected(AppError::not_read("通知", store.error().error, store.error().detail));
    nlohmann::json array = nlohmann::json::array();
    for (const auto& n : list) array.push_back(to_store_json(n));
    // The list in memory is the one on disk: a change that could not be written is not kept.
    if (auto saved = (*store)->set_and_save({{"list", std::move(array)}}); !saved)
        return std::unexpected(AppError::not_saved("通知", saved.error().error, saved.error().detail));
    return {};
}

AppResult<std::vector<Notification>> NotificationList::load() { return load_unlocked(); }

AppResult<void> NotificationList::save(const std::vector<Notification>& list) {
    std::lock_guard lock(mutex_);
    return save_unlocked(list);
}

AppResult<Notification> NotificationList::push(NotifKind kind, std::string title, std::optional<std::string> body,
                                               std::optional<std::string> event_type,
                                               std::optional<std::string> data) {
    // The entry is copied out inside the lock so that the event can be sent after mutex_ is
    // released.
    Notification announced;
    {
        std::lock_guard lock(mutex_);
        auto list = load_unlocked();
        if (!list) return std::unexpected(list.error());
        const std::int64_t now_ms = notification_timestamp(clock_);
        // A repeated logout returns the earlier entry without saving or announcing anything.
        if (const Notification* held = same_logout(*list, event_type, body, now_ms)) return *held;
        Notification entry{.id = crypto::uuid_v4(),
                           .kind = kind,
                           .title = std::move(title),
                           .body = std::move(body),
                           .event_type = std::move(event_type),
                           .data = std::move(data),
                           .timestamp = now_ms,
                           .read = false};
        list_push(*list, std::move(entry));
        announced = list->back();
        // A failed save returns before the announcement, so no event reports an entry that is not
        // on disk.
        if (auto saved = save_unlocked(*list); !saved) return std::unexpected(saved.error());
    }
    std::lock_guard lock(sink_mutex_);
    // At this point the entry is already saved; a missing sink fails only the announcement.
    if (sink_ == nullptr) return std::unexpected(AppError::message("推送通知事件失败：没有可用的窗口"));
    sink_->emit_all(kNotificationNewEvent, to_json(announced));
    return announced;
}

AppResult<void> NotificationList::mark_read(std::string_view id) {
    std::lock_guard lock(mutex_);
    auto list = load_unlocked();
    if (!list) return std::unexpected(list.error());
    const auto it = std::find_if(list->begin(), list->end(), [&](const Notification& n) { return n.id == id; });
    // An unknown id leaves the list unchanged, but it is still written back.
    if (it != list->end()) it->read = true;
    return save_unlocked(*list);
}

AppResult<void> NotificationList::mark_all_read() {
    std::lock_guard lock(mutex_);
    auto list = load_unlocked();
    if (!list) return std::unexpected(list.error());
    for (auto& n : *list) n.read = true;
    return save_unlocked(*list);
}

AppResult<void> NotificationList::clear_read() {
    std::lock_guard lock(mutex_);
    auto list = load_unlocked();
    if (!list) return std::unexpected(list.error());
    std::erase_if(*list, [](const Notification& n) { return n.read; });
    return save_unlocked(*list);
}

AppResult<void> NotificationList::clear_all() {
    std::lock_guard lock(mutex_);
    // An empty list is written even when the stored one could not be read.
    return save_unlocked({});
}

NotificationList& app_notifications() {
    // Created on the first call and shared by every later caller. Its sink stays null until
    // set_event_sink is called.
    static NotificationList list(shell::app_stores(), system_clock());
    return list;
}

}  // namespace qv::app
