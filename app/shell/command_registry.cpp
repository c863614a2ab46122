#include "shell/command_registry.hpp"

#include <stdexcept>

namespace qv::shell {

void CommandRegistry::add(std::string name, CommandHandler handler, Execution execution) {
    std::lock_guard lock(mutex_);
    if (entries_.contains(name)) throw std::logic_error("command registered twice: " + name);
    entries_.emplace(std::move(name), Entry{std::move(handler), execution});
}

std::optional<CommandRegistry::Entry> CommandRegistry::find(std::string_view name) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(name);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

bool CommandRegistry::contains(std::string_view name) const {
    std::lock_guard lock(mutex_);
    return entries_.find(name) != entries_.end();
}

}  // namespace qv::shell
