/*
 * Declares the article records in four groups: raw records decoded from the daemon, the list
 * argument the interface passes in, the records written back to the interface, and the bodies sent
 * to the daemon. Each record is paired with a json::Record table that names it and maps its
 * members to JSON keys. Raw records reach the interface only through the static from functions of
 * Article, ArticleDetail and ArticleListResponse, which reshape them, while the bodies are written
 * as they stand. The raw and interface records use snake_case keys, and the bodies use camelCase
 * for their flags and temp ids.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "json/codec.hpp"
#include "models/page_params.hpp"

// The content library's records: what the automation daemon returns for its items, what the
// interface receives, and the bodies sent back. The daemon's records take every key as optional;
// the interface's always carry every key, null for an absent value.
namespace qv::app {

// ---- read from the daemon ----

struct PublishDataRaw {
    // article_cover reads thumb, files, markdown and auto_thumb from this record. content,
    // sync_draft and headless are decoded, but none of the conversions here copies them into an
    // interface record.
    std::optional<std::string> title;
    std::optional<std::string> desc;
    std::optional<std::vector<std::string>> files;
    std::optional<std::vector<std::string>> thumb;
    std::optional<std::string> content;
    std::optional<std::string> markdown;
    std::optional<bool> auto_thumb;
    std::optional<bool> sync_draft;
    std::optional<bool> headless;
};

// Its top-level title and desc are used only when publish_data lacks its own.
struct ArticleRaw {
    std::optional<std::int64_t> id;
    std::optional<std::string> title;
    std::optional<std::string> desc;
    std::optional<std::string> cover;
    std::optional<std::string> created_at;
    std::optional<std::string> updated_at;
    std::optional<PublishDataRaw> publish_data;
    // Decoded, but none of the conversions here reads it.
    std::optional<std::string> pub_hash;
    std::optional<std::int64_t> status;
    std::optional<std::int64_t> publish_status;
    // article_cover gives the values 1 and 3 their own cover rules; any other value, and absence,
    // takes the general path.
    std::optional<std::int64_t> publish_type;
};

// Missing keys are 0; null is an error.
struct ArticlePager {
    // Only total reaches the response; size and current are decoded and then dropped.
    std::uint64_t total = 0;
    std::uint64_t size = 0;
    std::uint64_t current = 0;
};

struct ArticleListData {
    std::vector<ArticleRaw> list;  // missing: empty; null: an error
    // An absent pager makes the response total 0.
    std::optional<ArticlePager> pager;
};

// ---- IPC argument ----

using ArticlePageParams = PageParams;

struct ArticleListParams {
    ArticlePageParams page;
    std::optional<std::uint8_t> type;
    std::optional<std::int64_t> status;
};

// ---- written to the interface ----

struct Article {
    // Filled only by from: cover is derived, title and desc are each chosen between two sources,
    // and the rest is copied.
    std::optional<std::int64_t> id;
    std::optional<std::string> title;
    std::optional<std::string> desc;
    std::optional<std::string> cover;
    std::optional<std::int64_t> status;
    std::optional<std::int64_t> publish_status;
    std::optional<std::int64_t> publish_type;
    std::optional<std::string> created_at;
    std::optional<std::string> updated_at;

    static Article from(ArticleRaw raw);
};

// ArticleDetail::from builds this positionally as title, desc, files, thumb, markdown, so
// reordering two members of the same type would still compile but swap their values.
struct PublishDataOut {
    std::optional<std::string> title;
    std::optional<std::string> desc;
    std::optional<std::vector<std::string>> files;
    std::optional<std::vector<std::string>> thumb;
    std::optional<std::string> markdown;
};

// ArticleDetail::from fills this with designated initializers, which must follow member order, so
// reordering the members stops it compiling.
struct ArticleDetail {
    std::optional<std::int64_t> id;
    std::optional<std::int64_t> publish_type;
    std::optional<std::int64_t> status;
    std::optional<PublishDataOut> publish_data;

    static ArticleDetail from(ArticleRaw raw);
};

struct ArticleListResponse {
    std::vector<Article> list;
    std::uint64_t total = 0;
    // These defaults match the value_or fallbacks in from: page 1, 20 per page.
    std::uint64_t page = 1;
    std::uint64_t page_size = 20;

    // The page as the interface asked for it; the daemon's own page figures are not used.
    static ArticleListResponse from(ArticleListData data, const ArticleListParams& params);
};

// The cover a list row shows: the item's own, its first chosen cover, an article's first local
// Markdown image, or its first file; a video never falls back to its file.
std::optional<std::string> article_cover(const ArticleRaw& raw);

// ---- bodies sent to the daemon ----

// The body of a new image-text post and of a new video.
struct CreateMediaBody {
    std::string title;
    std::string desc;
    std::vector<std::string> files;
    std::vector<std::string> thumb;
};

// Unlike SaveBody, it carries sync_draft and headless, and all seven keys are required in its
// table.
struct UpdateBody {
    std::string title;
    std::string desc;
    std::vector<std::string> files;
    std::vector<std::string> thumb;
    bool auto_thumb = false;
    bool sync_draft = false;
    bool headless = false;
};

struct CreateArticleBody {
    std::string title;
};

struct PrepareSaveBody {
    std::optional<std::int64_t> temp_id;  // left out when absent
    std::string title;
    std::string desc;
    std::vector<std::string> files;
    std::string content;
    std::string markdown;
};

struct SaveBody {
    // Written under the key tempID, with a capital D, while PrepareSaveBody's optional id uses
    // tempId; the two spellings are separate table entries.
    std::int64_t temp_id = 0;
    std::string title;
    std::string desc;
    std::vector<std::string> files;
    bool auto_thumb = false;
    std::vector<std::string> thumb;
};

// The log form of a save body: field names, texts quoted with escapes, lists in brackets.
std::string debug_string(const SaveBody& body);

}  // namespace qv::app

// The daemon's publish data uses camelCase for its three flags and plain names for everything
// else. Every key is optional, so a missing key leaves its member empty.
template <>
struct qv::json::Record<qv::app::PublishDataRaw> {
    using T = qv::app::PublishDataRaw;
    static constexpr std::string_view name = "PublishDataRaw";
    static inline const auto fields = std::tuple{
        optional("title", &T::title),       optional("desc", &T::desc),
        optional("files", &T::files),       optional("thumb", &T::thumb),
        optional("content", &T::content),   optional("markdown", &T::markdown),
        optional("autoThumb", &T::auto_thumb), optional("syncDraft", &T::sync_draft),
        optional("headless", &T::headless),
    };
};

template <>
struct qv::json::Record<qv::app::ArticleRaw> {
    using T = qv::app::ArticleRaw;
    static constexpr std::string_view name = "ArticleRaw";
    // The keys match the member names one for one, and publish_data decodes as a nested
    // PublishDataRaw.
    static inline const auto fields = std::tuple{
        optional("id", &T::id),
        optional("title", &T::title),
        optional("desc", &T::desc),
        optional("cover", &T::cover),
        optional("created_at", &T::created_at),
        optional("updated_at", &T::updated_at),
        optional("publish_data", &T::publish_data),
        optional("pub_hash", &T::pub_hash),
        optional("status", &T::status),
        optional("publish_status", &T::publish_status),
        optional("publish_type", &T::publish_type),
    };
};

template <>
struct qv::json::Record<qv::app::ArticlePager> {
    using T = qv::app::ArticlePager;
    // Its record name is Pager, not ArticlePager.
    static constexpr std::string_view name = "Pager";
    static inline const auto fields = std::tuple{
        defaulted("total", &T::total),
        defaulted("size", &T::size),
        defaulted("current", &T::current),
    };
};

template <>
struct qv::json::Record<qv::app::ArticleListData> {
    using T = qv::app::ArticleListData;
    static constexpr std::string_view name = "ArticleListData";
    static inline const auto fields = std::tuple{
        defaulted("list", &T::list),
        optional("pager", &T::pager),
    };
};

template <>
struct qv::json::Record<qv::app::ArticleListParams> {
    using T = qv::app::ArticleListParams;
    static constexpr std::string_view name = "ArticleListParams";
    // page is required, so a call without it fails to decode; type and status may be left out.
    static inline const auto fields = std::tuple{
        required("page", &T::page),
        optional("type", &T::type),
        optional("status", &T::status),
    };
};

template <>
struct qv::json::Record<qv::app::Article> {
    using T = qv::app::Article;
    static constexpr std::string_view name = "Article";
    // None of these keys uses when_present, which is what keeps every key in the output.
    static inline const auto fields = std::tuple{
        optional("id", &T::id),
        optional("title", &T::title),
        optional("desc", &T::desc),
        optional("cover", &T::cover),
        optional("status", &T::status),
        optional("publish_status", &T::publish_status),
        optional("publish_type", &T::publish_type),
        optional("created_at", &T::created_at),
        optional("updated_at", &T::updated_at),
    };
};

template <>
struct qv::json::Record<qv::app::PublishDataOut> {
    using T = qv::app::PublishDataOut;
    static constexpr std::string_view name = "PublishDataOut";
    // markdown is passed on, but the raw content field has no key here.
    static inline const auto fields = std::tuple{
        optional("title", &T::title), optional("desc", &T::desc),         optional("files", &T::files),
        optional("thumb", &T::thumb), optional("markdown", &T::markdown),
    };
};

template <>
struct qv::json::Record<qv::app::ArticleDetail> {
    using T = qv::app::ArticleDetail;
    static constexpr std::string_view name = "ArticleDetail";
    // publish_data is written as null when the raw record had none.
    static inline const auto fields = std::tuple{
        optional("id", &T::id),
        optional("publish_type", &T::publish_type),
        optional("status", &T::status),
        optional("publish_data", &T::publish_data),
    };
};

template <>
struct qv::json::Record<qv::app::ArticleListResponse> {
    using T = qv::app::ArticleListResponse;
    static constexpr std::string_view name = "ArticleListResponse";
    // All four keys are required, so the response always carries list, total, page and page_size.
    static inline const auto fields = std::tuple{
        required("list", &T::list),
        required("total", &T::total),
        required("page", &T::page),
        required("page_size", &T::page_size),
    };
};

template <>
struct qv::json::Record<qv::app::CreateMediaBody> {
    using T = qv::app::CreateMediaBody;
    static constexpr std::string_view name = "CreateMediaBody";
    static inline const auto fields = std::tuple{
        required("title", &T::title),
        required("desc", &T::desc),
        required("files", &T::files),
        required("thumb", &T::thumb),
    };
};

template <>
struct qv::json::Record<qv::app::UpdateBody> {
    using T = qv::app::UpdateBody;
    static constexpr std::string_view name = "UpdateBody";
    // The three flags go out as autoThumb, syncDraft and headless, matching the raw publish-data
    // keys.
    static inline const auto fields = std::tuple{
        required("title", &T::title),          required("desc", &T::desc),
        required("files", &T::files),          required("thumb", &T::thumb),
        required("autoThumb", &T::auto_thumb), required("syncDraft", &T::sync_draft),
        required("headless", &T::headless),
    };
};

template <>
struct qv::json::Record<qv::app::CreateArticleBody> {
    using T = qv::app::CreateArticleBody;
    static constexpr std::string_view name = "CreateArticleBody";
    static inline const auto fields = std::tuple{required("title", &T::title)};
};

template <>
struct qv::json::Record<qv::app::PrepareSaveBody> {
    using T = qv::app::PrepareSaveBody;
    static constexpr std::string_view name = "PrepareSaveBody";
    static inline const auto fields = std::tuple{
        optional("tempId", &T::temp_id).when_present(),
        required("title", &T::title),
        required("desc", &T::desc),
        required("files", &T::files),
        required("content", &T::content),
        required("markdown", &T::markdown),
    };
};

template <>
struct qv::json::Record<qv::app::SaveBody> {
    using T = qv::app::SaveBody;
    static constexpr std::string_view name = "SaveBody";
    static inline const auto fields = std::tuple{
        required("tempID", &T::temp_id),       required("title", &T::title), required("desc", &T::desc),
        required("files", &T::files),          required("autoThumb", &T::auto_thumb),
        required("thumb", &T::thumb),
    };
};
