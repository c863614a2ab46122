#pragma once

// The dialog plug-in's message boxes: "plugin:dialog|message", "plugin:dialog|ask" and
// "plugin:dialog|confirm". The body waits on a thread of its own; the box sits on the main loop,
// modal over the calling window.
//
//     await invoke("plugin:dialog|confirm", {message: "删除这篇文章？", title: "删除", kind: "warning"})  // true / false

#include <string_view>

#include "shell/command_registry.hpp"
#include "shell/message_dialog.hpp"

namespace qv::shell {

enum class MessageCommand { Message, Ask, Confirm };

// The box behind a call's arguments; throws InvalidArgs with the framework's texts for a wrong shape.
MessageDialog parse_message_dialog_args(MessageCommand command, const Json& args, std::string_view caller);

void register_message_dialog_commands(CommandRegistry& plugins, DialogPort& port);

}  // namespace qv::shell
