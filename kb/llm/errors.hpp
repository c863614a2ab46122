#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "errors/error.hpp"
#include "http/client.hpp"

// The one classified form of every provider failure (chat, streams, embeddings, images, model
// lists). Its `code` and `text()` are what leave the service: reply envelopes, stream error frames
// and the generation history carry them.
namespace qv::kb::llm {

struct ApiError {
    std::string kind = "unknown";  // "invalid_input", "auth", "quota", "forbidden", "rate_limited",
                                   // "server_busy", "upstream_to", "timeout", "network", "unknown"
    std::int64_t code = 500;
    int http = 0;  // the provider's status, 0 where no reply was involved
    std::string provider;
    std::string message;

    // "[provider/kind] message", or "[kind] message" without a provider.
    std::string text() const;
};

// By the provider's HTTP status: 400 and unlisted 4xx invalid_input, 401 auth, 402 quota,
// 403 forbidden, 408 timeout, 429 rate_limited, 504 upstream_to, other 5xx server_busy,
// below 400 unknown.
ApiError classify_http_status(int status, std::string message, std::string provider);

// A failure known only by its text, matched in lower case; the message is the text unchanged.
ApiError classify_text(std::string text, std::string provider);

// A transfer of the common client that failed before a whole reply was read. `method` and `url`
// name the request in the network message ("Post \"url\": cause").
ApiError classify_transport(const http::Error& error, std::string_view method, std::string_view url,
                            std::string provider);

// A reply outside 200-299: the provider's JSON error object gives its message; a body without one
// gives the raw form with status, status line, the decoding failure and the body.
ApiError classify_reply(int status, std::string_view status_line, std::string_view body,
                        std::string provider);

// Gives an error without a provider the provider's name; one that has a name keeps it.
ApiError wrap_provider_error(ApiError error, std::string_view provider);

// The service's error for a classified failure: its text is `text()` and the classification
// travels with it, so `as_api_error` finds it through any wrapping.
Error provider_error(ApiError error);

// AsAPIError: the classified failure an error is or wraps; any other error is classified here (an
// ended request context as "request timeout" / "request canceled", else by its text), so every
// error yields one and code 500 marks a failure that is not a provider's.
ApiError as_api_error(const Error& error);

// WrapProviderError: an error that is or wraps a classified failure becomes that failure itself
// (outer wrapping dropped) with the provider's name if it had none; any other is classified.
Error wrap_provider_error(std::string_view provider, const Error& error);

// `text` with every occurrence of `key` replaced, so a provider that quotes a refused key back
// cannot carry it on into a reply or a log.
std::string redact_key(std::string text, std::string_view key);

}  // namespace qv::kb::llm
