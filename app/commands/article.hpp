#pragma once

// The content library, creating and saving items, the two-step article save and the editor
// windows. Library commands forward one request each to the automation daemon.

#include <functional>
#include <string>

#include "core/app_state.hpp"
#include "media/thumbnail.hpp"
#include "shell/window_port.hpp"

namespace qv::app {

class CommandRegistry;

// The library, create and update, and the two-step save. `frames` says how video covers are taken.
void install_article_commands(CommandRegistry& registry, FrameExtraction frames = {});

// The five editor-window commands; `windows` must outlive the registry.
void install_article_window_commands(CommandRegistry& registry, shell::WindowPort& windows);

// Brings up the one save-article window, or raises the open one. Failures are only logged
// (`log` empty: standard error).
void open_save_article_window(shell::WindowPort& windows, const std::function<void(const std::string&)>& log = {});

}  // namespace qv::app
