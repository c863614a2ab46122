/*
 * Checks the user's browser settings and forwards them to the daemon, and opens http(s) links
 * through the shell opener. get_user_sys reads the settings from the daemon's user record,
 * set_user_sys checks them locally before posting, and open_external_url checks the scheme before
 * handing the link on.
 */
#include "commands/browser.hpp"

#include "commands/forward.hpp"
#include "text/whitespace.hpp"

namespace qv::app {

AppResult<void> check_user_sys(const UserSysSettings& settings) {
    // Only types 1, 2 and 3 are accepted; type 3 also needs a non-blank executable path, while
    // types 1 and 2 take any path value.
    if (settings.browser_type < 1 || settings.browser_type > 3) {
        return std::unexpected(
            AppError::invalid_param("浏览器类型必须是 1（Chrome）、2（Edge）或 3（指纹浏览器）"));
    }
    if (settings.browser_type == 3 && text::trim(settings.finger_browser).empty()) {
        return std::unexpected(AppError::invalid_param("使用指纹浏览器时，需要指定可执行文件路径"));
    }
    return {};
}

AppResult<void> open_external_url(std::string_view url, shell::Opener& opener) {
    const std::string_view trimmed = text::trim(url);
    if (!trimmed.starts_with("https://") && !trimmed.starts_with("http://")) {
        return std::unexpected(AppError::invalid_param("仅支持 http/https 链接"));
    }
    if (auto opened = opener.open_url(std::string(trimmed)); !opened) {
        return std::unexpected(AppError::message("打开链接失败: " + opened.error()));
    }
    return {};
}

void install_browser_commands(CommandRegistry& registry, shell::Opener& opener) {
    registry.records().add<UserSysSettings>();
    registry.set("get_user_sys", daemon_command([](const Args&, const DaemonClient& daemon, AppState&) {
        auto user = require_data(daemon.get<UserInfo>("/user/info"), "获取用户信息失败");
        if (!user) return AppResult<json::Text>(std::unexpected(user.error()));
        // A user with no stored settings gets the default record instead of null.
        return to_result(AppResult<UserSysSettings>(user->set.value_or(UserSysSettings::default_record())));
    }));
    registry.set("set_user_sys", [](const Args& args, AppState& state) -> AppResult<json::Text> {
        const auto settings = args.get<UserSysSettings>("settings");
        // Invalid settings are refused before any daemon client is made.
        if (auto ok = check_user_sys(settings); !ok) return std::unexpected(ok.error());
        auto daemon = daemon_client_from_state(state);
        if (!daemon) return std::unexpected(daemon.error());
        return accepted(daemon->post<nlohmann::json>("/user/set", settings));
    });
    // opener is captured by reference and must outlive the registry.
    registry.set("open_external_url", [&opener](const Args& args, AppState&) -> AppResult<json::Text> {
        if (auto r = open_external_url(args.get<std::string>("url"), opener); !r) return std::unexpected(r.error());
        return nlohmann::json(nullptr);
    });
}

}  // namespace qv::app
