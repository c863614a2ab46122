/*
 * Turns each kind of provider failure into one ApiError. An HTTP status, a reply body, a transport
 * error of the common client and a bare text each have their own classifier, and the reply and
 * transport paths both end in classify_http_status, so a status always maps to the same kind and
 * code. provider_error attaches the ApiError as a detail of a service Error, and as_api_error
 * later recovers it through any wrapping. When there is no detail, it falls back to the
 * request-context sentinels and then to text matching. redact_key masks a key inside text.
 */
#include "llm/errors.hpp"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <utility>

#include "util/request_context.hpp"

namespace qv::kb::llm {

namespace {

// Single place that builds an ApiError, so every classifier fills the fields in the same order;
// `http` is 0 wherever no reply was read.
ApiError make(std::string kind, std::int64_t code, int http, std::string provider, std::string message) {
    return ApiError{.kind = std::move(kind),
                    .code = code,
                    .http = http,
                    .provider = std::move(provider),
                    .message = std::move(message)};
}

// Folds only A to Z, so bytes above 0x7f, and with them UTF-8 text, pass through unchanged.
std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
    return std::ranges::any_of(words,
                               [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

// The URL in double quotes with the escapes a reader of a log expects.
std::string quoted(std::string_view text) {
    // Example: a URL with a newline becomes "a\x0ab" inside the quotes, since 0x0a gives kHex[0]
    // then kHex[10].
    std::string out = "\"";
    static constexpr char kHex[] = "0123456789abcdef";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0f]);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    out.push_back('"');
    return out;
}

// "POST" -> "Post", as the operation word of a transport message.
std::string operation_word(std::string_view method) {
    // Example: "post" and "POST" both give "Post"; an empty method stays empty.
    std::string out = lower_ascii(method);
    if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
    return out;
}

}  // namespace

std::string ApiError::text() const {
    // The bracket prefix lets a reader tell which provider failed, e.g. "[openai/auth] bad key".
    if (provider.empty()) return "[" + kind + "] " + message;
    return "[" + provider + "/" + kind + "] " + message;
}

// Listed statuses get fixed codes; the fallbacks below cover the rest. Examples: 507 gives
// server_busy 5031, 418 gives invalid_input 400, and 302 gives unknown 500.
ApiError classify_http_status(int status, std::string message, std::string provider) {
    auto as = [&](std::string kind, std::int64_t code) {
        return make(std::move(kind), code, status, std::move(provider), std::move(message));
    };
    switch (status) {
        case 400:
            return as("invalid_input", 400);
        case 401:
            return as("auth", 4011);
        case 402:
            return as("quota", 4012);
        case 403:
            return as("forbidden", 4013);
        case 408:
            return as("timeout", 5992);
        case 429:
            return as("rate_limited", 4291);
        case 502:
        case 503:
            return as("server_busy", 5031);
        case 504:
            return as("upstream_to", 5041);
        default:
            break;
    }
    if (status >= 500) return as("server_busy", 5031);
    if (status < 400) return as("unknown", 500);
    return as("invalid_input", 400);
}

ApiError classify_text(std::string text, std::string provider) {
    const std::string low = lower_ascii(text);
    auto as = [&](std::string kind, std::int64_t code) {
        return make(std::move(kind), code, 0, std::move(provider), std::move(text));
    };
    // Order decides ties: a text holding both "401" and "quota" is auth, not quota. Digits match
    // anywhere, so "4011" also reads as auth.
    if (contains_any(low, {"401", "unauthorized", "invalid api key"})) return as("auth", 4011);
    if (contains_any(low, {"402", "insufficient", "quota"})) return as("quota", 4012);
    if (contains_any(low, {"429", "rate limit"})) return as("rate_limited", 4291);
    if (contains_any(low, {"timeout"})) return as("timeout", 5992);
    return as("unknown", 500);
}

ApiError classify_transport(const http::Error& error, std::string_view method, std::string_view url,
                            std::string provider) {
    switch (error.kind) {
        // A cancelled transfer is reported as a timeout kind with code 5992, like a deadline, but
        // with its own message.
        case http::ErrorKind::cancelled:
            return make("timeout", 5992, 0, std::move(provider), "request canceled");
        case http::ErrorKind::timeout:
            // The clients set no limit of their own, so a total limit is the caller's deadline.
            if (error.timeout == http::TimeoutKind::total) {
                return make("timeout", 5992, 0, std::move(provider), "request timeout");
            }
            return make("timeout", 5992, 0, std::move(provider), "i/o timeout");
        // The client's status errors reuse the status table, so they match classify_reply for the
        // same status.
        case http::ErrorKind::status:
            return classify_http_status(error.status, error.message, std::move(provider));
        case http::ErrorKind::send:
        case http::ErrorKind::body:
        case http::ErrorKind::too_large:
            break;
    }
    return make("network", 5991, 0, std::move(provider),
                operation_word(method) + " " + quoted(url) + ": " + error.message);
}

ApiError classify_reply(int status, std::string_view status_line, std::string_view body,
                        std::string provider) {
    std::string decode_failure;
    // Parsing without exceptions yields a discarded value for bad JSON; an empty body also lands
    // here and is told apart by its own text.
    nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
    if (doc.is_discarded()) {
        decode_failure = body.empty() ? "empty body" : "body is not JSON";
    } else if (doc.is_object() && doc.contains("error")) {
        const nlohmann::json& err = doc["error"];
        if (err.is_object() && err.contains("message") && err["message"].is_string()) {
            return classify_http_status(status, err["message"].get<std::string>(), std::move(provider));
        }
        // Some providers send "error" as a plain string; it is used as the message as it is.
        if (err.is_string()) return classify_http_status(status, err.get<std::string>(), std::move(provider));
        decode_failure = "error object without a message";
    } else {
        decode_failure = "no error object in the body";
    }
    // Example of the raw form: "error, status code: 502, status: Bad Gateway, message: body is not
    // JSON, body: <html>...". The status still picks the kind.
    std::string message = "error, status code: " + std::to_string(status) +
                          ", status: " + std::string(status_line) + ", message: " + decode_failure +
                          ", body: " + std::string(body);
    return classify_http_status(status, std::move(message), std::move(provider));
}

ApiError wrap_provider_error(ApiError error, std::string_view provider) {
    if (error.provider.empty()) error.provider = std::string(provider);
    return error;
}

Error provider_error(ApiError error) {
    // The text is taken before the move below, because `error` is empty afterwards.
    std::string text = error.text();
    return Error::with_detail(std::move(text), std::move(error));
}

// The attached detail wins over the sentinels, so a classified provider timeout keeps its provider
// and message. Every other error ends in text matching with no provider.
ApiError as_api_error(const Error& error) {
    if (const ApiError* found = error.find<ApiError>()) return *found;
    if (error.is(kRequestTimeout)) return make("timeout", 5992, 0, "", RequestContext::kTimeoutText);
    if (error.is(kRequestCanceled)) return make("timeout", 5992, 0, "", RequestContext::kCanceledText);
    return classify_text(error.text(), "");
}

Error wrap_provider_error(std::string_view provider, const Error& error) {
    // Going through as_api_error drops any outer wrapping, so the result's text is just the
    // classified failure's text with the provider's name filled in.
    ApiError api = as_api_error(error);
    return provider_error(wrap_provider_error(std::move(api), provider));
}

std::string redact_key(std::string text, std::string_view key) {
    if (key.empty()) return text;
    // The search resumes past the three-character "***", so a replacement is never rescanned; an
    // empty key returns the text untouched.
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 3)) {
        text.replace(at, key.size(), "***");
    }
    return text;
}

}  // namespace qv::kb::llm
