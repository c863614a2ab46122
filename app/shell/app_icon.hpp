#pragma once

// The application's own picture: the tray shows it, and every window that sets no icon of its own
// takes it as its window icon.

#include <vector>

namespace qv::shell {

inline constexpr int kAppIconSize = 32;

// kAppIconSize x kAppIconSize pixels, RGBA, row by row (4,096 bytes).
const std::vector<unsigned char>& app_icon_pixels();

}  // namespace qv::shell
