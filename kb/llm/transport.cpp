#include "llm/transport.hpp"

#include <optional>
#include <utility>

#include "llm/errors.hpp"

namespace qv::kb::llm {

namespace {

// Every provider request of the process leaves its connection open for the next one: a provider
// is asked several times per request (the query's embedding, then the chat), and the connect and
// the server's new worker cost more than the exchange on a near provider.
const std::shared_ptr<http::ConnectionCache>& provider_connections() {
    static const auto cache = std::make_shared<http::ConnectionCache>(8);
    return cache;
}

// Drops a character the cut left incomplete at the end.
void cut_to_character(std::string& text) {
    std::size_t end = text.size();
    std::size_t lead = end;
    while (lead > 0 && (static_cast<unsigned char>(text[lead - 1]) & 0xC0) == 0x80 && end - lead < 3) --lead;
    if (lead == 0) return;
    const auto b = static_cast<unsigned char>(text[lead - 1]);
    const std::size_t want = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    if (end - (lead - 1) < want) text.resize(lead - 1);
}

// Applies the context and the limits to the request; false (with the failure) when the context
// has already ended. `own_limit` tells whether a time-out will be one of ours rather than the
// caller's deadline.
std::optional<Error> bound(const RequestContext& ctx, const ProviderEndpoint& endpoint, http::Request& req,
                           bool stream, bool& own_limit) {
    if (auto ended = ctx.error()) return wrap_provider_error(endpoint.provider, *ended);
    if (!endpoint.api_key.empty()) req.add_header("Authorization", "Bearer " + endpoint.api_key);
    req.proxy = endpoint.proxy;
    req.connections = provider_connections();
    own_limit = false;
    if (auto left = ctx.remaining()) {
        if (req.total_timeout.count() > 0 && req.total_timeout <= *left) {
            own_limit = true;
        } else {
            req.total_timeout = std::max(*left, std::chrono::milliseconds(1));
        }
    } else if (req.total_timeout.count() > 0) {
        own_limit = true;
    } else if (stream) {
        req.head_timeout = endpoint.limits.unanswered;
    } else {
        req.total_timeout = endpoint.limits.unanswered;
        own_limit = true;
    }
    if (stream) {
        req.idle_timeout = endpoint.limits.stream_silence;
        // A stream is read up to its "[DONE]"; its last bytes follow at once, and waiting for them
        // keeps the connection for the next request.
        req.linger = std::chrono::milliseconds(50);
    }
    return std::nullopt;
}

Error transport_failure(const ProviderEndpoint& endpoint, http::Error error, const http::Request& req,
                        bool own_limit) {
    error.message = redact_key(std::move(error.message), endpoint.api_key);
    // Only the caller's deadline reads as "request timeout"; our own limits are the transport's.
    if (error.kind == http::ErrorKind::timeout && error.timeout == http::TimeoutKind::total && own_limit) {
        error.timeout = http::TimeoutKind::idle;
    }
    return provider_error(classify_transport(error, req.method, req.url, endpoint.provider));
}

Error too_large(const ProviderEndpoint& endpoint) {
    return local_failure(endpoint,
                         "response body exceeds " + std::to_string(endpoint.limits.max_reply_bytes) + " bytes");
}

}  // namespace

Error reply_failure(const ProviderEndpoint& endpoint, const ProviderReply& reply) {
    ApiError api = classify_reply(reply.head.status, std::to_string(reply.head.status) + " " + reply.head.reason,
                                  reply.body, endpoint.provider);
    api.message = redact_key(std::move(api.message), endpoint.api_key);
    return provider_error(std::move(api));
}

Error local_failure(const ProviderEndpoint& endpoint, std::string text) {
    return provider_error(classify_text(redact_key(std::move(text), endpoint.api_key), endpoint.provider));
}

Result<ProviderReply> exchange(const RequestContext& ctx, const ProviderEndpoint& endpoint, http::Request req) {
    auto reply = exchange_capped(ctx, endpoint, std::move(req));
    if (reply && reply->oversized) return fail(too_large(endpoint));
    return reply;
}

Result<ProviderReply> exchange_capped(const RequestContext& ctx, const ProviderEndpoint& endpoint,
                                      http::Request req) {
    bool own_limit = false;
    if (auto ended = bound(ctx, endpoint, req, false, own_limit)) return fail(*ended);
    ProviderReply out;
    bool oversized = false;
    bool cut = false;
    http::StreamHandlers handlers;
    handlers.on_head = [&](const http::Head& head) {
        out.head = head;
        return true;
    };
    handlers.on_chunk = [&](std::string_view piece) {
        if (out.success()) {
            if (out.body.size() + piece.size() > endpoint.limits.max_reply_bytes) {
                oversized = true;
                return false;
            }
            out.body.append(piece);
            return true;
        }
        const std::size_t room = endpoint.limits.max_error_body - out.body.size();
        out.body.append(piece.substr(0, room));
        if (piece.size() < room) return true;
        cut = true;
        return false;
    };
    auto head = http::stream(req, handlers, ctx.cancel);
    if (!head) return fail(transport_failure(endpoint, std::move(head.error()), req, own_limit));
    out.head = std::move(*head);
    out.oversized = oversized;
    if (cut) cut_to_character(out.body);
    return out;
}

Status exchange_stream(const RequestContext& ctx, const ProviderEndpoint& endpoint, http::Request req,
                       const std::function<Status(std::string_view)>& on_piece) {
    bool own_limit = false;
    if (auto ended = bound(ctx, endpoint, req, true, own_limit)) return fail(*ended);
    ProviderReply failed;
    std::optional<Error> consumer;
    std::uint64_t received = 0;
    bool oversized = false;
    bool cut = false;
    http::StreamHandlers handlers;
    handlers.on_head = [&](const http::Head& head) {
        failed.head = head;
        return true;
    };
    handlers.on_chunk = [&](std::string_view piece) {
        if (!failed.success()) {
            const std::size_t room = endpoint.limits.max_error_body - failed.body.size();
            failed.body.append(piece.substr(0, room));
            if (piece.size() < room) return true;
            cut = true;
            return false;
        }
        received += piece.size();
        if (received > endpoint.limits.max_reply_bytes) {
            oversized = true;
            return false;
        }
        if (auto st = on_piece(piece); !st) {
            consumer = std::move(st.error());
            return false;
        }
        return true;
    };
    auto head = http::stream(req, handlers, ctx.cancel);
    if (consumer) return fail(*consumer);
    if (!head) return fail(transport_failure(endpoint, std::move(head.error()), req, own_limit));
    if (oversized) return fail(too_large(endpoint));
    if (!failed.success()) {
        failed.head = std::move(*head);
        if (cut) cut_to_character(failed.body);
        return fail(reply_failure(endpoint, failed));
    }
    return {};
}

}  // namespace qv::kb::llm
