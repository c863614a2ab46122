/*
 * Implements the sign-in commands on top of the daemon client, keeping the logged_in flag and the
 * cached user in AppState.server_data in step with the daemon. Sign-in validates the code locally
 * before posting it, then stores the user, runs the listener hook and injects the master key, in
 * that order. Reads answer from the cached user when there is one and ask the daemon only when the
 * flag is set but no user is cached; refresh always asks. Sign-out stops the listener, the
 * notifications and all publishing before it clears the flag.
 */
#include "commands/auth.hpp"

#include <unicode/uchar.h>

#include <deque>
#include <map>
#include <utility>

#include <nlohmann/json.hpp>

#include "commands/forward.hpp"
#include "server/master_key.hpp"
#include "server/sidecar_clients.hpp"
#include "text/utf8.hpp"
#include "text/whitespace.hpp"

namespace qv::app {

namespace {

// Alphabetic is a derived property (letters, letter numbers and the vowel signs of Indic scripts),
// which no general category gives; a lone accent such as U+0301 is neither.
bool is_letter_or_digit(char32_t cp) {
    const auto c = static_cast<UChar32>(cp);
    // Every number category counts, so a superscript '²' passes as well as '7'.
    return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(c) & U_GC_N_MASK) != 0;
}

// Sign-in sets logged_in; a later read only replaces the user copy and never changes the flag.
void store_user(AppState& state, const UserInfo& user, bool sign_in) {
    state.server_data.with([&](ServerData& d) {
        if (sign_in) d.logged_in = true;
        d.user = user;
    });
}

AppResult<json::Text> user_or_null(const std::optional<UserInfo>& user) {
    if (!user) return nlohmann::json(nullptr);
    return to_result(AppResult<UserInfo>(*user));
}

AppResult<json::Text> verify_code(const Args& args, AppState& state, const AuthHooks& hooks) {
    auto code = validate_code(args.get<std::string>("code"));
    if (!code) return std::unexpected(code.error());
    auto client = daemon_client_from_state(state);
    if (!client) return std::unexpected(client.error());
    // A response without user data becomes an error, so nothing is stored for an empty success.
    auto user = require_data(client->post<UserInfo>("/user/login", LoginRequest{*code}), "登录响应缺少用户信息");
    if (!user) return std::unexpected(user.error());
    store_user(state, *user, true);
    // The listener starts only after the user is stored, and the master key is injected after
    // that; a failed post leaves the state untouched.
    if (hooks.ensure_listener) hooks.ensure_listener();
    inject_master_key_if_logged_in(state);
    return to_result(AppResult<AuthResponse>(AuthResponse{true, "登录成功", std::move(*user)}));
}

AppResult<json::Text> get_user_info(AppState& state) {
    auto [cached, logged_in] =
        state.server_data.with([](const ServerData& d) { return std::pair(d.user, d.logged_in); });
    // A cached user is returned without contacting the daemon, though the master key is still
    // injected again.
    if (cached) {
        inject_master_key_if_logged_in(state);
        return user_or_null(cached);
    }
    // With no cached user and no sign-in the answer is null and the daemon is not asked; when
    // signed in without a copy, the user is fetched and cached.
    if (!logged_in) return nlohmann::json(nullptr);
    auto client = daemon_client_from_state(state);
    if (!client) return std::unexpected(client.error());
    auto user = client->get<UserInfo>("/user/info");
    if (!user) return std::unexpected(user.error());
    // The outer result is the request's outcome and the inner optional is the user; an empty user
    // gives null and leaves the cache as it was.
    if (!*user) return nlohmann::json(nullptr);
    store_user(state, **user, false);
    inject_master_key_if_logged_in(state);
    return user_or_null(*user);
}

AppResult<json::Text> refresh_user_info(AppState& state) {
    // Unlike get_user_info, this always asks the daemon when signed in, and it does not inject the
    // master key.
    if (!state.server_data.with([](const ServerData& d) { return d.logged_in; })) return nlohmann::json(nullptr);
    auto client = daemon_client_from_state(state);
    if (!client) return std::unexpected(client.error());
    auto user = client->get<UserInfo>("/user/info");
    if (!user) return std::unexpected(user.error());
    if (!*user) return nlohmann::json(nullptr);
    store_user(state, **user, false);
    return user_or_null(*user);
}

// Never fails: the local sign-out happens whatever the daemon says.
AppResult<json::Text> clear_auth_state(AppState& state, shell::EventSink& events, const AuthHooks& hooks) {
    if (auto client = daemon_client_from_state(state)) {
        (void)client->post<nlohmann::json>("/user/logout", nlohmann::json::object());
    }
    // The token is taken out under its lock and cancelled after the lock is released; a second
    // sign-out finds no token and cancels nothing.
    auto listener = state.sse_listener_token.with([](std::optional<CancelToken>& t) { return std::exchange(t, {}); });
    if (listener) listener->cancel();
    if (hooks.clear_notifications) hooks.clear_notifications();
    cancel_all_publishing(state, events);
    state.server_data.with([](ServerData& d) {
        d.logged_in = false;
        d.user.reset();
    });
    return nlohmann::json(nullptr);
}

}  // namespace

