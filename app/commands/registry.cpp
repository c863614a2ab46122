/*
 * Builds the command registry and runs its commands. Every row of the command table first gets a
 * placeholder body that answers `not_implemented`. Each area's install function then replaces
 * bodies through `set`, which rejects names that are not in the table. `invoke` takes the
 * arguments using the row and the registered record checks, then runs the body. It turns every
 * failure, including an exception from the body, into IPC error text.
 */
#include "commands/registry.hpp"

#include "commands/account.hpp"
#include "commands/browser.hpp"
#include "commands/category.hpp"
#include "commands/fingerprint_templates.hpp"
#include "commands/locale.hpp"
#include "commands/article.hpp"
#include "commands/editor.hpp"
#include "commands/editor_style.hpp"
#include "commands/image_hosting.hpp"
#include "commands/main_window.hpp"
#include "commands/plat_set.hpp"
#include "commands/platform.hpp"
#include "commands/proxy.hpp"
#include "commands/sys.hpp"
#include "commands/system.hpp"
#include "commands/user.hpp"

#include <stdexcept>

#include "commands/notifications.hpp"
#include "commands/publish.hpp"
#include "commands/settings.hpp"

namespace qv::app {

AppResult<json::Text> not_implemented(std::string_view name) {
    return std::unexpected(AppError::message("尚未实现: " + std::string(name)));
}

CommandRegistry CommandRegistry::with_placeholders() {
    CommandRegistry reg;
    // The name is copied into a `std::string` owned by the lambda, so the placeholder does not
    // depend on the table's storage. If a name appears twice in the table, `insert_or_assign`
    // keeps one entry.
    for (const CommandDescriptor& c : command_table()) {
        std::string name(c.name);
        reg.bodies_.insert_or_assign(
            name, Entry{[name](const Args&, AppState&) { return not_implemented(name); }, true});
    }
    return reg;
}

void CommandRegistry::set(std::string_view name, CommandBody body) {
    // The check is made against the table, not against `bodies_`. A misspelled name therefore
    // throws while `make_command_registry` runs, instead of adding a command the page cannot
    // reach.
    if (find_command(name) == nullptr) throw std::logic_error("no command " + std::string(name) + " in the table");
    // The entry is marked as not a placeholder, so `is_placeholder` reports false for it from then
    // on.
    bodies_.insert_or_assign(std::string(name), Entry{std::move(body), false});
}

const CommandBody* CommandRegistry::find(std::string_view name) const {
    const auto it = bodies_.find(name);
    // The pointer refers to the map's node. A later `set` on the same name assigns into that node,
    // so the pointer then sees the new body.
    return it == bodies_.end() ? nullptr : &it->second.body;
}

bool CommandRegistry::is_placeholder(std::string_view name) const {
    const auto it = bodies_.find(name);
    // A name with no entry is reported as not a placeholder.
    return it != bodies_.end() && it->second.placeholder;
}

std::expected<json::Text, std::string> CommandRegistry::invoke(const CommandDescriptor& command,
                                                               std::string_view args_json, AppState& state) const {
    auto args = take_args(command, args_json);
    // An argument error never reaches the body; only its message text is kept.
    if (!args) return std::unexpected(AppError::message(args.error().message()).to_ipc_error());
    const CommandBody* body = find(command.name);
    // This happens only for a name without an entry, such as a registry that was not built from
    // `with_placeholders`.
    if (body == nullptr) return std::unexpected(not_implemented(command.name).error().to_ipc_error());
    AppResult<json::Text> result = [&]() -> AppResult<json::Text> {
        try {
            return (*body)(*args, state);
        } catch (const std::exception& e) {
            return std::unexpected(AppError::message(e.what()));
        }
    }();
    if (!result) return std::unexpected(result.error().to_ipc_error());
    return std::move(*result);
}

CommandRegistry make_command_registry() {
    // Because the placeholders come first, a command whose area never installs anything answers
    // "尚未实现" instead of finding no body.
    CommandRegistry reg = CommandRegistry::with_placeholders();
    // Each area adds the call that installs its bodies and record checks here.
    install_settings_commands(reg, shell::app_stores(), shell::app_launch_at_login());
    // Each call works through `set`; if two areas set the same name, the later call's body is the
    // one that stays.
    install_user_commands(reg);
    install_sys_commands(reg);
    install_system_commands(reg, shell::app_opener());
    install_notification_commands(reg, app_notifications());
    install_status_commands(reg);
    install_account_commands(reg, shell::app_opener());
    install_category_commands(reg);
    install_platform_commands(reg);
    install_plat_set_commands(reg);
    install_proxy_commands(reg);
    install_browser_commands(reg, shell::app_opener());
    install_fingerprint_template_commands(reg, app_template_store());
    install_locale_commands(reg, geoip_base());
    install_article_commands(reg);
    install_editor_commands(reg);
    install_editor_style_commands(reg);
    install_image_hosting_commands(reg);
    install_publish_record_commands(reg);
    install_dashboard_commands(reg);
    install_webhook_commands(reg);
    return reg;
}

}  // namespace qv::app
