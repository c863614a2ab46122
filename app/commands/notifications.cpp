/*
 * Maps the notification commands onto the list's own methods. Each body captures the list by
 * reference; the four changing commands reply null on success, and every command passes the list's
 * error through unchanged.
 */
#include "commands/notifications.hpp"

#include "commands/registry.hpp"

namespace qv::app {

namespace {

// Shared by the four changing commands to turn a void result into a JSON null reply.
AppResult<json::Text> null_reply(AppResult<void> r) {
    if (!r) return std::unexpected(r.error());
    return nlohmann::json(nullptr);
}

}  // namespace

void install_notification_commands(CommandRegistry& registry, NotificationList& list) {
    registry.set("get_notifications", [&list](const Args&, AppState&) -> AppResult<json::Text> {
        auto loaded = list.load();
        if (!loaded) return std::unexpected(loaded.error());
        // Starts as an empty array, so an empty list replies [] rather than null.
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        for (const auto& n : *loaded) out.push_back(to_json(n));
        return out;
    });
    registry.set("mark_notification_read", [&list](const Args& args, AppState&) {
        return null_reply(list.mark_read(args.get<std::string>("id")));
    });
    registry.set("mark_all_read", [&list](const Args&, AppState&) { return null_reply(list.mark_all_read()); });
    registry.set("clear_read_notifications",
                 [&list](const Args&, AppState&) { return null_reply(list.clear_read()); });
    registry.set("clear_all_notifications",
                 [&list](const Args&, AppState&) { return null_reply(list.clear_all()); });
}

}  // namespace qv::app
