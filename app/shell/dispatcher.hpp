#pragma once

#include <functional>
#include <string>

#include "config/capabilities.hpp"
#include "shell/command_registry.hpp"
#include "shell/ipc_types.hpp"
#include "shell/worker_pool.hpp"

namespace qv::shell {

// Routes one IPC call: "plugin:" names go to the plug-ins after the capability check, every other
// name to the application's command table, which only the app's own pages may reach. The reply is
// always {ok: true, json} (the result's JSON text, which the page parses) or {ok: false, error}; it
// comes on a worker thread in the order the commands finish, or at once for a refusal or a
// synchronous command.
class Dispatcher {
public:
    using Reply = std::function<void(Json reply)>;

    Dispatcher(const config::AccessTables& tables, const CommandRegistry& app_commands,
               const CommandRegistry& plugin_commands, WorkerPool& pool);

    void dispatch(const Json& message, const CallerContext& caller, Reply reply) const;

    static Json ok(json::Text value);
    static Json error(std::string text);

private:
    void run(const CommandRegistry::Entry& entry, const std::string& name, Json args, const CallerContext& caller,
             Reply reply) const;

    const config::AccessTables& tables_;
    const CommandRegistry& app_;
    const CommandRegistry& plugins_;
    WorkerPool& pool_;
};

// The JSON text of a page's message, or a discarded value when it is not JSON. A string may hold
// an unpaired UTF-16 surrogate, which the page's JSON writes as an escape that no UTF-8 text can
// carry; it reads as U+FFFD, so the call goes on with that character in place.
Json parse_ipc_message(std::string_view text);

// "http://127.0.0.1:5000/x?y" -> "http://127.0.0.1:5000".
std::string origin_of(std::string_view url);

}  // namespace qv::shell
