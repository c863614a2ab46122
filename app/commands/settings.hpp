#pragma once

// The desktop application's own preferences, kept in the store "settings.json": the interface's
// colour theme, launch at login and what closing the main window does.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/app_error.hpp"
#include "json/codec.hpp"
#include "shell/plugins/autostart.hpp"
#include "shell/plugins/kv_store.hpp"

namespace qv::app {

class CommandRegistry;

inline constexpr std::string_view kSettingsStore = "settings.json";

struct AppSettings {
    std::string theme = "system";
    bool autostart = false;
    bool close_to_tray = true;

    friend bool operator==(const AppSettings&, const AppSettings&) = default;
};

// A missing key or null leaves that setting as it is.
struct UpdateSettingsInput {
    std::optional<std::string> theme;
    std::optional<bool> autostart;
    std::optional<bool> close_to_tray;
};

// Each value as stored when it has the right JSON type, else its default. Reads never validate, so a
// theme written by hand comes back as written.
AppResult<AppSettings> get_settings(shell::KvStores& stores);

// Only "light", "dark" and "system" are themes. A failed launch-at-login switch keeps the stored
// choice as it was and applies nothing after it. The values are taken only with the write of the
// whole store: when it fails ("磁盘空间不足，设置未保存" and the like) the store and the desktop's
// launch entry keep what was stored.
AppResult<void> update_settings(shell::KvStores& stores, shell::LaunchAtLogin& launch_at_login,
                                const UpdateSettingsInput& input);

// What the window-close handling needs: the stored "close_to_tray" (true when unreadable).
bool close_to_tray(shell::KvStores& stores);

// Installs `get_settings` and `update_settings` and the check of their argument record. Both
// references must outlive the registry.
void install_settings_commands(CommandRegistry& registry, shell::KvStores& stores,
                               shell::LaunchAtLogin& launch_at_login);

nlohmann::ordered_json to_json(const AppSettings& settings);

}  // namespace qv::app

template <>
struct qv::json::Record<qv::app::UpdateSettingsInput> {
    using T = qv::app::UpdateSettingsInput;
    static constexpr std::string_view name = "UpdateSettingsInput";
    static inline const auto fields = std::tuple{
        optional("theme", &T::theme),
        optional("autostart", &T::autostart),
        optional("close_to_tray", &T::close_to_tray),
    };
};
