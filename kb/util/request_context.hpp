#pragma once

#include <chrono>
#include <optional>

#include "errors/error.hpp"
#include "util/cancel_token.hpp"

namespace qv::kb {

// The failures of an ended context, recognised by identity through any wrapping.
extern const Error kRequestCanceled;  // "request canceled"
extern const Error kRequestTimeout;   // "request timeout"

// What bounds one piece of outside work (a fetch, an embedding call, a provider request): the
// cancel token of the request it serves (its client went away, or the service is stopping) and an
// optional deadline. Copies share the token, so a context handed down a call chain ends everywhere
// at once.
//
//   RequestContext ctx = RequestContext::for_request(connection_token).with_timeout(20s);
//   if (auto e = ctx.ended()) return fail(*e);       // "request canceled" / "request timeout"
//   http::send(req_with(ctx.remaining()), ctx.cancel);
struct RequestContext {
    using Clock = std::chrono::steady_clock;

    CancelToken cancel;
    std::optional<Clock::time_point> deadline;

    static RequestContext for_request(CancelToken token) { return RequestContext{std::move(token), std::nullopt}; }

    // A context that shares this one's token and ends at the earlier of both deadlines.
    RequestContext with_timeout(Clock::duration timeout, Clock::time_point now = Clock::now()) const {
        RequestContext out = *this;
        const auto limit = now + timeout;
        if (!out.deadline || limit < *out.deadline) out.deadline = limit;
        return out;
    }

    bool cancelled() const { return cancel.is_cancelled(); }
    bool expired(Clock::time_point now = Clock::now()) const { return deadline && now >= *deadline; }

    // Time left before the deadline (zero once it passed); nullopt without a deadline.
    std::optional<std::chrono::milliseconds> remaining(Clock::time_point now = Clock::now()) const {
        if (!deadline) return std::nullopt;
        if (now >= *deadline) return std::chrono::milliseconds(0);
        return std::chrono::ceil<std::chrono::milliseconds>(*deadline - now);
    }

    // The texts callers match on when the context has ended; nullptr while it runs.
    static constexpr const char* kCanceledText = "request canceled";
    static constexpr const char* kTimeoutText = "request timeout";
    const char* ended(Clock::time_point now = Clock::now()) const {
        if (cancelled()) return kCanceledText;
        if (expired(now)) return kTimeoutText;
        return nullptr;
    }
    // The sentinel of an ended context; nullopt while it runs.
    std::optional<Error> error(Clock::time_point now = Clock::now()) const {
        if (cancelled()) return kRequestCanceled;
        if (expired(now)) return kRequestTimeout;
        return std::nullopt;
    }
};

}  // namespace qv::kb
