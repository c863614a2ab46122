/*
 * Turns completion requests into OpenAI-style chat calls. `completion_body` builds the JSON body;
 * `OpenAiChat` sends it through `exchange` or `exchange_stream` and reads the reply; `MockChat`
 * echoes the last user message with no network call. `new_chat` picks between the two from the
 * config. It always requires a model, and requires an API key only for providers other than
 * "mock". Streaming reads server-sent event lines, hands each non-empty content delta to the
 * consumer, and ends with one chunk marked done.
 */
#include "llm/chat.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cstdlib>
#include <utility>

#include "embedding/client.hpp"
#include "embedding/openai_client.hpp"
#include "llm/errors.hpp"
#include "text/utf8.hpp"
#include "text/whitespace.hpp"

namespace qv::kb::llm {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The float's shortest decimal text read back as a double, so 0.55f goes out as 0.55.
double shortest(float value) {
    char text[32];
    // `to_chars` writes no terminator, so one is put at `end` before `strtod` reads the text. If
    // `to_chars` fails, the float is widened as it is, which turns 0.55f into 0.550000011920929.
    auto [end, ec] = std::to_chars(text, text + sizeof text, value);
    *end = '\0';
    return ec == std::errc() ? std::strtod(text, nullptr) : static_cast<double>(value);
}

// Only space, tab and CR are trimmed. This removes the CR that a CRLF line ending leaves after the
// split on '\n'.
std::string_view ascii_trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// A provider error may be a bare string or an object with a string "message". Any other shape is
// sent back as its JSON text.
std::string error_message(const json& error) {
    if (error.is_string()) return error.get<std::string>();
    if (error.is_object() && error.contains("message") && error["message"].is_string()) {
        return error["message"].get<std::string>();
    }
    return error.dump();
}

class OpenAiChat final : public ChatClient {
public:
    OpenAiChat(std::string base_url, std::string model, ProviderEndpoint endpoint, int max_empty_lines)
        : base_url_(std::move(base_url)),
          model_(std::move(model)),
          endpoint_(std::move(endpoint)),
          max_empty_lines_(max_empty_lines) {}

    Result<CompletionResponse> complete(const RequestContext& ctx, const CompletionRequest& req) override {
        // A transport failure, a non-success status and an unparsable body each fail before any
        // field is read.
        auto reply = exchange(ctx, endpoint_, request(req, false));
        if (!reply) return fail(reply.error());
        if (!reply->success()) return fail(reply_failure(endpoint_, *reply));
        json doc = json::parse(reply->body, nullptr, false);
        if (doc.is_discarded() || !doc.is_object()) {
            return fail(local_failure(endpoint_, "parse chat response: the reply is not a JSON object"));
        }
        // `contains` is checked first, so `operator[]` on the non-const document only reads an
        // existing key and never adds one.
        const json* choices = doc.contains("choices") ? &doc["choices"] : nullptr;
        if (choices == nullptr || !choices->is_array() || choices->empty()) return fail("empty choices");
        CompletionResponse out;
        const json& first = (*choices)[0];
        if (first.is_object() && first.contains("message") && first["message"].is_object()) {
            const json& content = first["message"].value("content", json());
            if (content.is_string()) out.content = content.get<std::string>();
        }
        if (doc.contains("usage") && doc["usage"].is_object()) {
            const json& usage = doc["usage"];
            // A usage count that is missing or not an integer reads as 0.
            auto number = [&](const char* key) -> std::int64_t {
                return usage.contains(key) && usage[key].is_number_integer() ? usage[key].get<std::int64_t>() : 0;
            };
            out.prompt_tokens = number("prompt_tokens");
            out.output_tokens = number("completion_tokens");
            out.total_tokens = number("total_tokens");
        }
        return out;
    }

