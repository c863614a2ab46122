#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv::config {

// Identity of the application, compiled in; nothing of it is read at run time.
inline constexpr std::string_view kProductName = "Quorvane";
inline constexpr std::string_view kVersion = "2.3.2";
inline constexpr std::string_view kIdentifier = "com.quorvane.app";
inline constexpr std::string_view kPackageName = "quorvane";

// The scheme the embedded interface is served under, and the origin its pages get.
inline constexpr std::string_view kAppScheme = "quorvane";
inline constexpr std::string_view kAppOrigin = "quorvane://localhost";
inline constexpr std::string_view kAppHttpOrigin = "http://quorvane.localhost";
inline constexpr std::string_view kAssetScheme = "asset";

// The interface's development server; pages from it count as the app's own in development builds.
inline constexpr std::string_view kDevServerOrigin = "http://localhost:1420";

// Release manifest of the self-update; the signing key is a setting of the updater.
inline constexpr std::string_view kUpdaterEndpoint = "https://releases.quorvane.com/latest/latest.json";

// A window as the shell creates it. Sizes are logical pixels.
struct WindowConfig {
    std::string label;
    std::string url;  // a route of the embedded interface ("index.html", "publish?x=1") or an http(s) address
    std::string title;
    int width = 800;
    int height = 600;
    std::optional<int> min_width;
    std::optional<int> min_height;
    bool center = false;
    bool resizable = true;
    bool maximized = false;
    bool visible = true;
    bool decorations = true;
    bool focus = true;
    bool devtools = true;
    bool drag_drop = true;
    bool zoom_hotkeys = false;
};

// The one window the shell creates at start: hidden, maximised, 800 x 600 when restored.
const WindowConfig& main_window();

}  // namespace qv::config
