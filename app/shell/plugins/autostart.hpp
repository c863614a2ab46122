#pragma once

// Launch at login. The desktop starts every entry of the user's autostart folder when the user logs
// in, so enabling writes one desktop entry there and disabling removes it.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace qv::shell {

class LaunchAtLogin {
  public:
    virtual ~LaunchAtLogin() = default;
    virtual std::expected<void, std::string> enable() = 0;
    virtual std::expected<void, std::string> disable() = 0;
    virtual std::expected<bool, std::string> is_enabled() const = 0;
};

// $XDG_CONFIG_HOME/autostart (when absolute) or ~/.config/autostart; absent without a home folder.
std::optional<std::filesystem::path> autostart_dir();

// Quotes a program path for the Exec line of a desktop entry; absent for a path that cannot be
// written there (a line break or a control character).
std::optional<std::string> desktop_exec_quote(const std::string& program);

class XdgAutostart final : public LaunchAtLogin {
  public:
    // `name`: the entry's display name and file name ("<name>.desktop"). `program`: what the desktop
    // starts, with no arguments. `folder`: the autostart folder, looked up at each call when absent.
    XdgAutostart(std::string name, std::filesystem::path program,
                 std::optional<std::filesystem::path> folder = std::nullopt);

    std::expected<void, std::string> enable() override;
    std::expected<void, std::string> disable() override;
    std::expected<bool, std::string> is_enabled() const override;

    std::expected<std::filesystem::path, std::string> entry_path() const;
    // The entry's text as `enable` writes it.
    std::expected<std::string, std::string> entry_text() const;

  private:
    std::string name_;
    std::filesystem::path program_;
    std::optional<std::filesystem::path> folder_;
};

// The running executable's launch-at-login switch.
LaunchAtLogin& app_launch_at_login();

}  // namespace qv::shell
