/*
 * Stores command handlers by name under one mutex. Each add form fills an Entry with either a
 * fixed lane, a per-call lane function or the synchronous flag, and put rejects a second
 * registration of a name. find returns a copy of the entry, so the caller can run the handler
 * after the lock is released.
 */
#include "shell/command_registry.hpp"

#include <stdexcept>

namespace qv::shell {

namespace {

void put(std::map<std::string, CommandRegistry::Entry, std::less<>>& entries, std::string name,
         CommandRegistry::Entry entry) {
    // The throw leaves the first registration in place and drops the new handler.
    if (entries.contains(name)) throw std::logic_error("command registered twice: " + name);
    entries.emplace(std::move(name), std::move(entry));
}

}  // namespace

void CommandRegistry::add(std::string name, CommandHandler handler, Lane lane) {
    std::lock_guard lock(mutex_);
    put(entries_, std::move(name), Entry{std::move(handler), lane, {}, false});
}

void CommandRegistry::add(std::string name, CommandHandler handler, LaneOfCall lane_of_call) {
    // An empty function would quietly fall back to LocalWork in lane_for, so it is refused at
    // registration.
    if (!lane_of_call) throw std::logic_error("command without a lane: " + name);
    std::lock_guard lock(mutex_);
    put(entries_, std::move(name),
        Entry{std::move(handler), Lane::LocalWork, std::move(lane_of_call), false});
}

void CommandRegistry::add_synchronous(std::string name, CommandHandler handler) {
    std::lock_guard lock(mutex_);
    put(entries_, std::move(name), Entry{std::move(handler), Lane::LocalWork, {}, true});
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