AppResult<std::string> validate_code(std::string_view code) {
    const std::string_view trimmed = text::trim(code);
    if (trimmed.empty()) return std::unexpected(AppError::invalid_param("验证码不能为空"));
    // The limit counts bytes of the trimmed code, not characters: 32 ASCII letters pass, but 11
    // three-byte CJK characters (33 bytes) do not.
    if (trimmed.size() > kCodeMaxBytes) return std::unexpected(AppError::invalid_param("验证码格式不正确"));
    const auto* p = reinterpret_cast<const unsigned char*>(trimmed.data());
    std::size_t at = 0;
    while (at < trimmed.size()) {
        char32_t cp = 0;
        const int len = text::decode_one(p + at, trimmed.size() - at, cp);
        // A malformed UTF-8 sequence (len <= 0) is refused like any non-letter; "  ab12 " returns
        // "ab12", and "ab-12" fails on '-'.
        if (len <= 0 || !is_letter_or_digit(cp)) {
            return std::unexpected(AppError::invalid_param("验证码只能包含字母和数字"));
        }
        at += static_cast<std::size_t>(len);
    }
    return std::string(trimmed);
}

void cancel_all_publishing(AppState& state, shell::EventSink& events) {
    // Both taken at once: a runner ending between the two would hand the front of the queue over
    // and start it after the sign-out.
    std::map<std::string, CancelToken> running;
    std::deque<QueuedPublishTask> queued;
    {
        auto tasks = state.publish_tasks.lock();
        auto queue = state.publish_queue.lock();
        running = std::exchange(*tasks, {});
        queued = std::exchange(*queue, {});
    }
    // Also announced, so the tray does not keep a task that will never end.
    for (const auto& [id, token] : running) {
        token.cancel();
        events.emit_all("publish:cancelled", {{"taskId", id}});
    }
    // Queued tasks never started, so they have no token and are only announced.
    for (const auto& task : queued) events.emit_all("publish:cancelled", {{"taskId", task.task_id}});
}

void install_auth_commands(CommandRegistry& registry, shell::EventSink& events, AuthHooks hooks) {
    // hooks is copied into each command; events is held by reference and must outlive the
    // registry.
    registry.set("verify_code",
                 [hooks](const Args& args, AppState& state) { return verify_code(args, state, hooks); });
    registry.set("get_user_info", [](const Args&, AppState& state) { return get_user_info(state); });
    registry.set("refresh_user_info", [](const Args&, AppState& state) { return refresh_user_info(state); });
    registry.set("clear_auth_state", [&events, hooks](const Args&, AppState& state) {
        return clear_auth_state(state, events, hooks);
    });
}

}  // namespace qv::app