    Status stream(const RequestContext& ctx, const CompletionRequest& req, const StreamConsumer& consumer) override {
        std::string pending;
        int empty_lines = 0;
        bool done = false;
        // Both failures are kept apart from the transport status. The stream's own callback ends
        // the transfer with a generic error, so only these two say what really stopped it.
        std::optional<Error> own;  // a failure of the stream's content, classified below
        std::optional<Error> theirs;  // the consumer's, returned as it is
        auto line = [&](std::string_view raw) -> bool {
            const std::string_view text = ascii_trim(raw);
            // Any line that is not a data line counts toward `max_empty_lines_`; this covers blank
            // separators, comments and "event:" lines. With a limit of 3, the fourth such line in
            // a row fails the stream. Each data line resets the count.
            if (!text.starts_with("data:")) {
                if (++empty_lines > max_empty_lines_) {
                    own = local_failure(endpoint_, "stream has sent too many empty messages");
                    return false;
                }
                return true;
            }
            empty_lines = 0;
            // The slice skips the five characters of "data:", and trimming then removes the
            // optional space after it.
            const std::string_view data = ascii_trim(text.substr(5));
            if (data == "[DONE]") {
                done = true;
                return false;
            }
            json event = json::parse(data, nullptr, false);
            if (event.is_discarded()) {
                own = local_failure(endpoint_, "parse stream event: not JSON");
                return false;
            }
            if (event.is_object() && event.contains("error") && !event["error"].is_null()) {
                // An error inside an open stream has no status of its own.
                ApiError api = classify_http_status(0, redact_key(error_message(event["error"]), endpoint_.api_key),
                                                    endpoint_.provider);
                own = provider_error(std::move(api));
                return false;
            }
            // Events without choices, or without a string delta content, are skipped rather than
            // failed.
            if (!event.is_object() || !event.contains("choices") || !event["choices"].is_array() ||
                event["choices"].empty()) {
                return true;
            }
            const json& first = event["choices"][0];
            if (!first.is_object() || !first.contains("delta") || !first["delta"].is_object()) return true;
            const json content = first["delta"].value("content", json());
            if (!content.is_string() || content.get_ref<const std::string&>().empty()) return true;
            if (auto st = consumer(StreamChunk{content.get<std::string>(), false}); !st) {
                theirs = std::move(st.error());
                return false;
            }
            return true;
        };
        // A piece may end in the middle of a line, and `pending` keeps the unfinished tail. For
        // example, "data: [DO" is kept whole until "NE]\n" arrives, and then one complete line is
        // read.
        auto st = exchange_stream(ctx, endpoint_, request(req, true), [&](std::string_view piece) -> Status {
            pending.append(piece);
            std::size_t start = 0;
            for (std::size_t nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
                const bool go_on = line(std::string_view(pending).substr(start, nl - start));
                start = nl + 1;
                if (!go_on) {
                    pending.clear();
                    // Stops the transfer; which outcome it was is read below.
                    return fail("stream ended");
                }
            }
            pending.erase(0, start);
            return {};
        });
        // The consumer's error is checked first, then the stream's own failure. A transport error
        // counts only if "[DONE]" was never seen; after "[DONE]", the error is just the stop this
        // callback asked for.
        if (theirs) return fail(*theirs);
        if (own) return fail(*own);
        if (!st && !done) return fail(st.error());
        if (!done && !pending.empty()) {
            // The last line may come without its line feed.
            line(pending);
            if (theirs) return fail(*theirs);
            if (own) return fail(*own);
        }
        // The done chunk goes out only when no earlier failure returned. Its status is the
        // stream's result.
        return consumer(StreamChunk{"", true});
    }

private:
    http::Request request(const CompletionRequest& req, bool stream) const {
        http::Request out{.method = "POST", .url = base_url_ + "/chat/completions"};
        // Only the Accept header and the body's stream fields differ between the two modes; the
        // URL is always base_url_ + "/chat/completions".
        out.add_header("Accept", stream ? "text/event-stream" : "application/json");
        out.set_json(completion_body(model_, req, stream));
        return out;
    }

