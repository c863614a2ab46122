#pragma once

// The application's tray menu, as a desktop panel reaches it over the session bus.

#include <sys/types.h>

#include <string>

namespace qv::e2e {

// Clicks the tray menu item labelled `label` of process `pid`: the status-notifier item's menu is
// found on the session bus and sent the "clicked" event a panel sends. Empty on success, else why not.
std::string click_tray_item(pid_t pid, const std::string& label);

}  // namespace qv::e2e
