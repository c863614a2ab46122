#pragma once

// The tray icon on the desktop's status-notifier area. The icon takes no left clicks there: a middle
// click activates the toggle item, and the menu does the rest.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "shell/app_icon.hpp"
#include "shell/tray_menu.hpp"

namespace qv::shell {

// The application's picture.
inline constexpr int kTrayIconSize = kAppIconSize;
inline const std::vector<unsigned char>& tray_icon_pixels() { return app_icon_pixels(); }

// Builds the menu and the icon once per process and keeps them for the process's lifetime; a second
// call succeeds and does nothing. Call on the main thread after the toolkit is up. `controller` must
// outlive the process's loop; its menu hook is pointed at the icon. The picture is written to
// `icon_dir`, by default a folder of the user's runtime directory.
std::expected<void, std::string> create_tray(TrayController& controller, WindowPort& windows,
                                             std::optional<std::filesystem::path> icon_dir = std::nullopt);

bool tray_created();

// The top-level texts of the menu the icon shows now (separators as ""); main thread.
std::vector<std::string> tray_menu_texts();

}  // namespace qv::shell
