#pragma once

// The arguments of one command call, taken out of the call's argument object by the command's row.
//
//     auto args = take_args(*find_command("check_proxy"), R"({"pid":3})", &records);
//     if (!args) return reject(args.error().message());   // "invalid args `pid` for command ..."
//     std::uint64_t pid = args->get<std::uint64_t>("pid");
//     std::optional<std::string> name = args->optional<std::string>("name");
//     nlohmann::json payload = args->json("payload");
//     UpdateSettingsInput input = args->get<UpdateSettingsInput>("input");   // through json::Record
//
// Every argument is checked against its row before the body runs, so the accessors only fail on a
// body that asks for a key or a type its row does not give (a programming error: std::logic_error).

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command_table.hpp"
#include "json/codec.hpp"
#include "util/file_path.hpp"

namespace qv::app {

// A missing or ill-shaped argument; the body does not run.
struct ArgError {
    std::string key;
    std::string command;
    std::string reason;

    // The text the call is rejected with.
    std::string message() const;

    friend bool operator==(const ArgError&, const ArgError&) = default;
};

// Checks the JSON text of a record argument (or of a list of them) and gives the reader's reason on
// failure. The areas that own the records register them; a record with no check registered is only
// required to be an object (or the array form of one).
class RecordChecks {
  public:
    using Check = std::function<std::optional<std::string>(std::string_view text, bool list)>;

    template <class T>
    void add() {
        add(json::Record<T>::name, [](std::string_view text, bool list) -> std::optional<std::string> {
            if (list) {
                auto r = json::read<std::vector<T>>(text);
                if (!r) return r.error().message;
            } else {
                auto r = json::read<T>(text);
                if (!r) return r.error().message;
            }
            return std::nullopt;
        });
    }
    void add(std::string_view record, Check check);
    const Check* find(std::string_view record) const;

  private:
    std::map<std::string, Check, std::less<>> checks_;
};

class Args {
  public:
    Args() = default;

    const std::string& command() const { return command_; }

    // Present with a value other than null.
    bool has(std::string_view key) const;

    // A required argument (or an optional one known to be present).
    template <class T>
    T get(std::string_view key) const {
        const Value* v = find(key);
        if (v == nullptr || v->absent) missing(key);
        if (v->file_path) path_as_text(key);
        return parse<T>(key, v->text);
    }

    // An optional argument: missing and null are both absent.
    template <class T>
    std::optional<T> optional(std::string_view key) const {
        const Value* v = find(key);
        if (v == nullptr) unknown(key);
        if (v->absent) return std::nullopt;
        if (v->file_path) path_as_text(key);
        return parse<T>(key, v->text);
    }

    // An argument that names a file. Paths are read only through these, so a body cannot hand a
    // text holding NUL to the system, which would read it as another file (FilePath::names_file).
    FilePath path(std::string_view key) const;
    std::optional<FilePath> optional_path(std::string_view key) const;
    std::vector<FilePath> paths(std::string_view key) const;  // a required list of paths

    // Any argument as a free JSON value; null when absent.
    nlohmann::json json(std::string_view key) const;

    // The argument's JSON text as the call gave it; empty when absent.
    std::string_view raw(std::string_view key) const;

  private:
    friend std::expected<Args, ArgError> take_args(const CommandDescriptor&, std::string_view,
                                                   const RecordChecks*);
    struct Value {
        std::string key;
        std::string text;
        bool absent = true;
        bool file_path = false;
    };

    const Value* find(std::string_view key) const;
    [[noreturn]] void missing(std::string_view key) const;
    [[noreturn]] void unknown(std::string_view key) const;
    [[noreturn]] void mismatch(std::string_view key, const std::string& reason) const;
    [[noreturn]] void path_as_text(std::string_view key) const;

    template <class T>
    T parse(std::string_view key, std::string_view text) const {
        auto r = json::read<T>(text);
        if (!r) mismatch(key, r.error().message);
        return std::move(*r);
    }

    std::string command_;
    std::vector<Value> values_;  // in the row's order
};

// Takes the command's arguments in the row's order out of `args_json` (the call's argument object);
// the first argument that fails ends it. Keys the row does not name are ignored; a key the row names
// given twice is refused.
std::expected<Args, ArgError> take_args(const CommandDescriptor& command, std::string_view args_json,
                                        const RecordChecks* records = nullptr);

}  // namespace qv::app
