#pragma once

// The body of every command by name. It starts with a placeholder for each row of the table; each
// area installs its own bodies (and the checks of its argument records) as it lands.
//
//     CommandRegistry reg = CommandRegistry::with_placeholders();
//     reg.set("get_settings", [](const Args&, AppState&) -> AppResult<json::Text> { ... });
//     reg.records().add<UpdateSettingsInput>();

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "commands/args.hpp"
#include "commands/command_table.hpp"
#include "core/app_error.hpp"
#include "core/app_state.hpp"
#include "json/text.hpp"

namespace qv::app {

// A result is JSON text: a record written by its codec (`to_result`) or an ordered_json keeps its
// members' order to the page; a plain nlohmann::json (keys sorted) converts too, for free values.
using CommandBody = std::function<AppResult<json::Text>(const Args&, AppState&)>;

// The answer of a command whose area has not landed yet: "尚未实现: <name>".
AppResult<json::Text> not_implemented(std::string_view name);

class CommandRegistry {
  public:
    // Every command of the table, each answering `not_implemented`.
    static CommandRegistry with_placeholders();

    // Replaces the body of a command of the table; a name outside the table is a programming error
    // (std::logic_error).
    void set(std::string_view name, CommandBody body);

    // nullptr for a name outside the table.
    const CommandBody* find(std::string_view name) const;
    bool is_placeholder(std::string_view name) const;

    RecordChecks& records() { return records_; }
    const RecordChecks& records() const { return records_; }

    // Takes the arguments by the command's row and the registered record checks.
    std::expected<Args, ArgError> take_args(const CommandDescriptor& command, std::string_view args_json) const {
        return qv::app::take_args(command, args_json, &records_);
    }

    // Takes the arguments and runs the body. The failure is the rejection value as JSON text: the
    // argument error's text, or the body's error (`AppError::to_ipc_error`), each a JSON string. A
    // body that throws (an accessor it misused) is rejected with the exception's text instead of
    // taking the process down.
    std::expected<json::Text, std::string> invoke(const CommandDescriptor& command, std::string_view args_json,
                                                    AppState& state) const;

  private:
    struct Entry {
        CommandBody body;
        bool placeholder = true;
    };
    std::map<std::string, Entry, std::less<>> bodies_;
    RecordChecks records_;
};

// The registry the application runs with: the placeholders with every landed area's bodies over them.
CommandRegistry make_command_registry();

}  // namespace qv::app
