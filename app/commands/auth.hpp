#pragma once

// Signing in with a verification code, reading the signed-in user and signing out. The daemon holds
// the sign-in; the application keeps only the logged-in flag and a copy of the user.
//
//     install_auth_commands(registry, events, {.ensure_listener = [&] { listener.ensure_started(); }});

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/app_error.hpp"
#include "core/app_state.hpp"
#include "json/codec.hpp"
#include "models/user.hpp"
#include "shell/event_sink.hpp"

namespace qv::app {

class CommandRegistry;

inline constexpr std::size_t kCodeMaxBytes = 32;

struct LoginRequest {
    std::string code;
};

struct AuthResponse {
    bool success = false;
    std::string message;
    std::optional<UserInfo> user;
};

// What signing in and out reach outside the commands. Either may be empty.
struct AuthHooks {
    // Starts the daemon's notification listener unless it runs; returns once it has started.
    std::function<void()> ensure_listener;
    // Replaces the stored notification list with an empty one; failures are its own to report.
    std::function<void()> clear_notifications;
};

// The trimmed code: not empty, at most 32 bytes, Unicode letters and digits only.
AppResult<std::string> validate_code(std::string_view code);

void cancel_all_publishing(AppState& state, shell::EventSink& events);

// Registers `verify_code`, `get_user_info`, `refresh_user_info` and `clear_auth_state`.
void install_auth_commands(CommandRegistry& registry, shell::EventSink& events, AuthHooks hooks = {});

}  // namespace qv::app

template <>
struct qv::json::Record<qv::app::LoginRequest> {
    static constexpr std::string_view name = "LoginRequest";
    static inline const auto fields = std::tuple{
        required("code", &qv::app::LoginRequest::code),
    };
};

template <>
struct qv::json::Record<qv::app::AuthResponse> {
    using T = qv::app::AuthResponse;
    static constexpr std::string_view name = "AuthResponse";
    static inline const auto fields = std::tuple{
        required("success", &T::success),
        required("message", &T::message),
        optional("user", &T::user),
    };
};
