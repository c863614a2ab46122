#pragma once

// The application's own files as a start finds them. A kill during a save leaves the save's
// temporary file beside its target; a file that cannot be read is kept aside when its store opens.
// At start both are dealt with before any window asks for a store, and the user is told once of
// each file kept.
//
//     check_stored_files({stores, app_template_store(), notifications, {data_dir, assets_dir}});

#include <filesystem>
#include <vector>

#include "commands/fingerprint_templates.hpp"
#include "server/notifications.hpp"
#include "shell/plugins/kv_store.hpp"

namespace qv::app {

struct StoredFiles {
    shell::KvStores& stores;
    TemplateStore& templates;
    NotificationList& notifications;
    // Folders whose files only this application replaces: what interrupted replaces left is removed.
    std::vector<std::filesystem::path> folders;
};

// Removes the temporary files of interrupted saves, opens every store of the application and, for
// each file that could not be read, adds a warning to the notification list naming the copy kept.
// Gives the copies kept.
std::vector<std::filesystem::path> check_stored_files(const StoredFiles& files);

}  // namespace qv::app
