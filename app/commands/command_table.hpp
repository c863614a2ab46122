#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>

#include "shell/lane.hpp"

namespace qv::app {

// Shapes an argument value can take in a call's argument object.
enum class ArgKind : std::uint8_t {
    Text,   // a JSON string
    Bool,   // a JSON boolean
    Int64,  // whole JSON numbers that fit the width named
    UInt64,
    Int32,
    UInt32,
    UInt16,
    UInt8,
    Json,    // any JSON value, handed over unchanged
    Record,  // a JSON object whose fields the owning area defines
};

struct ArgType {
    ArgKind kind = ArgKind::Json;
    bool list = false;             // a JSON array of the kind
    std::string_view record = {};  // the record's name when kind is Record
    bool file_path = false;        // a text that names a file; bodies take it with Args::path

    friend constexpr bool operator==(const ArgType&, const ArgType&) = default;
};

struct ArgSpec {
    std::string_view key;  // the top-level key in the argument object, exact and case-sensitive
    ArgType type;
    bool optional = false;  // a missing key and null both mean absent
    bool hint = false;      // optional, and a value of another shape reads as absent instead of failing

    friend constexpr bool operator==(const ArgSpec&, const ArgSpec&) = default;
};

// The part of the application that owns a command's body; the values are the subsystem numbers.
enum class Subsystem : std::uint8_t {
    Shell = 1,
    Sidecars = 4,
    Publishing = 5,
    Articles = 6,
    Accounts = 7,
    BrowserEnvironments = 8,
    KnowledgeBase = 11,
    Updates = 12,
};

struct CommandDescriptor {
    std::string_view name;
    std::string_view area;
    std::span<const ArgSpec> args;  // in the order they are taken; the first failure ends the call
    bool synchronous = false;       // runs inside the dispatch call instead of on a worker
    Subsystem owner = Subsystem::Shell;
    bool called_by_interface = true;  // false: registered and working, but no page calls it
    // The pool's lane of what the command waits on, which every row names: `Quick` for one that
    // answers from the application's own state and files (no other process, no dialog, no file the
    // caller names), the lane of its peer for every other.
    shell::Lane lane = shell::Lane::Quick;
    // For a command whose calls wait on different peers: the lane of one call by its arguments.
    shell::Lane (*lane_of_call)(const nlohmann::json& args) = nullptr;

    const ArgSpec* find_arg(std::string_view key) const;
};

// Every IPC command of the application, in registration order.
std::span<const CommandDescriptor> command_table();

// Exact, byte-for-byte, case-sensitive match on the whole name; nullptr when nothing matches.
const CommandDescriptor* find_command(std::string_view name);

// The type as the table writes it, e.g. "uint64", "[text]", "UpdateSettingsInput", "int64?".
std::string describe(const ArgType& type, bool optional = false);

}  // namespace qv::app
