#pragma once

#include "shell/command_registry.hpp"
#include "shell/event_sink.hpp"
#include "shell/window_port.hpp"

namespace qv::shell::testing {

// Commands the automation build adds so the real application can be driven in tests: an echo, a
// delay, native emits and opening a window at any address. Never part of a release build.
void register_automation_commands(CommandRegistry& commands, EventSink& events, WindowPort& windows);

}  // namespace qv::shell::testing
