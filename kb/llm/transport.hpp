#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "errors/error.hpp"
#include "http/client.hpp"
#include "util/request_context.hpp"

// One exchange with a model provider, bounded the same way for every client: the caller's context
// (its deadline, else a limit of our own on an unanswered request), a limit on silence inside a
// stream, and caps on what a reply may make us hold. Failures come back classified.
namespace qv::kb::llm {

struct ProviderLimits {
    std::chrono::milliseconds stream_silence{std::chrono::seconds(120)};
    // A request whose context has no deadline gives up this long after it was sent.
    std::chrono::milliseconds unanswered{std::chrono::minutes(10)};
    std::uint64_t max_reply_bytes = 128ull * 1024 * 1024;
    std::size_t max_error_body = 64 * 1024;
};

struct ProviderEndpoint {
    std::string provider;  // labels the classified failures
    std::string api_key;   // sent as a bearer token when non-empty; masked in every failure text
    ProviderLimits limits;
    http::ProxyProfile proxy = http::ProxyProfile::from_environment();
};

struct ProviderReply {
    http::Head head;
    std::string body;  // a non-2xx reply keeps at most `max_error_body` bytes, cut between characters
    bool oversized = false;  // a 2xx body passed `max_reply_bytes` (only from `exchange_capped`)
    bool success() const { return head.status >= 200 && head.status <= 299; }
};

// Sends `req` (the key goes in as a bearer token). A reply of any status comes back; only a
// transport failure, an ended context or an oversized reply fail.
Result<ProviderReply> exchange(const RequestContext& ctx, const ProviderEndpoint& endpoint, http::Request req);

// The same, but a 2xx body over `max_reply_bytes` comes back marked `oversized` (body cut there),
// for callers with a failure text of their own.
Result<ProviderReply> exchange_capped(const RequestContext& ctx, const ProviderEndpoint& endpoint, http::Request req);

// Streams a 2xx body piece by piece into `on_piece`; a non-2xx reply fails classified from its
// body. An error of `on_piece` ends the stream and comes back unchanged.
Status exchange_stream(const RequestContext& ctx, const ProviderEndpoint& endpoint, http::Request req,
                       const std::function<Status(std::string_view)>& on_piece);

// A non-2xx reply as the classified failure: the provider's error object, else the raw form.
Error reply_failure(const ProviderEndpoint& endpoint, const ProviderReply& reply);

// A failure of ours (a reply we cannot read) in the provider's name, classified by its text.
Error local_failure(const ProviderEndpoint& endpoint, std::string text);

}  // namespace qv::kb::llm
