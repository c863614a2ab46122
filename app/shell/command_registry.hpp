#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "shell/ipc_types.hpp"

namespace qv::shell {

// Named IPC commands. The application's own table and the plug-ins' commands ("plugin:x|y") are
// two registries of this kind; names are matched exactly.
class CommandRegistry {
public:
    struct Entry {
        CommandHandler handler;
        Execution execution = Execution::Worker;
    };

    // Throws std::logic_error when the name is taken: two bodies for one name is a programming error.
    void add(std::string name, CommandHandler handler, Execution execution = Execution::Worker);
    std::optional<Entry> find(std::string_view name) const;
    bool contains(std::string_view name) const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace qv::shell
