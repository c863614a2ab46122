/*
 * Wraps each row of the command table in a shell handler. The handler serialises the arguments
 * back to text, runs the registry's body for that row, and turns a rejection into its plain
 * string. It then registers the handler as synchronous or on a worker lane.
 */
#include "run/command_wiring.hpp"

#include "commands/command_table.hpp"

namespace qv::app {
void install_app_commands(shell::CommandRegistry& dispatcher, const CommandRegistry& bodies, AppState& state) {
    for (const CommandDescriptor& command : command_table()) {
        // The row, the registry and the state are captured by reference and are used on every
        // later call.
        auto handler = [&command, &bodies, &state](const shell::Json& args,
                                                   const shell::CallerContext&) -> shell::CommandResult {
            auto result = bodies.invoke(command, args.dump(), state);
            if (result) return std::move(*result);
            // The registry gives the rejection as JSON text (a string); the page is handed the string itself.
            return std::unexpected(nlohmann::json::parse(result.error()).get<std::string>());
        };
        if (command.synchronous) {
            dispatcher.add_synchronous(std::string(command.name), std::move(handler));
        } else {
            // A row with lane_of_call set passes that instead of its fixed lane.
            if (command.lane_of_call) {
                dispatcher.add(std::string(command.name), std::move(handler), command.lane_of_call);
            } else {
                dispatcher.add(std::string(command.name), std::move(handler), command.lane);
            }
        }
    }
}

}  // namespace qv::app
