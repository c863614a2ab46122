/*
 * Describes the machine and opens the per-user data folder. `open_data_dir` takes the home
 * directory from `home_dir()` and checks the folder before asking the opener to show it. Each
 * failure becomes a fixed message, and only the opener's failure keeps the opener's own text.
 */
#include "commands/system.hpp"

#include <sys/stat.h>

#include "commands/forward.hpp"
#include "commands/registry.hpp"
#include "util/data_dir.hpp"

namespace qv::app {

AppResult<sysinfo::SystemInfo> get_system_info() { return sysinfo::collect(); }

AppResult<void> open_data_dir(const std::optional<std::filesystem::path>& home, shell::Opener& opener) {
    if (!home) return std::unexpected(AppError::message("无法获取用户主目录"));
    // With home "/home/a" the folder is "/home/a/.Quorvane".
    const std::filesystem::path dir = *home / ".Quorvane";
    struct stat st {};
    // `stat` follows links and accepts any kind of entry, so a plain file by that name also passes
    // this check.
    if (::stat(dir.c_str(), &st) != 0) return std::unexpected(AppError::message("数据目录不存在"));
    if (auto opened = opener.open_path(dir); !opened) {
        return std::unexpected(AppError::message("打开数据目录失败: " + opened.error()));
    }
    return {};
}

void install_system_commands(CommandRegistry& registry, shell::Opener& opener) {
    registry.set("get_system_info", [](const Args&, AppState&) -> AppResult<json::Text> {
        auto info = get_system_info();
        // The collector's own error is replaced by `sys_info_failed`, so its details do not reach
        // the page.
        if (!info) return std::unexpected(AppError::sys_info_failed());
        return to_result(info);
    });
    registry.set("open_data_dir", [&opener](const Args&, AppState&) -> AppResult<json::Text> {
        if (auto r = open_data_dir(home_dir(), opener); !r) return std::unexpected(r.error());
        return nlohmann::json(nullptr);
    });
}

}  // namespace qv::app
