/*
 * Registers the account and OAuth commands, each of which reads its arguments, calls one daemon
 * route and wraps the reply. The list and the OAuth result fall back through data_or_default when
 * the daemon gives no data. The other account commands only report whether the daemon accepted the
 * call. Both authorisation commands go through open_auth_url: it fetches an address from the
 * daemon, lets only http and https addresses pass is_web_address, hands the address to the opener,
 * and for X then tests the address prefix.
 */
#include "commands/account.hpp"

#include "commands/forward.hpp"
#include "server/query_params.hpp"

namespace qv::app {

namespace {

bool is_web_address(std::string_view url) {
    auto starts = [&](std::string_view scheme) {
        // A url shorter than the scheme cannot start with it, and this test also keeps url[i]
        // below within range.
        if (url.size() < scheme.size()) return false;
        for (std::size_t i = 0; i < scheme.size(); ++i) {
            char c = url[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != scheme[i]) return false;
        }
        return true;
    };
    return starts("http://") || starts("https://");
}

}  // namespace

AppResult<void> open_auth_url(const DaemonClient& daemon, shell::Opener& opener, std::string_view route,
                              const OAuthUrlBody& body, std::string_view no_data,
                              std::optional<std::string_view> x_prefix) {
    // Both a failed call and a reply that require_data refuses (reported with the no_data text)
    // end here as the error, which is returned unchanged.
    auto url = require_data(daemon.post<std::string>(route, body), no_data);
    if (!url) return std::unexpected(std::move(url.error()));
    // The address comes from another process: anything but a web address could start a program.
    if (!is_web_address(*url)) return std::unexpected(AppError::message("打开授权地址失败: 仅支持 http/https 链接"));
    // The address is opened before the prefix test. For example, an X address on another host
    // reaches the browser first and only then returns the configuration hint.
    if (auto opened = opener.open_url(*url); !opened) {
        return std::unexpected(AppError::message("打开授权地址失败: " + opened.error()));
    }
    // Only the X command passes a prefix; for YouTube x_prefix is nullopt and any http or https
    // address succeeds.
    if (x_prefix && !url->starts_with(*x_prefix)) {
        return std::unexpected(AppError::message("请根据操作手册完成 X API Key & Secret 的配置"));
    }
    return {};
}

void install_account_commands(CommandRegistry& registry, shell::Opener& opener) {
    // The list reply goes through data_or_default before views_of, so a reply without data gives a
    // default list rather than an error.
    registry.set("get_accounts", daemon_command([](const Args&, const DaemonClient& daemon, AppState&) {
        return to_result(views_of<Account>(data_or_default(daemon.get<std::vector<AccountRaw>>("/account/list"))));
    }));
    registry.set("login_account", daemon_command([](const Args& args, const DaemonClient& daemon, AppState&) {
        // The proxy and aid are optional and go in the body as given; the required platformId
        // becomes the last segment of the route.
        LoginAccountBody body{args.optional<std::string>("proxy"), args.optional<std::uint64_t>("aid")};
        return accepted(daemon.post<nlohmann::json>(id_route("/account/login/", args.get<std::uint64_t>("platformId")), body));
    }));
    registry.set("open_account_manager", daemon_command([](const Args& args, const DaemonClient& daemon, AppState&) {
        const auto aids = args.get<std::vector<std::uint64_t>>("aids");
        // All aids go into the query string under the one key aid, and the post itself carries
        // only an empty JSON object.
        const std::string query = QueryParamsBuilder().add_multi("aid", aids).build();
        return accepted(daemon.post<nlohmann::json>("/account/openManager?" + query, nlohmann::json::object()));
    }));
    registry.set("delete_account", daemon_command([](const Args& args, const DaemonClient& daemon, AppState&) {
        return accepted(daemon.del<nlohmann::json>(id_route("/account/delete/", args.get<std::uint64_t>("aid"))));
    }));
    registry.set("set_account_fingerprint", daemon_command([](const Args& args, const DaemonClient& daemon, AppState&) {
        // The flags are taken as free JSON and sent unchanged; the aid appears both in the body
        // and in the route.
        SetFingerprintBody body{args.get<std::uint64_t>("aid"), args.json("flags")};
        return accepted(daemon.post<nlohmann::json>(id_route("/account/setFingerprint/", body.aid), body));
    }));
    registry.set("set_account_remark", daemon_command([](const Args& args, const DaemonClient& daemon, AppState&) {
        SetRemarkBody body{args.get<std::string>("remark")};
        return accepted(daemon.post<nlohmann::json>(id_route("/account/setRemark/", args.get<std::uint64_t>("aid")), body));
    }));
    registry.set("set_account_sort", daemon_command([](const Args& args, const DaemonClient& daemon, AppState&) {
        SetSortBody body{args.get<std::uint32_t>("sort")};
        return accepted(daemon.post<nlohmann::json>(id_route("/account/setSort/", args.get<std::uint64_t>("aid")), body));
    }));
    registry.set("bind_proxy", daemon_command([](const Args& args, const DaemonClient& daemon, AppState&) {
        BindProxyBody body{args.get<std::uint64_t>("accountId"), args.get<std::uint64_t>("proxyId")};
        return accepted(daemon.post<nlohmann::json>("/account/bind/proxy", body));
    }));
    registry.set("unbind_proxy", daemon_command([](const Args& args, const DaemonClient& daemon, AppState&) {
        return accepted(daemon.post<nlohmann::json>(id_route("/account/unbind/proxy/", args.get<std::uint64_t>("aid")),
                                                    nlohmann::json::object()));
    }));

    // Builds one command per authorisation route. The route, no_data and prefix views are captured
    // by value, so the texts they point at must outlive the registry; the literals and kXApiPrefix
    // passed below meet that.
    auto auth_url = [&opener](std::string_view route, std::string_view no_data, std::optional<std::string_view> prefix) {
        return daemon_command([&opener, route, no_data, prefix](const Args& args, const DaemonClient& daemon,
                                                                 AppState&) -> AppResult<json::Text> {
            auto opened = open_auth_url(daemon, opener, route, OAuthUrlBody{args.optional<std::string>("proxy")},
                                        no_data, prefix);
            if (!opened) return std::unexpected(std::move(opened.error()));
            // On success the interface gets null: the address is opened, not returned.
            return nlohmann::json(nullptr);
        });
    };
    // Passing kXApiPrefix means an X address not on X's API host fails with the configuration
    // hint.
    registry.set("x_auth_url", auth_url("/x/authUrl", "获取 X 授权地址失败", kXApiPrefix));
    registry.set("youtube_auth_url", auth_url("/youtube/authUrl", "获取 YouTube 授权地址失败", std::nullopt));
    registry.set("oauth_auth_res", daemon_command([](const Args&, const DaemonClient& daemon, AppState&) {
        // No data: no authorisation under way, which the interface reads as finished.
        return to_result(data_or_default(daemon.get<OAuthAuthRes>("/oauth/authRes")));
    }));
}

}  // namespace qv::app
