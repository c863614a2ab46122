/*
 * Forwards the publish-record, metric-history and identity commands to the daemon. Each body is
 * wrapped by `daemon_command`, which supplies the `DaemonClient`. Routes are a fixed prefix with
 * the record's decimal id appended. Reads go through `to_result`, and most of them first pass
 * through `data_or_default`. Writes go through `accepted`. The list and history commands also
 * build a query string.
 */
#include <string>

#include "commands/forward.hpp"
#include "commands/publish.hpp"
#include "models/record.hpp"
#include "server/query_params.hpp"

namespace qv::app {

namespace {

// route_of("/record/info/", 7) gives "/record/info/7"; a negative id gives "/record/info/-7".
std::string route_of(std::string_view prefix, std::int64_t id) { return std::string(prefix) + std::to_string(id); }

// The query is decimal integers only, so it is written by hand.
std::string record_list_query(const Args& args) {
    std::string q;
    // `std::to_string` promotes the `uint8_t` to an integer, so status 2 is written as "2" and not
    // as a character. The trailing "&" is always followed by "size=".
    if (auto status = args.optional<std::uint8_t>("status")) q += "status=" + std::to_string(*status) + "&";
    // The argument is called "recordType", but the daemon's key is "type".
    if (auto type = args.optional<std::uint8_t>("recordType")) q += "type=" + std::to_string(*type) + "&";
    // With only status 2 given, the whole query becomes "status=2&size=10&current=1".
    q += "size=" + std::to_string(args.optional<std::int64_t>("size").value_or(10));
    q += "&current=" + std::to_string(args.optional<std::int64_t>("current").value_or(1));
    return q;
}

}  // namespace

void install_publish_record_commands(CommandRegistry& registry) {
    registry.records().add<IdentityBindRequest>();
    registry.set("get_publish_records", daemon_command([](const Args& args, const DaemonClient& daemon, AppState&) {
        // `reply` holds an optional body; a failed request is passed on as it is.
        auto reply = daemon.get<RecordListResponse>("/record/list?" + record_list_query(args));
        if (!reply) return AppResult<json::Text>(std::unexpected(reply.error()));
        // A reply that carries no data becomes an empty record list with no second field, so the
        // page always gets a list.
        return to_result(reply->value_or(RecordListResponse{std::vector<PublishRecord>{}, std::nullopt}));
    }));
    registry.set("get_record_info", daemon_command([](const Args& args, const DaemonClient& daemon, AppState&) {
        return to_result(data_or_default(
            daemon.get<std::vector<RecordInfo>>(route_of("/record/info/", args.get<std::int64_t>("prid")))));
    }));
    registry.set("delete_record", daemon_command([](const Args& args, const DaemonClient& daemon, AppState&) {
        // `prid` names the record; the history, bind, retry and candidate commands use `rid`
        // instead.
        return accepted(daemon.del<nlohmann::json>(route_of("/record/delete/", args.get<std::int64_t>("prid"))));
    }));

    registry.set("get_record_metric_history",
                 daemon_command([](const Args& args, const DaemonClient& daemon, AppState&) {
                     // "range" and "bucket" enter the query only when the caller gives them.
                     QueryParamsBuilder query;
                     query.add_optional("range", args.optional<std::string>("range"));
                     query.add_optional("bucket", args.optional<std::string>("bucket"));
                     return to_result(data_or_default(daemon.get_with_query<std::vector<MetricHistoryPoint>>(
                         route_of("/record/metrics/history/", args.get<std::int64_t>("rid")), query.build())));
                 }));
    registry.set("bind_record_identity", daemon_command([](const Args& args, const DaemonClient& daemon, AppState&) {
        // The body is the `IdentityBindRequest` whose check is registered at the top of this
        // function.
        return accepted(daemon.post<nlohmann::json>(route_of("/record/identity/bind/", args.get<std::int64_t>("rid")),
                                                    args.get<IdentityBindRequest>("request")));
    }));
    registry.set("retry_record_metrics", daemon_command([](const Args& args, const DaemonClient& daemon, AppState&) {
        // The retry routes take an empty JSON object as their body.
        return accepted(daemon.post<nlohmann::json>(route_of("/record/metrics/retry/", args.get<std::int64_t>("rid")),
                                                    nlohmann::json::object()));
    }));
    registry.set("retry_record_identity", daemon_command([](const Args& args, const DaemonClient& daemon, AppState&) {
        return accepted(daemon.post<nlohmann::json>(route_of("/record/identity/retry/", args.get<std::int64_t>("rid")),
                                                    nlohmann::json::object()));
    }));
    registry.set("get_identity_candidates", daemon_command([](const Args& args, const DaemonClient& daemon, AppState&) {
        return to_result(data_or_default(daemon.get<std::vector<IdentityCandidate>>(
            route_of("/record/identity/candidates/", args.get<std::int64_t>("rid")))));
    }));
}

}  // namespace qv::app
