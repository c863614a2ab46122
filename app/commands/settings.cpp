#include "commands/settings.hpp"

#include "commands/registry.hpp"

namespace qv::app {

namespace {

constexpr std::string_view kInvalidTheme = "主题值无效，必须为 light、dark 或 system";
constexpr std::string_view kAutostartFailed = "开机自启设置失败";
constexpr std::string_view kSaveFailed = "设置保存失败";

AppResult<std::shared_ptr<shell::KvStore>> open_settings(shell::KvStores& stores) {
    auto store = stores.open(kSettingsStore);
    if (!store) return std::unexpected(AppError::message(store.error()));
    return std::move(*store);
}

bool is_theme(std::string_view theme) {
    return theme == "light" || theme == "dark" || theme == "system";
}

}  // namespace

AppResult<AppSettings> get_settings(shell::KvStores& stores) {
    auto store = open_settings(stores);
    if (!store) return std::unexpected(store.error());
    AppSettings out;
    if (auto v = (*store)->get("theme"); v && v->is_string()) out.theme = v->get<std::string>();
    if (auto v = (*store)->get("autostart"); v && v->is_boolean()) out.autostart = v->get<bool>();
    if (auto v = (*store)->get("close_to_tray"); v && v->is_boolean()) out.close_to_tray = v->get<bool>();
    return out;
}

AppResult<void> update_settings(shell::KvStores& stores, shell::LaunchAtLogin& launch_at_login,
                                const UpdateSettingsInput& input) {
    if (input.theme && !is_theme(*input.theme)) {
        return std::unexpected(AppError::invalid_param(std::string(kInvalidTheme)));
    }
    auto store = open_settings(stores);
    if (!store) return std::unexpected(store.error());
    if (input.theme) (*store)->set("theme", *input.theme);
    if (input.autostart) {
        // The stored choice follows the desktop's entry: it changes only once the switch worked.
        auto switched = *input.autostart ? launch_at_login.enable() : launch_at_login.disable();
        if (!switched) return std::unexpected(AppError::message(std::string(kAutostartFailed)));
        (*store)->set("autostart", *input.autostart);
    }
    if (input.close_to_tray) (*store)->set("close_to_tray", *input.close_to_tray);
    if (auto saved = (*store)->save(); !saved) {
        return std::unexpected(AppError::message(std::string(kSaveFailed)));
    }
    return {};
}

bool close_to_tray(shell::KvStores& stores) {
    auto settings = get_settings(stores);
    return settings ? settings->close_to_tray : AppSettings{}.close_to_tray;
}

nlohmann::ordered_json to_json(const AppSettings& settings) {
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
                     return nullptr;
                 });
}

}  // namespace qv::app