    std::string base_url_;
    std::string model_;
    ProviderEndpoint endpoint_;
    int max_empty_lines_;
};

class MockChat final : public ChatClient {
public:
    explicit MockChat(std::string model) : model_(std::move(model)) {}

    // The counts are Unicode code points, not tokens. A request with no messages has a prompt
    // count of 0.
    Result<CompletionResponse> complete(const RequestContext&, const CompletionRequest& req) override {
        CompletionResponse out;
        out.content = reply(req);
        for (const Message& m : req.messages) {
            out.prompt_tokens += static_cast<std::int64_t>(text::count_code_points(m.content));
        }
        out.output_tokens = static_cast<std::int64_t>(text::count_code_points(out.content));
        out.total_tokens = out.prompt_tokens + out.output_tokens;
        return out;
    }

    // The reply goes out in successive pieces of `cut_code_points(rest, 8)`, followed by the done
    // chunk. A consumer failure stops the loop and is returned as it is.
    Status stream(const RequestContext&, const CompletionRequest& req, const StreamConsumer& consumer) override {
        const std::string text = reply(req);
        std::string_view rest = text;
        while (!rest.empty()) {
            const std::string_view piece = text::cut_code_points(rest, 8);
            if (auto st = consumer(StreamChunk{std::string(piece), false}); !st) return st;
            rest.remove_prefix(piece.size());
        }
        return consumer(StreamChunk{"", true});
    }

private:
    // The last user message wins. With none, the reply is only the "[mock:model] " prefix.
    std::string reply(const CompletionRequest& req) const {
        std::string last;
        for (const Message& m : req.messages) {
            if (m.role == "user") last = m.content;
        }
        return "[mock:" + model_ + "] " + last;
    }

    std::string model_;
};

}  // namespace

// Every role other than "system" is sent as "user". A zero field is left out, so an explicit 0 can
// never be sent. The token limit is named "max_tokens" when streaming and "max_completion_tokens"
// otherwise. Dumping with `replace` substitutes invalid UTF-8 instead of throwing.
std::string completion_body(const std::string& model, const CompletionRequest& req, bool stream) {
    ordered_json body;
    body["model"] = model;
    body["messages"] = ordered_json::array();
    for (const Message& m : req.messages) {
        body["messages"].push_back({{"role", m.role == "system" ? "system" : "user"}, {"content", m.content}});
    }
    if (req.max_tokens != 0) body[stream ? "max_tokens" : "max_completion_tokens"] = req.max_tokens;
    if (req.temperature != 0) body["temperature"] = shortest(req.temperature);
    if (req.top_p != 0) body["top_p"] = shortest(req.top_p);
    if (req.frequency_penalty != 0) body["frequency_penalty"] = shortest(req.frequency_penalty);
    if (req.presence_penalty != 0) body["presence_penalty"] = shortest(req.presence_penalty);
    if (stream) body["stream"] = true;
    return body.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// The checks run in order: a null config, then an empty model, then the mock provider, then an
// empty key. So a mock config needs no key, and an empty base URL falls back to
// `embedding::kDefaultBaseUrl`.
Result<std::unique_ptr<ChatClient>> new_chat(const knowledge::LlmConfig* cfg, ChatOptions options) {
    if (cfg == nullptr) return fail("llm config is nil");
    if (cfg->model.empty()) return fail("model is required");
    if (cfg->provider == "mock") return std::make_unique<MockChat>(cfg->model);
    if (cfg->api_key.empty()) return fail("api_key is required");
    std::string base = cfg->base_url.empty() ? std::string(embedding::kDefaultBaseUrl)
                                             : embedding::normalize_base_url(cfg->base_url);
    ProviderEndpoint endpoint{.provider = cfg->provider,
                              .api_key = cfg->api_key,
                              .limits = options.limits,
                              .proxy = options.proxy};
    return std::make_unique<OpenAiChat>(std::move(base), cfg->model, std::move(endpoint), options.max_empty_lines);
}

}  // namespace qv::kb::llm
