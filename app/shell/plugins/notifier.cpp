/*
 * Shows desktop notifications through libnotify. It initialises libnotify under the application
 * name on first use and guards every call with one process-wide mutex.
 */
#include "shell/plugins/notifier.hpp"

#include <libnotify/notify.h>

#include <mutex>

namespace qv::shell {

namespace {
std::mutex g_notify_mutex;  // libnotify keeps process-wide state
}

LibnotifyNotifier::LibnotifyNotifier(std::string app_name) : app_name_(std::move(app_name)) {}

LibnotifyNotifier::~LibnotifyNotifier() = default;

std::expected<void, std::string> LibnotifyNotifier::notify(const std::string& title, const std::string& body) {
    std::lock_guard lock(g_notify_mutex);
    // A failed initialisation is not remembered; the next call tries again.
    if (!notify_is_initted() && !notify_init(app_name_.c_str())) {
        return std::unexpected(std::string("notification service unavailable"));
    }
    NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
    GError* error = nullptr;
    const bool shown = notify_notification_show(n, &error);
    // The notification object is released right after the show attempt, whether the show succeeded
    // or not.
    g_object_unref(n);
    if (!shown) {
        std::string text = error != nullptr ? error->message : "notification not shown";
        g_clear_error(&error);
        return std::unexpected(text);
    }
    return {};
}

Notifier& app_notifier() {
    static LibnotifyNotifier notifier("Quorvane");
    return notifier;
}

}  // namespace qv::shell
