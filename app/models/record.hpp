/*
 * Declares the publish-record types exchanged with the daemon: PublishRecord for a task,
 * RecordInfo for one account's result with its identity and metrics fields, RecordListResponse
 * wrapping a page of tasks with a RecordPager, the IdentityBindRequest body, IdentityCandidate,
 * and MetricHistoryPoint for one timestamped set of counts. IdentityStatus and MetricsStatus
 * travel as the upper-case strings of their EnumNames tables. Each Record specialization pairs
 * every member with a JSON key of the same name and marks which keys are required.
 */
#pragma once

// Publish records as the daemon keeps them: one record per publish task, one result per account
// under it, the work identity and metrics of each result.

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/codec.hpp"

namespace qv::app {

// The underlying uint8_t only sets the in-memory size; on the wire each value is the string paired
// with it in EnumNames below, so the enumerator order can change without changing what is read or
// written, as long as every enumerator keeps its pair.
enum class IdentityStatus : std::uint8_t { Pending, Resolving, RetryWait, Confirmed, Ambiguous, ManualRequired, Unsupported, Unknown };
// Shares the strings RETRY_WAIT, UNSUPPORTED and UNKNOWN with IdentityStatus, but each enum has
// its own table, so the same string becomes a different type depending on whether it sits in
// identity_status or metrics_status.
enum class MetricsStatus : std::uint8_t { WaitingId, Due, Syncing, Fresh, Stale, RetryWait, AuthRequired, RateLimited, NotVisible, DeletedOrPrivate, SchemaError, Unsupported, Unknown };

// The result of one publish on one account. Every key may be absent or null.
struct RecordInfo {
    std::optional<std::int64_t> id;
    std::optional<std::string> created_at;
    std::optional<std::string> updated_at;
    std::optional<std::uint8_t> publish_type;
    std::optional<std::int64_t> publish_record_id;
    std::optional<std::int64_t> account_id;
    std::optional<std::string> plat_feature;
    std::optional<std::string> canonical_work_id;
    std::optional<std::string> canonical_url;
    std::optional<IdentityStatus> identity_status;
    std::optional<std::string> identity_source;
    // Same int64_t type as IdentityCandidate::confidence, though there the key is required and
    // here it may be absent.
    std::optional<std::int64_t> identity_confidence;
    std::optional<std::int64_t> identity_attempts;
    std::optional<std::string> identity_last_error_code;
    std::optional<std::string> identity_last_error;
    std::optional<std::string> identity_next_retry_at;
    std::optional<std::string> identity_confirmed_at;
    std::optional<MetricsStatus> metrics_status;
    std::optional<std::int64_t> metrics_attempts;
    std::optional<std::string> metrics_last_error_code;
    std::optional<std::string> metrics_last_error;
    std::optional<std::string> metrics_last_synced_at;
    std::optional<std::string> metrics_next_retry_at;
    std::optional<std::string> metrics_source;
    std::optional<std::string> metrics_schema_version;
    std::optional<bool> metrics_initialized;
    std::optional<std::string> content_fingerprint;
    std::optional<std::string> scheduled_at;
    std::optional<std::string> publish_started_at;
    std::optional<std::string> publish_finished_at;
    std::optional<std::string> publish_attempt_id;
    std::optional<bool> sync_managed;
    // Same int64_t type as IdentityBindRequest::expected_version, so a value read here can be
    // placed there with no conversion.
    std::optional<std::int64_t> version;
    std::optional<std::string> link;
    // Each of the five counts is optional, so an absent count stays distinct from a count of 0;
    // MetricHistoryPoint carries the same five keys with the same types.
    std::optional<std::int64_t> read_num;
    std::optional<std::int64_t> comment_num;
    std::optional<std::int64_t> share_num;
    std::optional<std::int64_t> collect_num;
    std::optional<std::int64_t> like_num;
    std::optional<std::string> since;
    std::optional<bool> success;
    // Kept as free JSON, not optional: a default-constructed nlohmann::json is null, so this
    // member has no absent state apart from null, unlike the std::optional members around it.
    nlohmann::json setting;
    std::optional<std::string> reason;
    // Free JSON as well, so whatever shape the daemon nests under account is kept without
    // interpretation by this type.
    nlohmann::json account;
};

// One row per publish task; publish_type and status are plain small numbers, not mapped through an
// EnumNames table like the RecordInfo statuses.
struct PublishRecord {
    std::optional<std::int64_t> id;
    std::optional<std::string> created_at;
    std::optional<std::string> updated_at;
    std::optional<std::int64_t> content_id;
    std::optional<std::uint8_t> publish_type;
    std::optional<std::uint8_t> status;
    std::optional<std::string> since;
};

// Values are signed int64_t here, while PageParams holds current and size as unsigned uint64_t, so
// passing values between the two needs a conversion.
struct RecordPager {
    std::optional<std::int64_t> total;
    std::optional<std::int64_t> size;
    std::optional<std::int64_t> current;
};

struct RecordListResponse {
    // With std::optional, an absent list is nullopt while an engaged empty vector stands for a
    // page with no tasks, so a reader has to handle both.
    std::optional<std::vector<PublishRecord>> list;
    std::optional<RecordPager> pager;
};

// Every key is required in its Record, so all five are always written; a field left unset sends
// its default: an empty string, 0 or false.
struct IdentityBindRequest {
    std::string work_id;
    std::string work_url;
    std::int64_t candidate_id = 0;
    bool ack_unverified = false;
    std::int64_t expected_version = 0;
};

// work_id, confidence, source, verifiable and verified are required keys, while id, record_info_id
// and work_url may be absent; the non-optional members hold their defaults until read.
struct IdentityCandidate {
    std::optional<std::int64_t> id;
    std::optional<std::int64_t> record_info_id;
    std::string work_id;
    std::optional<std::string> work_url;
    std::int64_t confidence = 0;
    std::string source;
    bool verifiable = false;
    bool verified = false;
};

// timestamp is a required string; each count is optional, so a point may carry only some of the
// five counts.
struct MetricHistoryPoint {
    std::string timestamp;
    std::optional<std::int64_t> read_num;
    std::optional<std::int64_t> comment_num;
    std::optional<std::int64_t> share_num;
    std::optional<std::int64_t> collect_num;
    std::optional<std::int64_t> like_num;
};

}  // namespace qv::app

