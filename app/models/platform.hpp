/*
 * Describes content platforms in two shapes: PlatformRaw mirrors the daemon's record with every
 * key optional, and Platform is the subset passed to the interface, made by Platform::from. Both
 * compare member by member, and both have a Record specialization pairing each member with a JSON
 * key that, in this file, always equals the member name.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "json/codec.hpp"

// The content platforms of the automation daemon. `PlatformRaw` is also what the daemon nests
// under `platform` in accounts and publish-setting sets.
namespace qv::app {

// Also the type of PlatSetRaw::platform, from which PlatSet::from keeps only name and icon.
struct PlatformRaw {
    std::optional<std::uint64_t> id;
    std::optional<std::string> created_at;
    std::optional<std::string> updated_at;
    std::optional<std::string> name;
    std::optional<std::string> plat_type;
    std::optional<std::string> icon;  // an image address or SVG markup
    std::optional<std::string> login_path;
    std::optional<std::uint8_t> status;  // 2 supported, 1 in development
    std::optional<bool> article;
    std::optional<bool> graph_text;
    std::optional<bool> video;

    // Defaulted equality compares every member, absent optionals included, so two records differ
    // when one has a key the other lacks.
    friend bool operator==(const PlatformRaw&, const PlatformRaw&) = default;
};

// The interface's view: times and the login path stay behind.
struct Platform {
    std::optional<std::uint64_t> id;
    std::optional<std::string> name;
    std::optional<std::string> plat_type;
    std::optional<std::string> icon;
    std::optional<std::uint8_t> status;
    std::optional<bool> article;
    std::optional<bool> graph_text;
    std::optional<bool> video;

    // Takes raw by value so a caller can move it in; its strings are moved out, and created_at,
    // updated_at and login_path are not carried over.
    static Platform from(PlatformRaw raw);

    friend bool operator==(const Platform&, const Platform&) = default;
};

}  // namespace qv::app

template <>
struct qv::json::Record<qv::app::PlatformRaw> {
    using T = qv::app::PlatformRaw;
    static constexpr std::string_view name = "PlatformRaw";
    static inline const auto fields = std::tuple{
        optional("id", &T::id),
        optional("created_at", &T::created_at),
        optional("updated_at", &T::updated_at),
        optional("name", &T::name),
        optional("plat_type", &T::plat_type),
        optional("icon", &T::icon),
        optional("login_path", &T::login_path),
        optional("status", &T::status),
        optional("article", &T::article),
        optional("graph_text", &T::graph_text),
        optional("video", &T::video),
    };
};

template <>
struct qv::json::Record<qv::app::Platform> {
    using T = qv::app::Platform;
    static constexpr std::string_view name = "Platform";
    static inline const auto fields = std::tuple{
        optional("id", &T::id),
        optional("name", &T::name),
        optional("plat_type", &T::plat_type),
        optional("icon", &T::icon),
        optional("status", &T::status),
        optional("article", &T::article),
        optional("graph_text", &T::graph_text),
        optional("video", &T::video),
    };
};
