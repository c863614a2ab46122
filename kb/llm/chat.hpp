#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "errors/error.hpp"
#include "knowledge/llm_config.hpp"
#include "llm/transport.hpp"
#include "util/request_context.hpp"

// Chat with the configured model: an OpenAI-compatible provider, or the built-in mock for the
// provider "mock". Build a client for each request from the configuration current at that moment.
//
//   auto cfg = configs->latest();                              // knowledge::LlmConfigRepo
//   auto chat = llm::new_chat(&*cfg);                          // "model is required", ...
//   auto ctx = RequestContext::for_request(connection_token).with_timeout(60s);
//   auto r = (*chat)->complete(ctx, {.messages = {{"system", sys}, {"user", text}}, .max_tokens = 64});
//   (*chat)->stream(ctx, req, [&](const llm::StreamChunk& c) -> Status { ...; return {}; });
//   if (!r) { llm::ApiError e = llm::as_api_error(r.error()); reply(e.code, e.text()); }
//
// Every provider failure comes back classified (`as_api_error` finds it); a consumer's own error
// comes back unchanged.
namespace qv::kb::llm {

struct Message {
    std::string role;  // "system" goes out as it is; every other role as "user"
    std::string content;
};

// Zero means "not set": the parameter is left out and the provider's default applies.
struct CompletionRequest {
    std::vector<Message> messages;
    float temperature = 0;
    std::int64_t max_tokens = 0;
    float top_p = 0;
    float frequency_penalty = 0;
    float presence_penalty = 0;
};

struct CompletionResponse {
    std::string content;
    std::int64_t prompt_tokens = 0;
    std::int64_t output_tokens = 0;
    std::int64_t total_tokens = 0;
};

// Zero or more pieces with text, then exactly one with `done` and no text, unless it fails first.
struct StreamChunk {
    std::string delta;
    bool done = false;
};
using StreamConsumer = std::function<Status(const StreamChunk&)>;

class ChatClient {
public:
    virtual ~ChatClient() = default;
    virtual Result<CompletionResponse> complete(const RequestContext& ctx, const CompletionRequest& req) = 0;
    virtual Status stream(const RequestContext& ctx, const CompletionRequest& req, const StreamConsumer& consumer) = 0;
};

struct ChatOptions {
    ProviderLimits limits;
    http::ProxyProfile proxy = http::ProxyProfile::from_environment();
    // More lines in a row without data than this fail the stream.
    int max_empty_lines = 300;
};

// "llm config is nil", "model is required", "api_key is required".
Result<std::unique_ptr<ChatClient>> new_chat(const knowledge::LlmConfig* cfg, ChatOptions options = {});

// The request bodies as sent; exposed for tests.
std::string completion_body(const std::string& model, const CompletionRequest& req, bool stream);

}  // namespace qv::kb::llm