// Pairs each IdentityStatus with its upper-case wire string, one pair per enumerator.
template <>
struct qv::json::EnumNames<qv::app::IdentityStatus> {
    static constexpr std::string_view name = "IdentityStatus";
    static constexpr std::array names = {
        std::pair{qv::app::IdentityStatus::Pending, std::string_view("PENDING")},
        std::pair{qv::app::IdentityStatus::Resolving, std::string_view("RESOLVING")},
        std::pair{qv::app::IdentityStatus::RetryWait, std::string_view("RETRY_WAIT")},
        std::pair{qv::app::IdentityStatus::Confirmed, std::string_view("CONFIRMED")},
        std::pair{qv::app::IdentityStatus::Ambiguous, std::string_view("AMBIGUOUS")},
        std::pair{qv::app::IdentityStatus::ManualRequired, std::string_view("MANUAL_REQUIRED")},
        std::pair{qv::app::IdentityStatus::Unsupported, std::string_view("UNSUPPORTED")},
        std::pair{qv::app::IdentityStatus::Unknown, std::string_view("UNKNOWN")},
    };
    // Unknown is both the fallback and a listed pair with "UNKNOWN", so it has a string of its
    // own.
    static constexpr qv::app::IdentityStatus fallback = qv::app::IdentityStatus::Unknown;
};

// A separate table from IdentityStatus; RETRY_WAIT here maps to MetricsStatus::RetryWait, not to
// the identity value of the same string.
template <>
struct qv::json::EnumNames<qv::app::MetricsStatus> {
    static constexpr std::string_view name = "MetricsStatus";
    static constexpr std::array names = {
        std::pair{qv::app::MetricsStatus::WaitingId, std::string_view("WAITING_ID")},
        std::pair{qv::app::MetricsStatus::Due, std::string_view("DUE")},
        std::pair{qv::app::MetricsStatus::Syncing, std::string_view("SYNCING")},
        std::pair{qv::app::MetricsStatus::Fresh, std::string_view("FRESH")},
        std::pair{qv::app::MetricsStatus::Stale, std::string_view("STALE")},
        std::pair{qv::app::MetricsStatus::RetryWait, std::string_view("RETRY_WAIT")},
        std::pair{qv::app::MetricsStatus::AuthRequired, std::string_view("AUTH_REQUIRED")},
        std::pair{qv::app::MetricsStatus::RateLimited, std::string_view("RATE_LIMITED")},
        std::pair{qv::app::MetricsStatus::NotVisible, std::string_view("NOT_VISIBLE")},
        std::pair{qv::app::MetricsStatus::DeletedOrPrivate, std::string_view("DELETED_OR_PRIVATE")},
        std::pair{qv::app::MetricsStatus::SchemaError, std::string_view("SCHEMA_ERROR")},
        std::pair{qv::app::MetricsStatus::Unsupported, std::string_view("UNSUPPORTED")},
        std::pair{qv::app::MetricsStatus::Unknown, std::string_view("UNKNOWN")},
    };
    // As with IdentityStatus, the fallback Unknown is also listed, under "UNKNOWN".
    static constexpr qv::app::MetricsStatus fallback = qv::app::MetricsStatus::Unknown;
};

