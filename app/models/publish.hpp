#pragma once

// The records of a publish task: the request the interface hands over and the daemon receives, and
// what the runner reads from and writes about the daemon's per-task event stream.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "json/codec.hpp"

namespace qv::app {

struct PostAccount {
    std::int64_t id = 0;
    std::string platName;
    nlohmann::json settings;  // passed through uninterpreted; null allowed but the key is required
};

struct PublishRequestBody {
    bool headless = false;
    bool syncDraft = false;
    bool closeBrowser = false;
    std::vector<PostAccount> postAccounts;
};

// One block of the stream as the interface receives it; carries no task id.
struct SseEvent {
    std::optional<std::int64_t> id;
    std::string event_type;
    nlohmann::json data;
    std::int64_t timestamp = 0;
    std::optional<std::string> msg;
};

// Payloads of the task's events to the interface, in the order the interface is given their keys.
struct PublishTaskCreated {
    std::string taskId;
    std::int64_t contentId = 0;
    std::string contentType;
    std::uint64_t accountCount = 0;
    std::vector<std::string> accountNames;
};
struct PublishQueued {
    std::string taskId;
    std::uint64_t queuePosition = 0;
};
struct PublishFinished {
    std::string taskId;
    nlohmann::json data;  // null when the block carried none that reads
};
struct PublishError {
    std::string taskId;
    std::string message;
};

struct FinishData {
    std::optional<std::string> msg;
    std::vector<bool> res;  // one per account, in the order of the request
};

}  // namespace qv::app

template <>
struct qv::json::Record<qv::app::PostAccount> {
    using T = qv::app::PostAccount;
    static constexpr std::string_view name = "PostAccount";
    static inline const auto fields =
        std::tuple{required("id", &T::id), required("platName", &T::platName), required("settings", &T::settings)};
};
template <>
struct qv::json::Record<qv::app::PublishRequestBody> {
    using T = qv::app::PublishRequestBody;
    static constexpr std::string_view name = "PublishRequestBody";
    static inline const auto fields =
        std::tuple{required("headless", &T::headless), required("syncDraft", &T::syncDraft),
                   required("closeBrowser", &T::closeBrowser), required("postAccounts", &T::postAccounts)};
};
template <>
struct qv::json::Record<qv::app::SseEvent> {
    using T = qv::app::SseEvent;
    static constexpr std::string_view name = "SseEvent";
    static inline const auto fields =
        std::tuple{optional("id", &T::id), required("event_type", &T::event_type), optional("data", &T::data),
                   required("timestamp", &T::timestamp), optional("msg", &T::msg)};
};
template <>
struct qv::json::Record<qv::app::PublishTaskCreated> {
    using T = qv::app::PublishTaskCreated;
    static constexpr std::string_view name = "PublishTaskCreated";
    static inline const auto fields =
        std::tuple{required("taskId", &T::taskId), required("contentId", &T::contentId),
                   required("contentType", &T::contentType), required("accountCount", &T::accountCount),
                   required("accountNames", &T::accountNames)};
};
template <>
struct qv::json::Record<qv::app::PublishQueued> {
    using T = qv::app::PublishQueued;
    static constexpr std::string_view name = "PublishQueued";
    static inline const auto fields =
        std::tuple{required("taskId", &T::taskId), required("queuePosition", &T::queuePosition)};
};
template <>
struct qv::json::Record<qv::app::PublishFinished> {
    using T = qv::app::PublishFinished;
    static constexpr std::string_view name = "PublishFinished";
    static inline const auto fields = std::tuple{required("taskId", &T::taskId), required("data", &T::data)};
};
template <>
struct qv::json::Record<qv::app::PublishError> {
    using T = qv::app::PublishError;
    static constexpr std::string_view name = "PublishError";
    static inline const auto fields =
        std::tuple{required("taskId", &T::taskId), required("message", &T::message)};
};
template <>
struct qv::json::Record<qv::app::FinishData> {
    using T = qv::app::FinishData;
    static constexpr std::string_view name = "FinishData";
    static inline const auto fields = std::tuple{optional("msg", &T::msg), required("res", &T::res)};
};
