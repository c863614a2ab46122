/*
 * Reads typed values out of a command's JSON argument object and turns every mismatch into an
 * InvalidArgs whose text names the key, the command and the reason. Both required and optional
 * look the key up through find, which yields nothing when the arguments are not an object, and
 * then hand the value to convert. Convert picks its check from the requested type at compile time.
 * json_shape supplies the wording for the value that actually arrived.
 */
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "shell/ipc_types.hpp"

namespace qv::shell {

// How the framework's texts name a value of the wrong type ("integer `5`", "sequence", ...).
inline std::string json_shape(const Json& v) {
    // Floats are tested before the generic number check, so 1.5 reads as floating point `1.5`
    // while 5 reads as integer `5`.
    if (v.is_number_float()) return fmt::format("floating point `{}`", v.dump());
    if (v.is_number()) return fmt::format("integer `{}`", v.dump());
    if (v.is_string()) return fmt::format("string {}", v.dump());
    if (v.is_boolean()) return fmt::format("boolean `{}`", v.dump());
    if (v.is_null()) return "null";
    if (v.is_array()) return "sequence";
    return "map";
}

// Thrown by Args; the dispatcher answers the call with what() as the rejection text.
class InvalidArgs : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Takes a command's arguments out of its argument object by key, with the framework's texts for a
// missing key and for a value of the wrong shape. Keys nobody asks for are ignored.
class Args {
public:
    Args(std::string_view command, const Json& args) : command_(command), args_(args) {}

    template <class T>
    T required(std::string_view key) const {
        // A missing key, or any key when the arguments are not an object, fails with the
        // missing-key text; a present null goes on to convert and fails there for every type but
        // Json.
        const Json* v = find(key);
        if (v == nullptr) fail(key, fmt::format("command {} missing required key {}", command_, key));
        return convert<T>(key, *v);
    }

    template <class T>
    std::optional<T> optional(std::string_view key) const {
        const Json* v = find(key);
        // An explicit null counts as absent, so {"label": null} gives nullopt just as a missing
        // label key does.
        if (v == nullptr || v->is_null()) return std::nullopt;
        return convert<T>(key, *v);
    }

    const Json& object() const { return args_; }

private:
    const Json* find(std::string_view key) const {
        if (!args_.is_object()) return nullptr;
        auto it = args_.find(key);
        return it == args_.end() ? nullptr : &*it;
    }

    [[noreturn]] void fail(std::string_view key, const std::string& reason) const {
        throw InvalidArgs(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason));
    }

    template <class T>
    static constexpr const char* type_name() {
        // These names are the wording used in the rejection texts; a type not listed, such as
        // std::int8_t or std::int16_t, is named "a value".
        if constexpr (std::is_same_v<T, bool>) return "a boolean";
        else if constexpr (std::is_same_v<T, std::string>) return "a string";
        else if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
        else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
        else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
        else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
        else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
        else if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
        else return "a value";
    }

    template <class T>
    T convert(std::string_view key, const Json& v) const {
        if constexpr (std::is_same_v<T, Json>) {
            return v;
        } else if constexpr (std::is_same_v<T, std::string>) {
            if (!v.is_string()) fail(key, fmt::format("invalid type: {}, expected {}", json_shape(v), type_name<T>()));
            return v.get<std::string>();
        } else if constexpr (std::is_same_v<T, bool>) {
            if (!v.is_boolean()) fail(key, fmt::format("invalid type: {}, expected {}", json_shape(v), type_name<T>()));
            return v.get<bool>();
        } else if constexpr (std::is_integral_v<T>) {
            // A float is rejected even when it is whole, so 2.0 sent for a u32 fails as floating
            // point `2.0`.
            if (!v.is_number_integer()) {
                fail(key, fmt::format("invalid type: {}, expected {}", json_shape(v), type_name<T>()));
            }
            // An unsigned stored value can only exceed the upper bound: 300 for a uint8_t is above
            // 255 and fails with invalid value: integer `300`, expected u8.
            if (v.is_number_unsigned()) {
                const auto u = v.get<std::uint64_t>();
                if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
                    fail(key, fmt::format("invalid value: integer `{}`, expected {}", u, type_name<T>()));
                }
                return static_cast<T>(u);
            }
            const auto s = v.get<std::int64_t>();
            // A signed stored value is checked against both bounds, and the upper one is compared
            // as uint64 so it also works for unsigned T. For example, -1 for a uint32_t fails
            // because the minimum is 0, and 5000000000 for an int32_t fails the upper bound.
            if (s < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
                (s > 0 && static_cast<std::uint64_t>(s) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))) {
                fail(key, fmt::format("invalid value: integer `{}`, expected {}", s, type_name<T>()));
            }
            return static_cast<T>(s);
        } else {
            // Any other type uses the JSON library's own conversion, and that library's exception
            // text becomes the reason.
            try {
                return v.get<T>();
            } catch (const Json::exception& e) {
                fail(key, e.what());
            }
        }
    }

    std::string command_;
    // This is a reference, not a copy, so the argument object must outlive this Args.
    const Json& args_;
};

}  // namespace qv::shell
