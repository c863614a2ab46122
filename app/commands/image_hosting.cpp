#include "commands/image_hosting.hpp"

#include "commands/forward.hpp"
#include "models/image_hosting.hpp"

namespace qv::app {

namespace {

// Stored credentials never reach the interface, whatever the daemon answers.
AppResult<json::Text> reply_of(AppResult<ImageHostingConfig> config) {
    if (!config) return std::unexpected(config.error());
    return to_result(AppResult<ImageHostingConfig>(config->without_credentials()));
}

// The provider is checked before the daemon is looked for.
template <class Step>
CommandBody checked(Step step) {
    return [step](const Args& args, AppState& state) -> AppResult<json::Text> {
        const auto body = args.get<ImageHostingConfig>("body");
        if (auto valid = validate_config(body); !valid) return std::unexpected(valid.error());
        auto daemon = daemon_client_from_state(state);
        if (!daemon) return std::unexpected(daemon.error());
        return step(body, *daemon);
    };
}

}  // namespace

void install_image_hosting_commands(CommandRegistry& registry) {
    registry.records().add<ImageHostingConfig>();
    registry.set("get_image_hosting_config", daemon_command([](const Args&, const DaemonClient& daemon, AppState&) {
                     return reply_of(data_or_default(daemon.get<ImageHostingConfig>("/imageHost/config")));
                 }));
    registry.set("save_image_hosting_config", checked([](const ImageHostingConfig& body, const DaemonClient& daemon) {
                     return reply_of(
                         require_data(daemon.post<ImageHostingConfig>("/imageHost/config", body), "保存图床配置失败"));
                 }));
    registry.set("test_image_hosting_config", checked([](const ImageHostingConfig& body, const DaemonClient& daemon) {
                     return to_result(require_data(daemon.post<ImageHostingTestResult>("/imageHost/test", body),
                                                   "图床测试未返回图片地址"));
                 }));
}

}  // namespace qv::app
