/*
 * Registers the proxy commands, each a daemon_command sending one request to the daemon: a
 * filtered list, create and update from one shared body, delete, single and batch checks, and
 * import or export against a file path. proxy_list_path and proxy_export_path build the
 * query-string routes and, outside the anonymous namespace, have external linkage.
 */
#include "commands/proxy.hpp"

#include "commands/forward.hpp"
#include "commands/sys.hpp"
#include "models/proxy.hpp"
#include "server/query_params.hpp"
#include "text/percent.hpp"

#include <vector>

namespace qv::app {

// Only the exact words "available" and "unavailable" set the health filter; any other value, or
// none, leaves health out. An empty keyword is dropped just like a missing one.
std::string proxy_list_path(const std::optional<std::string>& keyword, const std::optional<std::string>& health) {
    std::optional<bool> healthy;
    if (health == "available") healthy = true;
    if (health == "unavailable") healthy = false;
    const std::string query = QueryParamsBuilder()
                                  .add_optional("keyword", keyword && !keyword->empty() ? keyword : std::nullopt)
                                  .add_optional("health", healthy)
                                  .build();
    // When the built query is empty the route stays /proxy/list, with no trailing question mark.
    return query.empty() ? std::string("/proxy/list") : "/proxy/list?" + query;
}

std::string proxy_export_path(std::string_view path) {
    // The path is percent-encoded, so spaces, ampersands or question marks in it cannot split the
    // query string.
    return "/proxy/export?path=" + text::percent_encode(path);
}

namespace {

// Scheme, host and port are read with get; username and password are read with optional, so a
// proxy without credentials can be sent.
ProxyBody proxy_body(const Args& args) {
    return ProxyBody{
        .scheme = args.get<std::string>("scheme"),
        .host = args.get<std::string>("host"),
        .port = args.get<std::uint16_t>("port"),
        .username = args.optional<std::string>("username"),
        .password = args.optional<std::string>("password"),
    };
}

}  // namespace

void install_proxy_commands(CommandRegistry& registry) {
    registry.set("get_proxies", daemon_command([](const Args& args, const DaemonClient& daemon, AppState&) {
        const std::string path =
            proxy_list_path(args.optional<std::string>("keyword"), args.optional<std::string>("health"));
        // Proxies are returned as the daemon gives them, with no views_of step as in the platform
        // and set lists.
        return to_result(data_or_default(daemon.get<std::vector<Proxy>>(path)));
    }));
    registry.set("create_proxy", daemon_command([](const Args& args, const DaemonClient& daemon, AppState&) {
        return accepted(daemon.post<nlohmann::json>("/proxy/create", proxy_body(args)));
    }));
    registry.set("update_proxy", daemon_command([](const Args& args, const DaemonClient& daemon, AppState&) {
        const auto path = id_route("/proxy/update/", args.get<std::uint64_t>("pid"));
        return accepted(daemon.post<nlohmann::json>(path, proxy_body(args)));
    }));
    registry.set("delete_proxy", daemon_command([](const Args& args, const DaemonClient& daemon, AppState&) {
        return accepted(daemon.del<nlohmann::json>(id_route("/proxy/delete/", args.get<std::uint64_t>("pid"))));
    }));
    registry.set("check_proxy", daemon_command([](const Args& args, const DaemonClient& daemon, AppState&) {
        const auto path = id_route("/proxy/check/", args.get<std::uint64_t>("pid"));
        return accepted(daemon.post<nlohmann::json>(path, nlohmann::json::object()));
    }));
    registry.set("batch_check_proxies", daemon_command([](const Args&, const DaemonClient& daemon, AppState&) {
        return to_result(data_or_default(daemon.post<BatchCheckResult>("/proxy/batch/check", nlohmann::json::object())));
    }));
    registry.set("import_proxies", daemon_command([](const Args& args, const DaemonClient& daemon, AppState&) {
        auto path = path_for_daemon(args, "path");
        // When path_for_daemon fails, its error becomes the command's result and no request is
        // sent.
        if (!path) return AppResult<json::Text>(std::unexpected(path.error()));
        return accepted(daemon.post<nlohmann::json>("/proxy/import", SysPathBody{std::move(*path)}));
    }));
    registry.set("export_proxies", daemon_command([](const Args& args, const DaemonClient& daemon, AppState&) {
        auto path = path_for_daemon(args, "path");
        if (!path) return AppResult<json::Text>(std::unexpected(path.error()));
        // Export is a GET carrying the path in its query string, while import POSTs the path
        // inside a SysPathBody.
        return accepted(daemon.get<nlohmann::json>(proxy_export_path(*path)));
    }));
}

}  // namespace qv::app
