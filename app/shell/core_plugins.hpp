#pragma once

#include <functional>
#include <string>

#include "shell/command_registry.hpp"
#include "shell/event_bus.hpp"
#include "shell/window_port.hpp"

namespace qv::shell {

// What the framework's own plug-in commands act on.
struct CorePluginServices {
    EventBus& events;
    WindowPort& windows;
    std::function<void(int code)> exit;
    std::function<void()> restart;
    std::function<void(const std::string& webview_label)> toggle_devtools;
};

// The event, window, webview, app, resources and process commands the interface uses. Allowed
// commands that are not registered answer "not implemented" from the dispatcher.
void register_core_plugins(CommandRegistry& plugins, CorePluginServices services);

}  // namespace qv::shell
