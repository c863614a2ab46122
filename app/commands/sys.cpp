#include "commands/sys.hpp"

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
