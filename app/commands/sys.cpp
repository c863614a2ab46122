/*
 * Runs the data export and import through the daemon. Both post the chosen path and return the
 * daemon's summary, and they share one command body that differs only in the step function it
 * calls.
 */
#include "commands/sys.hpp"

#include "commands/forward.hpp"

#include <utility>

namespace qv::app {

namespace {

AppResult<MultiTableResult> run(const DaemonClient& client, std::string_view route, std::string_view path,
                                std::string_view no_data) {
    // `require_data` turns a reply without data into an error carrying `no_data`, so a successful
    // result always holds a summary.
    return require_data(client.post<MultiTableResult>(route, SysPathBody{std::string(path)}), no_data);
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
    // Each command captures its own step by value, so both names can come from this one loop.
    for (auto [name, step] : {std::pair<const char*, Step>{"sys_export", &sys_export}, {"sys_import", &sys_import}}) {
        registry.set(name, daemon_command([step](const Args& args, const DaemonClient& daemon, AppState&) {
            auto path = path_for_daemon(args, "path");
            // A bad "path" argument is returned before the daemon is contacted.
            if (!path) return AppResult<json::Text>(std::unexpected(path.error()));
            return to_result(step(daemon, *path));
        }));
    }
}

}  // namespace qv::app
