/*
 * Registers the three webhook commands. Each is wrapped by daemon_command, which passes in a
 * DaemonClient, and each turns the daemon's answer into the command result.
 */
#include "commands/forward.hpp"
#include "commands/publish.hpp"
#include "models/webhook.hpp"

namespace qv::app {

void install_webhook_commands(CommandRegistry& registry) {
    // Registers the body's record type so args.get can decode the "body" argument.
    registry.records().add<SaveWebhookConfigBody>();
    registry.set("get_webhook_config", daemon_command([](const Args&, const DaemonClient& daemon, AppState&) {
        return to_result(data_or_default(daemon.get<WebhookConfig>("/webhook/config")));
    }));
    registry.set("save_webhook_config", daemon_command([](const Args& args, const DaemonClient& daemon, AppState&) {
        return to_result(require_data(
            daemon.post<WebhookConfig>("/webhook/config", args.get<SaveWebhookConfigBody>("body")),
            "保存 Webhook 配置失败"));
    }));
    registry.set("test_webhook", daemon_command([](const Args&, const DaemonClient& daemon, AppState&) {
        // The test request carries an empty JSON object as its body.
        return accepted(daemon.post<nlohmann::json>("/webhook/test", nlohmann::json::object()));
    }));
}

}  // namespace qv::app
