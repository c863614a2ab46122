/*
 * Turns AppError values into text for the user and the IPC layer. The save and read helpers log
 * the system's detail to standard error and return a Message built from a localized cause.
 * display() picks a fixed or composed text per kind, and to_ipc_error wraps that text as a JSON
 * string.
 */
#include "core/app_error.hpp"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "util/failure_cause.hpp"

namespace qv::app {

AppError AppError::not_saved(std::string_view what, int error, std::string_view detail) {
    // "%.*s" with an explicit length is needed because a string_view need not end in a null byte.
    std::fprintf(stderr, "[save] %.*s not saved: %.*s\n", static_cast<int>(what.size()), what.data(),
                 static_cast<int>(detail.size()), detail.data());
    // The kind is Message, so display() returns this composed sentence unchanged, while `detail`
    // appears only in the log line.
    return message(failure_cause(error, FileAccess::write) + "，" + std::string(what) + "未保存");
}

AppError AppError::not_read(std::string_view what, int error, std::string_view detail) {
    std::fprintf(stderr, "[save] %.*s not read: %.*s\n", static_cast<int>(what.size()), what.data(),
                 static_cast<int>(detail.size()), detail.data());
    return message("无法读取" + std::string(what) + "：" + failure_cause(error, FileAccess::read));
}

// These four kinds are exactly the ones whose display text contains text_.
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
    // Reached only by a kind value outside the enumerators; such a value shows its text as it is.
    return text_;
}

// Indent -1 gives compact output, so the result is just the quoted string; "请先登录" becomes
// "\"请先登录\"". The replace handler substitutes U+FFFD for bad bytes instead of throwing.
std::string AppError::to_ipc_error() const {
    // A carried text can come from a sidecar or the file system and need not be valid UTF-8; the
    // rejection must still reach the interface as a string.
    return nlohmann::json(display()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace qv::app
