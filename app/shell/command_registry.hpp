#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "shell/ipc_types.hpp"
#include "shell/worker_pool.hpp"

namespace qv::shell {

// Named IPC commands. The application's own table and the plug-ins' commands ("plugin:x|y") are
// two registries of this kind; names are matched exactly.
class CommandRegistry {
public:
    struct Entry {
        CommandHandler handler;
        Lane lane = Lane::LocalWork;  // the pool's lane the body runs on
        bool synchronous = false;     // runs inside the dispatch call instead
    };

    // Throws std::logic_error when the name is taken: two bodies for one name is a programming error.
    void add(std::string name, CommandHandler handler, Lane lane = Lane::LocalWork);
    void add_synchronous(std::string name, CommandHandler handler);
    std::optional<Entry> find(std::string_view name) const;
    bool contains(std::string_view name) const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace qv::shell
