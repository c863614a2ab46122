#pragma once

// The interface's commands on the notification list.

#include "server/notifications.hpp"

namespace qv::app {

class CommandRegistry;

// Installs `get_notifications`, `mark_notification_read`, `mark_all_read`,
// `clear_read_notifications` and `clear_all_notifications`; `list` must outlive the registry.
void install_notification_commands(CommandRegistry& registry, NotificationList& list);

}  // namespace qv::app
