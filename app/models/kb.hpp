/*
 * Declares the bodies of the knowledge-base commands and the query of the generations listing,
 * each with a Record table. The commands cover knowledge bases, article and URL imports, feeds,
 * index rebuilds and language-model settings. The tables decide what a missing key means when a
 * body is read: required keys must be there, defaulted ones fall back to the member's zero or
 * empty value, and optional ones stay empty.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "json/codec.hpp"

// Request records of the knowledge-base commands. The keys are the service's own, the same in the
// page's object, here and in the service's request records; none has an alias. Every record is
// written with every key (absent ones as "", 0 or false), so the service never falls back on a
// default of its own, except the chunk values of an article import, which are left out when the
// page gave none so that the service's split defaults apply.
namespace qv::app {

struct KnowledgeBaseBody {
    // Only name is required; a missing description becomes an empty string.
    std::string name;
    std::string description;
};

struct ImportArticleBody {
    std::string title;
    std::string content;
    std::string content_type;
    // Optional with when_present, unlike ImportURLBody's plain integers, so leaving chunk_size
    // unset keeps the key out of the body altogether.
    std::optional<std::int32_t> chunk_size;
    std::optional<std::int32_t> chunk_overlap;
};

// Only url is required; chunk values missing from the page decode as 0 and are sent as 0.
struct ImportURLBody {
    std::string url;
    std::string title;
    std::string content_type;
    std::int32_t chunk_size = 0;
    std::int32_t chunk_overlap = 0;
};

struct CreateFeedBody {
    std::string url;
    std::string title;
    std::string description;
    // interval_minutes and the chunk values default to 0, and fetch_now to false. Nothing here
    // checks that the overlap is below the chunk size.
    std::int32_t interval_minutes = 0;
    bool fetch_now = false;
    std::int32_t chunk_size = 0;
    std::int32_t chunk_overlap = 0;
};

// Both keys are defaulted, so an empty object decodes as two zeros.
struct FetchFeedBody {
    std::int32_t chunk_size = 0;
    std::int32_t chunk_overlap = 0;
};

struct SetFeedEnabledBody {
    // enabled is required in its table, so the member's false default applies only when the struct
    // is built in code.
    bool enabled = false;
};

struct RebuildIndexesBody {
    // new_dim is required; nothing here checks that it is positive.
    std::int32_t new_dim = 0;
};

// Carries provider keys: never logged, stored or put in an event.
struct LLMConfigBody {
    // Three groups of provider, key, base URL and model settings: the unprefixed group, the embed_
    // group and the image_ group. Every key is defaulted, so an empty object decodes as all empty
    // strings and zeros.
    std::string id;
    std::string provider;
    std::string api_key;
    std::string base_url;
    std::string model;
    std::string embed_provider;
    std::string embed_api_key;
    std::string embed_base_url;
    std::string embed_model;
    // embed_dim is 0 when the page gives none, and it is sent as 0.
    std::int32_t embed_dim = 0;
    std::string image_provider;
    std::string image_api_key;
    std::string image_base_url;
    std::string image_model;
    std::int32_t max_context = 0;
};

struct LLMModelsBody {
    // The same three keys as the unprefixed group of LLMConfigBody, each defaulting to an empty
    // string.
    std::string provider;
    std::string api_key;
    std::string base_url;
};

// Not a body: its present fields become query pairs.
struct GenerationsQuery {
    // All six keys are optional in the table, so a record decoded from the page may carry any
    // subset of them.
    std::optional<std::string> knowledge_base_id;
    std::optional<std::string> type;
    std::optional<std::string> status;
    std::optional<std::string> since;
    std::optional<std::uint32_t> current;
    std::optional<std::uint32_t> size;
};

}  // namespace qv::app

template <>
struct qv::json::Record<qv::app::KnowledgeBaseBody> {
    using T = qv::app::KnowledgeBaseBody;
    static constexpr std::string_view name = "KnowledgeBaseBody";
    static inline const auto fields = std::tuple{
        required("name", &T::name),
        defaulted("description", &T::description),
    };
};

template <>
struct qv::json::Record<qv::app::ImportArticleBody> {
    using T = qv::app::ImportArticleBody;
    static constexpr std::string_view name = "ImportArticleBody";
    // The three texts are required; only the chunk values may be missing.
    static inline const auto fields = std::tuple{
        required("title", &T::title),
        required("content", &T::content),
        required("content_type", &T::content_type),
        optional("chunk_size", &T::chunk_size).when_present(),
        optional("chunk_overlap", &T::chunk_overlap).when_present(),
    };
};

template <>
struct qv::json::Record<qv::app::ImportURLBody> {
    using T = qv::app::ImportURLBody;
    static constexpr std::string_view name = "ImportURLBody";
    static inline const auto fields = std::tuple{
        required("url", &T::url),
        defaulted("title", &T::title),
        defaulted("content_type", &T::content_type),
        defaulted("chunk_size", &T::chunk_size),
        defaulted("chunk_overlap", &T::chunk_overlap),
    };
};

template <>
struct qv::json::Record<qv::app::CreateFeedBody> {
    using T = qv::app::CreateFeedBody;
    static constexpr std::string_view name = "CreateFeedBody";
    static inline const auto fields = std::tuple{
        required("url", &T::url),
        defaulted("title", &T::title),
        defaulted("description", &T::description),
        defaulted("interval_minutes", &T::interval_minutes),
        defaulted("fetch_now", &T::fetch_now),
        defaulted("chunk_size", &T::chunk_size),
        defaulted("chunk_overlap", &T::chunk_overlap),
    };
};

template <>
struct qv::json::Record<qv::app::FetchFeedBody> {
    using T = qv::app::FetchFeedBody;
    static constexpr std::string_view name = "FetchFeedBody";
    static inline const auto fields = std::tuple{
        defaulted("chunk_size", &T::chunk_size),
        defaulted("chunk_overlap", &T::chunk_overlap),
    };
};

template <>
struct qv::json::Record<qv::app::SetFeedEnabledBody> {
    using T = qv::app::SetFeedEnabledBody;
    static constexpr std::string_view name = "SetFeedEnabledBody";
    static inline const auto fields = std::tuple{required("enabled", &T::enabled)};
};

template <>
struct qv::json::Record<qv::app::RebuildIndexesBody> {
    using T = qv::app::RebuildIndexesBody;
    static constexpr std::string_view name = "RebuildIndexesBody";
    static inline const auto fields = std::tuple{required("new_dim", &T::new_dim)};
};

template <>
struct qv::json::Record<qv::app::LLMConfigBody> {
    using T = qv::app::LLMConfigBody;
    static constexpr std::string_view name = "LLMConfigBody";
    static inline const auto fields = std::tuple{
        defaulted("id", &T::id),
        defaulted("provider", &T::provider),
        defaulted("api_key", &T::api_key),
        defaulted("base_url", &T::base_url),
        defaulted("model", &T::model),
        defaulted("embed_provider", &T::embed_provider),
        defaulted("embed_api_key", &T::embed_api_key),
        defaulted("embed_base_url", &T::embed_base_url),
        defaulted("embed_model", &T::embed_model),
        defaulted("embed_dim", &T::embed_dim),
        defaulted("image_provider", &T::image_provider),
        defaulted("image_api_key", &T::image_api_key),
        defaulted("image_base_url", &T::image_base_url),
        defaulted("image_model", &T::image_model),
        defaulted("max_context", &T::max_context),
    };
};

template <>
struct qv::json::Record<qv::app::LLMModelsBody> {
    using T = qv::app::LLMModelsBody;
    static constexpr std::string_view name = "LLMModelsBody";
    static inline const auto fields = std::tuple{
        defaulted("provider", &T::provider),
        defaulted("api_key", &T::api_key),
        defaulted("base_url", &T::base_url),
    };
};

template <>
struct qv::json::Record<qv::app::GenerationsQuery> {
    using T = qv::app::GenerationsQuery;
    static constexpr std::string_view name = "GenerationsQuery";
    static inline const auto fields = std::tuple{
        optional("knowledge_base_id", &T::knowledge_base_id),
        optional("type", &T::type),
        optional("status", &T::status),
        optional("since", &T::since),
        optional("current", &T::current),
        optional("size", &T::size),
    };
};
