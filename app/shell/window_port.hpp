#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_config.hpp"

namespace qv::shell {

using WindowDefinition = config::WindowConfig;
using WindowResult = std::expected<void, std::string>;

// The application's windows, by label. Callable from any thread: the GTK side runs every request
// on the main loop. Each window holds one web view with the same label.
class WindowPort {
public:
    virtual ~WindowPort() = default;

    virtual WindowResult create(const WindowDefinition& def) = 0;
    virtual bool exists(std::string_view label) = 0;
    virtual std::vector<std::string> labels() = 0;

    virtual WindowResult show(std::string_view label) = 0;
    virtual WindowResult hide(std::string_view label) = 0;
    virtual WindowResult set_focus(std::string_view label) = 0;
    virtual WindowResult unminimize(std::string_view label) = 0;
    virtual WindowResult minimize(std::string_view label) = 0;
    // A close request: the close hooks may prevent it; otherwise the window is destroyed.
    virtual WindowResult close(std::string_view label) = 0;
    // A close request made by the window labelled `requester` (the window itself included).
    virtual WindowResult close_for(std::string_view label, std::string_view requester) {
        (void)requester;
        return close(label);
    }
    virtual WindowResult destroy(std::string_view label) = 0;
    virtual std::expected<bool, std::string> is_visible(std::string_view label) = 0;

    // Hooks for the application's window-event handler; called on the main thread.
    // A close hook returns true to prevent the close.
    using CloseHook = std::function<bool(const std::string& label)>;
    using DestroyedHook = std::function<void(const std::string& label)>;
    virtual void on_close_requested(CloseHook hook) = 0;
    virtual void on_destroyed(DestroyedHook hook) = 0;
};

// A page that listens to this event on its own window decides that window's close requests: the
// close is held and the page is told, with {"by": label of the window that asked, or null for the
// window manager and the page's own script}; it ends the window with a destroy when it agrees.
inline constexpr std::string_view kCloseRequestedEvent = "window:close-requested";

// The framework's error text for a label that names no window.
std::string window_not_found(std::string_view label);

}  // namespace qv::shell
