#pragma once

#include <functional>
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
    // The lane of one call, for a command whose calls wait on different peers by their arguments.
    using LaneOfCall = std::function<Lane(const Json& args)>;

    struct Entry {
        CommandHandler handler;
        Lane lane = Lane::LocalWork;  // the pool's lane the body runs on, unless `lane_of_call` chooses
        LaneOfCall lane_of_call;
        bool synchronous = false;  // runs inside the dispatch call instead

        Lane lane_for(const Json& args) const { return lane_of_call ? lane_of_call(args) : lane; }
    };

    // Every command names the lane of what it waits on. Throws std::logic_error when the name is
    // taken: two bodies for one name is a programming error.
    void add(std::string name, CommandHandler handler, Lane lane);
    void add(std::string name, CommandHandler handler, LaneOfCall lane_of_call);
    void add_synchronous(std::string name, CommandHandler handler);
    std::optional<Entry> find(std::string_view name) const;
    bool contains(std::string_view name) const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace qv::shell
