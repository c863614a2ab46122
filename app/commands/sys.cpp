#include "commands/sys.hpp"

#include "commands/registry.hpp"
#include "server/sidecar_clients.hpp"

#include <utility>

namespace qv::app {

namespace {

AppResult<MultiTableResult> run(const DaemonClient& client, std::string_view route, std::string_view path,
                                std::string_view no_data) {
    auto reply = client.post<MultiTableResult>(route, SysPathBody{std::string(path)});
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (!*reply) return std::unexpected(AppError::message(std::string(no_data)));
    return std::move(**reply);
}

}  // namespace

AppResult<MultiTableResult> sys_export(const DaemonClient& client, std::string_view path) {
    return run(client, "/sys/export", path, "导出失败：服务未返回数据");
}

AppResult<MultiTableResult> sys_import(const DaemonClient& client, std::string_view path) {
    return run(client, "/sys/import", path, "导入失败：服务未返回数据");
}

}  // namespace qv::app

namespace qv::app {

void install_sys_commands(CommandRegistry& registry) {
    using Step = AppResult<MultiTableResult> (*)(const DaemonClient&, std::string_view);
    for (auto [name, step] : {std::pair<const char*, Step>{"sys_export", &sys_export}, {"sys_import", &sys_import}}) {
        registry.set(name, [step](const Args& args, AppState& state) -> AppResult<nlohmann::json> {
            auto client = daemon_client_from_state(state);
            if (!client) return std::unexpected(client.error());
            auto result = step(*client, args.get<std::string>("path"));
            if (!result) return std::unexpected(result.error());
            return nlohmann::json::parse(json::write(*result));
        });
    }
}

}  // namespace qv::app
