#include "core/app_error.hpp"

#include <nlohmann/json.hpp>

namespace qv::app {

bool AppError::carries_text(Kind kind) {
    switch (kind) {
        case Kind::InvalidParam:
        case Kind::FileNotFound:
        case Kind::WindowOp:
        case Kind::Message:
            return true;
        default:
            return false;
    }
}

std::string AppError::display() const {
    switch (kind_) {
        case Kind::SysInfoFailed:
            return "系统信息获取失败";
        case Kind::InvalidCode:
            return "验证码无效";
        case Kind::CodeExpired:
            return "验证码已过期";
        case Kind::InvalidParam:
            return "参数无效: " + text_;
        case Kind::FileNotFound:
            return "文件未找到: " + text_;
        case Kind::ServerNotRunning:
            return "quorvane_server进程未启动，请按下方提示操作";
        case Kind::NotLoggedIn:
            return "请先登录";
        case Kind::PandocNotInstalled:
            return "PANDOC_NOT_INSTALLED";
        case Kind::WindowOp:
            return "窗口操作失败: " + text_;
        case Kind::Message:
            return text_;
    }
    return text_;
}

std::string AppError::to_ipc_error() const {
    // A carried text can come from a sidecar or the file system and need not be valid UTF-8; the
    // rejection must still reach the interface as a string.
    return nlohmann::json(display()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace qv::app