// All keys are optional, matching the rule that every key of a result may be absent or null; the
// fields tuple is the list of keys this specialization gives the codec, so a member added to
// RecordInfo has no key until it is listed here too.
template <>
struct qv::json::Record<qv::app::RecordInfo> {
    using T = qv::app::RecordInfo;
    static constexpr std::string_view name = "RecordInfo";
    static inline const auto fields = std::tuple{
        optional("id", &T::id),
        optional("created_at", &T::created_at),
        optional("updated_at", &T::updated_at),
        optional("publish_type", &T::publish_type),
        optional("publish_record_id", &T::publish_record_id),
        optional("account_id", &T::account_id),
        optional("plat_feature", &T::plat_feature),
        optional("canonical_work_id", &T::canonical_work_id),
        optional("canonical_url", &T::canonical_url),
        optional("identity_status", &T::identity_status),
        optional("identity_source", &T::identity_source),
        optional("identity_confidence", &T::identity_confidence),
        optional("identity_attempts", &T::identity_attempts),
        optional("identity_last_error_code", &T::identity_last_error_code),
        optional("identity_last_error", &T::identity_last_error),
        optional("identity_next_retry_at", &T::identity_next_retry_at),
        optional("identity_confirmed_at", &T::identity_confirmed_at),
        optional("metrics_status", &T::metrics_status),
        optional("metrics_attempts", &T::metrics_attempts),
        optional("metrics_last_error_code", &T::metrics_last_error_code),
        optional("metrics_last_error", &T::metrics_last_error),
        optional("metrics_last_synced_at", &T::metrics_last_synced_at),
        optional("metrics_next_retry_at", &T::metrics_next_retry_at),
        optional("metrics_source", &T::metrics_source),
        optional("metrics_schema_version", &T::metrics_schema_version),
        optional("metrics_initialized", &T::metrics_initialized),
        optional("content_fingerprint", &T::content_fingerprint),
        optional("scheduled_at", &T::scheduled_at),
        optional("publish_started_at", &T::publish_started_at),
        optional("publish_finished_at", &T::publish_finished_at),
        optional("publish_attempt_id", &T::publish_attempt_id),
        optional("sync_managed", &T::sync_managed),
        optional("version", &T::version),
        optional("link", &T::link),
        optional("read_num", &T::read_num),
        optional("comment_num", &T::comment_num),
        optional("share_num", &T::share_num),
        optional("collect_num", &T::collect_num),
        optional("like_num", &T::like_num),
        optional("since", &T::since),
        optional("success", &T::success),
        optional("setting", &T::setting),
        optional("reason", &T::reason),
        optional("account", &T::account),
    };
};
template <>
struct qv::json::Record<qv::app::PublishRecord> {
    using T = qv::app::PublishRecord;
    static constexpr std::string_view name = "PublishRecord";
    static inline const auto fields = std::tuple{
        optional("id", &T::id), optional("created_at", &T::created_at), optional("updated_at", &T::updated_at),
        optional("content_id", &T::content_id), optional("publish_type", &T::publish_type),
        optional("status", &T::status), optional("since", &T::since)};
};
template <>
struct qv::json::Record<qv::app::RecordPager> {
    using T = qv::app::RecordPager;
    // The record is named "Pager", not after the struct; its keys are still the member names.
    static constexpr std::string_view name = "Pager";
    static inline const auto fields =
        std::tuple{optional("total", &T::total), optional("size", &T::size), optional("current", &T::current)};
};
template <>
struct qv::json::Record<qv::app::RecordListResponse> {
    using T = qv::app::RecordListResponse;
    static constexpr std::string_view name = "RecordListResponse";
    // Both keys are optional, so a response missing list or pager leaves that member nullopt.
    static inline const auto fields = std::tuple{optional("list", &T::list), optional("pager", &T::pager)};
};
template <>
struct qv::json::Record<qv::app::IdentityBindRequest> {
    using T = qv::app::IdentityBindRequest;
    static constexpr std::string_view name = "IdentityBindRequest";
    static inline const auto fields =
        std::tuple{required("work_id", &T::work_id), required("work_url", &T::work_url),
                   required("candidate_id", &T::candidate_id), required("ack_unverified", &T::ack_unverified),
                   required("expected_version", &T::expected_version)};
};
template <>
struct qv::json::Record<qv::app::IdentityCandidate> {
    using T = qv::app::IdentityCandidate;
    static constexpr std::string_view name = "IdentityCandidate";
    static inline const auto fields =
        std::tuple{optional("id", &T::id), optional("record_info_id", &T::record_info_id),
                   required("work_id", &T::work_id), optional("work_url", &T::work_url),
                   required("confidence", &T::confidence), required("source", &T::source),
                   required("verifiable", &T::verifiable), required("verified", &T::verified)};
};
template <>
struct qv::json::Record<qv::app::MetricHistoryPoint> {
    using T = qv::app::MetricHistoryPoint;
    static constexpr std::string_view name = "MetricHistoryPoint";
    static inline const auto fields =
        std::tuple{required("timestamp", &T::timestamp), optional("read_num", &T::read_num),
                   optional("comment_num", &T::comment_num), optional("share_num", &T::share_num),
                   optional("collect_num", &T::collect_num), optional("like_num", &T::like_num)};
};
