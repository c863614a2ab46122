#pragma once

namespace qv::app {

class CommandRegistry;

// The editor's custom style sheet, kept by the daemon for the signed-in user.
void install_editor_style_commands(CommandRegistry& registry);

}  // namespace qv::app
