/*
 * Holds the publish-setting set records in three shapes: PlatSetRaw as the daemon sends it, with
 * its platform nested as a PlatformRaw; PlatSet as handed to the interface, with that platform
 * reduced to a name and an icon; and PlatSetBody as sent for create and update. PlatSet::from is
 * the step from the raw form to the view. Each Record specialization pairs the JSON keys with the
 * members, and the member default_ carries the key "default", a reserved word in C++.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <nlohmann/json.hpp>

#include "json/codec.hpp"
#include "models/platform.hpp"

// Publish-setting sets: named bundles of one platform's publish parameters, kept by the daemon.
// `setting` travels as free JSON; its format is the interface's.
namespace qv::app {

struct PlatSetRaw {
    std::optional<std::uint64_t> id;
    std::optional<std::string> created_at;
    std::optional<std::string> updated_at;
    std::optional<bool> default_;
    std::optional<bool> enable;
    // Free JSON rather than optional: a default-constructed nlohmann::json is null, so a fresh
    // record starts with a null setting.
    nlohmann::json setting;
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::optional<std::uint64_t> platform_id;
    std::optional<PlatformRaw> platform;
};

// Flattened view for the interface: platform_name and platform_icon replace the nested platform
// and stay absent when the raw record had none.
struct PlatSet {
    std::optional<std::uint64_t> id;
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::optional<bool> default_;
    std::optional<bool> enable;
    nlohmann::json setting;
    std::optional<std::uint64_t> platform_id;
    std::optional<std::string> platform_name;
    std::optional<std::string> platform_icon;
    std::optional<std::string> created_at;
    std::optional<std::string> updated_at;

    static PlatSet from(PlatSetRaw raw);
};

// The body of both create and update; the set's id travels in the update's route.
struct PlatSetBody {
    std::string name;
    std::string description;
    std::uint64_t platform_id = 0;
    nlohmann::json setting;  // null: the key is left out
};

}  // namespace qv::app

template <>
struct qv::json::Record<qv::app::PlatSetRaw> {
    using T = qv::app::PlatSetRaw;
    static constexpr std::string_view name = "PlatSetRaw";
    static inline const auto fields = std::tuple{
        optional("id", &T::id),
        optional("created_at", &T::created_at),
        optional("updated_at", &T::updated_at),
        optional("default", &T::default_),
        optional("enable", &T::enable),
        optional("setting", &T::setting),
        optional("name", &T::name),
        optional("description", &T::description),
        optional("platform_id", &T::platform_id),
        optional("platform", &T::platform),
    };
};

template <>
struct qv::json::Record<qv::app::PlatSet> {
    using T = qv::app::PlatSet;
    static constexpr std::string_view name = "PlatSet";
    static inline const auto fields = std::tuple{
        optional("id", &T::id),
        optional("name", &T::name),
        optional("description", &T::description),
        optional("default", &T::default_),
        optional("enable", &T::enable),
        optional("setting", &T::setting),
        optional("platform_id", &T::platform_id),
        optional("platform_name", &T::platform_name),
        optional("platform_icon", &T::platform_icon),
        optional("created_at", &T::created_at),
        optional("updated_at", &T::updated_at),
    };
};

template <>
struct qv::json::Record<qv::app::PlatSetBody> {
    using T = qv::app::PlatSetBody;
    static constexpr std::string_view name = "PlatSetBody";
    // name, description and platform_id are required keys, so they are always written, and an
    // unset body sends empty strings and platform_id 0; setting is written only when it is not
    // null.
    static inline const auto fields = std::tuple{
        required("name", &T::name),
        required("description", &T::description),
        required("platform_id", &T::platform_id),
        optional("setting", &T::setting).when_present(),
    };
};
