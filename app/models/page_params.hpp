#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>

#include "json/codec.hpp"

namespace qv::app {

// The page a list command asks for. Read from an object ({"current": 2, "size": 20}; a missing key
// or null is absent) or from an array of at most two values in that order ([2, 20], [2], []).
struct PageParams {
    std::optional<std::uint64_t> current;
    std::optional<std::uint64_t> size;

    friend bool operator==(const PageParams&, const PageParams&) = default;
};

}  // namespace qv::app

// Defaulted rather than optional: an array may stop before either value.
template <>
struct qv::json::Record<qv::app::PageParams> {
    using T = qv::app::PageParams;
    static constexpr std::string_view name = "PageParams";
    static inline const auto fields = std::tuple{
        defaulted("current", &T::current),
        defaulted("size", &T::size),
    };
};
