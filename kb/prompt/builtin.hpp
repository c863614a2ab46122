#pragma once

#include <span>
#include <string_view>

namespace qv::kb::prompt {

struct Builtin {
    std::string_view name;
    std::string_view text;
};

// The templates every start puts back when no template of their name (with no platform) exists.
std::span<const Builtin> builtins();

}  // namespace qv::kb::prompt
