/*
 * Reads and writes the application's preferences in the store opened by name from `KvStores`.
 * `get_settings` reads each key separately, keeping the default when the key is missing or has the
 * wrong type. `update_settings` first checks the theme, then switches launch-at-login, and only
 * then saves all changes in one write. It undoes the launch switch when that save fails. The two
 * commands wrap these functions, and `close_to_tray` reuses `get_settings` for the window-close
 * handling.
 */
#include "commands/settings.hpp"

#include <utility>
#include <vector>

#include "commands/registry.hpp"

namespace qv::app {

namespace {

constexpr std::string_view kInvalidTheme = "主题值无效，必须为 light、dark 或 system";
constexpr std::string_view kAutostartFailed = "开机自启设置失败";
constexpr std::string_view kWhat = "设置";

// A store that cannot be opened becomes a `not_read` error that carries the store's own error and
// detail.
AppResult<std::shared_ptr<shell::KvStore>> open_settings(shell::KvStores& stores) {
    auto store = stores.open(kSettingsStore);
    if (!store) return std::unexpected(AppError::not_read(kWhat, store.error().error, store.error().detail));
    return std::move(*store);
}

// The comparison is exact and case-sensitive, so "Dark" is rejected.
bool is_theme(std::string_view theme) {
    return theme == "light" || theme == "dark" || theme == "system";
}

}  // namespace

AppResult<AppSettings> get_settings(shell::KvStores& stores) {
    auto store = open_settings(stores);
    if (!store) return std::unexpected(store.error());
    AppSettings out;
    // A value of the wrong type is ignored; for example, autostart stored as the string "yes"
    // reads as false.
    if (auto v = (*store)->get("theme"); v && v->is_string()) out.theme = v->get<std::string>();
    if (auto v = (*store)->get("autostart"); v && v->is_boolean()) out.autostart = v->get<bool>();
    if (auto v = (*store)->get("close_to_tray"); v && v->is_boolean()) out.close_to_tray = v->get<bool>();
    return out;
}

AppResult<void> update_settings(shell::KvStores& stores, shell::LaunchAtLogin& launch_at_login,
                                const UpdateSettingsInput& input) {
    // The theme is checked before the store is opened, so an invalid theme changes neither the
    // store nor the launch entry.
    if (input.theme && !is_theme(*input.theme)) {
        return std::unexpected(AppError::invalid_param(std::string(kInvalidTheme)));
    }
    auto store = open_settings(stores);
    if (!store) return std::unexpected(store.error());
    // The changes are collected first and written together by `set_and_save`, so a failure before
    // that point saves nothing new.
    std::vector<std::pair<std::string, nlohmann::json>> changes;
    if (input.theme) changes.emplace_back("theme", *input.theme);
    bool was_enabled = false;
    if (input.autostart) {
        // `was_enabled` is read before the switch and used only to undo it; a missing or
        // non-boolean value counts as false.
        if (auto v = (*store)->get("autostart"); v && v->is_boolean()) was_enabled = v->get<bool>();
        // The stored choice follows the desktop's entry: it changes only once the switch worked.
        auto switched = *input.autostart ? launch_at_login.enable() : launch_at_login.disable();
        if (!switched) {
            // What was set before the switch stays, for the automatic save.
            for (auto& [key, value] : changes) (*store)->set(key, std::move(value));
            return std::unexpected(AppError::message(std::string(kAutostartFailed)));
        }
        changes.emplace_back("autostart", *input.autostart);
    }
    if (input.close_to_tray) changes.emplace_back("close_to_tray", *input.close_to_tray);
    // Nothing is shown as chosen that did not reach the file: the store takes the values only with it.
    if (auto saved = (*store)->set_and_save(std::move(changes)); !saved) {
        // The desktop's entry goes back to the stored choice, which the failed save left as it was.
        if (input.autostart && *input.autostart != was_enabled) {
            (void)(was_enabled ? launch_at_login.enable() : launch_at_login.disable());
        }
        return std::unexpected(AppError::not_saved(kWhat, saved.error().error, saved.error().detail));
    }
    return {};
}

bool close_to_tray(shell::KvStores& stores) {
    auto settings = get_settings(stores);
    // An unreadable store gives the default, true.
    return settings ? settings->close_to_tray : AppSettings{}.close_to_tray;
}

nlohmann::ordered_json to_json(const AppSettings& settings) {
    // `ordered_json` keeps the order theme, autostart, close_to_tray on the way to the page.
    nlohmann::ordered_json out;
    out["theme"] = settings.theme;
    out["autostart"] = settings.autostart;
    out["close_to_tray"] = settings.close_to_tray;
    return out;
}

void install_settings_commands(CommandRegistry& registry, shell::KvStores& stores,
                               shell::LaunchAtLogin& launch_at_login) {
    registry.records().add<UpdateSettingsInput>();
    registry.set("get_settings", [&stores](const Args&, AppState&) -> AppResult<json::Text> {
        auto settings = get_settings(stores);
        if (!settings) return std::unexpected(settings.error());
        return to_json(*settings);
    });
    registry.set("update_settings",
                 [&stores, &launch_at_login](const Args& args, AppState&) -> AppResult<json::Text> {
                     auto done =
                         update_settings(stores, launch_at_login, args.get<UpdateSettingsInput>("input"));
                     if (!done) return std::unexpected(done.error());
                     // On success the command answers null; the updated values have to be read
                     // again with `get_settings`.
                     return nullptr;
                 });
}

}  // namespace qv::app
