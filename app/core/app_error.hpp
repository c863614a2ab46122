#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace qv::app {

// The one error of the IPC commands. The interface only ever sees its display text, so the variant
// order and the texts are part of the contract with the web interface.
class AppError {
  public:
    // The value of each kind is its index; do not reorder.
    enum class Kind : std::uint8_t {
        SysInfoFailed = 0,
        InvalidCode = 1,
        CodeExpired = 2,
        InvalidParam = 3,  // carries a text
        FileNotFound = 4,  // carries a text
        ServerNotRunning = 5,
        NotLoggedIn = 6,
        PandocNotInstalled = 7,
        WindowOp = 8,  // carries a text
        Message = 9,   // carries a text
    };

    static AppError sys_info_failed() { return AppError(Kind::SysInfoFailed, {}); }
    static AppError invalid_code() { return AppError(Kind::InvalidCode, {}); }
    static AppError code_expired() { return AppError(Kind::CodeExpired, {}); }
    static AppError invalid_param(std::string text) { return AppError(Kind::InvalidParam, std::move(text)); }
    static AppError file_not_found(std::string path) { return AppError(Kind::FileNotFound, std::move(path)); }
    static AppError server_not_running() { return AppError(Kind::ServerNotRunning, {}); }
    static AppError not_logged_in() { return AppError(Kind::NotLoggedIn, {}); }
    static AppError pandoc_not_installed() { return AppError(Kind::PandocNotInstalled, {}); }
    static AppError window_op(std::string text) { return AppError(Kind::WindowOp, std::move(text)); }
    static AppError message(std::string text) { return AppError(Kind::Message, std::move(text)); }

    // "磁盘空间不足，设置未保存": the application's own data `what` did not reach the disk, its cause
    // in the user's words from the system's error number (`qv::failure_cause`). The system's words,
    // `detail`, go to the log (standard error) only.
    static AppError not_saved(std::string_view what, int error, std::string_view detail);
    // "无法读取设置：没有读取权限": likewise for data that could not be read (or its folder made).
    static AppError not_read(std::string_view what, int error, std::string_view detail);

    Kind kind() const { return kind_; }
    std::uint8_t index() const { return static_cast<std::uint8_t>(kind_); }
    // Empty for the kinds that carry nothing.
    const std::string& text() const { return text_; }

    static bool carries_text(Kind kind);

    // The text the user sees; a carried text is inserted unchanged.
    std::string display() const;

    // The rejection value of a failed command call: the display text as a JSON string (no kind, no
    // index). Never fails; bytes that are not UTF-8 are replaced so the value stays valid JSON.
    std::string to_ipc_error() const;

    friend bool operator==(const AppError&, const AppError&) = default;

  private:
    AppError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    Kind kind_;
    std::string text_;
};

// What a command body returns: its value or the error the interface will see.
template <class T>
using AppResult = std::expected<T, AppError>;

}  // namespace qv::app
