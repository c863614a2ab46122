/*
 * Declares the editor's records with the daemon, each with its Record table: the stored custom
 * style sheet, the body that saves it, and the bodies and reply of a document conversion.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "json/codec.hpp"

// The editor's records with the daemon: its custom style sheet and the document-conversion bodies.
namespace qv::app {

struct EditorStyleConfig {
    // id and user_id are defaulted, so a missing key leaves them empty.
    std::optional<std::int64_t> id;
    std::optional<std::int64_t> user_id;
    std::string custom_css;  // missing: empty; null: an error
};

struct SaveEditorStyleBody {
    // Required when read, so a save without custom_css fails to decode, even though an empty
    // string would be accepted.
    std::string custom_css;
};

struct PandocInputBody {
    std::string input;
};

struct PandocOutputBody {
    // Both keys are required; neither has a default.
    std::string markdown;
    std::string output;
};

struct PandocOutputAck {
    // A missing path leaves this empty, because its table marks it defaulted.
    std::optional<std::string> path;
};

}  // namespace qv::app

template <>
struct qv::json::Record<qv::app::EditorStyleConfig> {
    using T = qv::app::EditorStyleConfig;
    static constexpr std::string_view name = "EditorStyleConfig";
    static inline const auto fields = std::tuple{
        defaulted("id", &T::id),
        defaulted("user_id", &T::user_id),
        defaulted("custom_css", &T::custom_css),
    };
};

template <>
struct qv::json::Record<qv::app::SaveEditorStyleBody> {
    using T = qv::app::SaveEditorStyleBody;
    static constexpr std::string_view name = "SaveEditorStyleBody";
    static inline const auto fields = std::tuple{required("custom_css", &T::custom_css)};
};

template <>
struct qv::json::Record<qv::app::PandocInputBody> {
    using T = qv::app::PandocInputBody;
    static constexpr std::string_view name = "PandocInputBody";
    static inline const auto fields = std::tuple{required("input", &T::input)};
};

template <>
struct qv::json::Record<qv::app::PandocOutputBody> {
    using T = qv::app::PandocOutputBody;
    static constexpr std::string_view name = "PandocOutputBody";
    static inline const auto fields = std::tuple{required("markdown", &T::markdown), required("output", &T::output)};
};

template <>
struct qv::json::Record<qv::app::PandocOutputAck> {
    using T = qv::app::PandocOutputAck;
    static constexpr std::string_view name = "PandocOutputAck";
    static inline const auto fields = std::tuple{defaulted("path", &T::path)};
};
