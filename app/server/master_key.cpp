/*
 * Sends the signed-in user's open id to the local knowledge-base service as its master key, and
 * records acceptance in the shared kb_data flag so later calls return at once.
 * inject_master_key_if_logged_in gathers the connection and user from AppState, posts the key and
 * logs failures instead of returning them. master_key_accepted judges the reply by its body, not
 * its HTTP status.
 */
#include "server/master_key.hpp"

#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "http/client.hpp"
#include "text/utf8.hpp"
#include "text/whitespace.hpp"

namespace qv::app {

bool master_key_accepted(std::string_view reply_body) {
    // Parsing without exceptions yields a discarded value on malformed text, so bad bodies answer
    // false. For example, {"code":425,"msg":"master key already set"} answers true, while a bare
    // {"code":425} answers false.
    auto j = nlohmann::json::parse(reply_body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return false;
    auto code = j.find("code");
    if (code == j.end() || !code->is_number_integer()) return false;
    const auto value = code->get<std::int64_t>();
    if (value == 200 || value == 0) return true;
    if (value != 425) return false;
    auto msg = j.find("msg");
    return msg != j.end() && msg->is_string() &&
           msg->get<std::string>().find("master key already set") != std::string::npos;
}

void inject_master_key_if_logged_in(AppState& state, const LogLine& log) {
    // This is checked first so that a key already held by this service process costs no request.
    // The flag is set further down, and only for an accepted reply.
    if (state.kb_data.with([](KbServerData& d) { return d.master_key_injected; })) return;
    auto conn = state.get_kb_connection_info();
    if (!conn) return;
    auto key = state.server_data.with([](ServerData& d) -> std::optional<std::string> {
        if (!d.user) return std::nullopt;
        return d.user->open_id;
    });
    // An absent user or a blank open id sends nothing and leaves the flag unset, so a later call
    // tries again.
    if (!key || text::trim(*key).empty()) return;

    http::Request req{.method = "POST", .url = fmt::format("http://127.0.0.1:{}/api/v1/config/master-key", conn->port)};
    req.add_header("Authorization", conn->token);
    req.set_json(nlohmann::json{{"key", *key}}.dump());
    req.total_timeout = std::chrono::seconds(5);
    // The service is reached on loopback, so the request bypasses any proxy profile and gives up
    // after five seconds.
    req.proxy = http::ProxyProfile::direct();
    auto reply = http::send(req);
    if (!reply) {
        write_log(log, fmt::format("[kb] 注入主密钥请求失败: {}", reply.error().message));
        return;
    }
    // The status appears only in the failure log; acceptance is decided from the body.
    const int status = reply->head.status;
    if (master_key_accepted(reply->body)) {
        state.kb_data.with([](KbServerData& d) { d.master_key_injected = true; });
        return;
    }
    write_log(log, fmt::format("[kb] 注入主密钥失败: HTTP {} {} {}", status, reply->head.reason,
                               text::decode_lossy(reply->body)));
}

}  // namespace qv::app
