/*
 * Serves the generation routes under /api/v1/generate, all behind the master-key gate: title and
 * summary, writing assistance, image prompt suggestions and image generation. Each handler binds
 * its request record leniently and gets a chat or image client from the latest LLM configuration.
 * It then answers whole in the envelope or as a stream of event frames. Only title and summary
 * runs, whole or streamed, are written to the generation history through `Recorder`, on success
 * and on failure. Streaming handlers move what the stream callback needs into values it captures,
 * so the callback uses none of the handler's locals.
 */
#include "api/generate_routes.hpp"

#include <array>
#include <chrono>

#include "api/binding.hpp"
#include "api/envelope.hpp"
#include "api/sse.hpp"
#include "generation/history.hpp"
#include "generation/image_prompts.hpp"
#include "generation/prices.hpp"
#include "generation/service_build.hpp"
#include "generation/simple.hpp"
#include "json/codec.hpp"
#include "llm/errors.hpp"
#include "llm/image.hpp"
#include "text/utf8.hpp"
#include "text/whitespace.hpp"
#include "util/log.hpp"
#include "util/time_text.hpp"

namespace qv::kb::api {

namespace {

struct ContentOnlyReq {
    std::string content;
};

struct AssistReq {
    std::string knowledge_base_id, task, action, title, content, context, goal, tone;
    std::vector<knowledge::AssistMaterial> materials;
    std::string query;
    std::int64_t top_k = 0;
};

struct ImagePromptsReq {
    std::string title, content, purpose, style;
};

struct ImageGenReq {
    std::string prompt, negative, size;
    std::int64_t n = 0;
};

}  // namespace
}  // namespace qv::kb::api

namespace qv::json {
using namespace qv::kb::api;
// Every field is `defaulted`, so a missing key leaves the member at its initial value: empty, or 0
// for integers.
template <>
struct Record<ContentOnlyReq> {
    static constexpr std::string_view name = "contentOnlyReq";
    static inline const auto fields = std::tuple{defaulted("content", &ContentOnlyReq::content)};
};
template <>
struct Record<AssistReq> {
    using T = AssistReq;
    static constexpr std::string_view name = "assistReq";
    static inline const auto fields = std::tuple{
        defaulted("knowledge_base_id", &T::knowledge_base_id),
        defaulted("task", &T::task),
        defaulted("action", &T::action),
        defaulted("title", &T::title),
        defaulted("content", &T::content),
        defaulted("context", &T::context),
        defaulted("goal", &T::goal),
        defaulted("tone", &T::tone),
        defaulted("materials", &T::materials),
        defaulted("query", &T::query),
        defaulted("top_k", &T::top_k),
    };
};
template <>
struct Record<ImagePromptsReq> {
    using T = ImagePromptsReq;
    static constexpr std::string_view name = "imagePromptsReq";
    static inline const auto fields = std::tuple{
        defaulted("title", &T::title),
        defaulted("content", &T::content),
        defaulted("purpose", &T::purpose),
        defaulted("style", &T::style),
    };
};
template <>
struct Record<ImageGenReq> {
    using T = ImageGenReq;
    static constexpr std::string_view name = "imageGenReq";
    static inline const auto fields = std::tuple{
        defaulted("prompt", &T::prompt),
        defaulted("negative", &T::negative),
        defaulted("size", &T::size),
        defaulted("n", &T::n),
    };
};
}  // namespace qv::json

namespace qv::kb::api {

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr const char* kNoImageModel = "未配置生图模型，请在 AI 服务配置中添加";
constexpr std::array<std::string_view, 4> kImageSizes{"1280x720", "1024x1024", "768x1024", "1024x768"};
constexpr std::string_view kFallbackImageSize = "1024x1024";
// Deadlines for the two image calls only; the other routes use the request's context unchanged.
constexpr auto kImagePromptsLimit = 60s;
constexpr auto kImageLimit = 120s;

// L for a missing configuration anywhere in the chain, else F.
void setup_failed(Context& c, const Error& e) {
    // A configuration-not-found error gives the 425 notice asking for an LLM configuration; any
    // other error is a 500 with its text.
    if (e.is(knowledge::kConfigNotFound)) return notice(c, knowledge::kNoLlmConfig);
    failed(c, e);
}

std::int64_t elapsed_ms(Steady::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - since).count();
}

// Holds references to the configuration and the input, so it must not outlive them. In `simple`
// they are the handler's locals; in `simple_stream` they are the stream callback's captured state.
struct Recorder {
    std::shared_ptr<generation::History> history;
    std::string kind;
    const knowledge::LlmConfig& cfg;
    const std::string& content;

    // Written whatever became of the request: the store takes no request context.
    void ok(const std::string& output, std::int64_t latency) const {
        generation::Record r = base(latency);
        // Token counts are Unicode code points, not tokenizer output: the input "héllo" counts 5,
        // though it is 6 bytes. The cost from `estimate_chat` rests on these counts.
        r.prompt_tokens = static_cast<std::int64_t>(text::count_code_points(content));
        r.completion_tokens = static_cast<std::int64_t>(text::count_code_points(output));
        const auto cost = generation::estimate_chat(cfg.model, r.prompt_tokens, r.completion_tokens);
        r.cost_usd = cost.usd;
        r.cost_estimated = cost.estimated;
        r.status = "ok";
        r.output_preview = output;
        if (auto st = history->record(std::move(r)); !st) log_line("[kb] record generation failed: " + st.error().text());
    }
    void failure(const Error& e, std::int64_t latency) const {
        // The failure row carries the classified code and text, the same pair `failed_typed` would
        // reply with.
        const llm::ApiError api = llm::as_api_error(e);
        generation::Record r = base(latency);
        r.status = "failed";
        r.error_code = static_cast<int>(api.code);
        r.error_message = api.text();
        if (auto st = history->record(std::move(r)); !st) {
            log_line("[kb] record generation failure failed: " + st.error().text());
        }
    }
    generation::Record base(std::int64_t latency) const {
        generation::Record r;
        r.type = kind;
        r.provider = cfg.provider;
        r.model = cfg.model;
        r.latency_ms = latency;
        r.topic = content;
        return r;
    }
};

// A stream has no envelope to carry the code, so the classified code and text go into an error
// frame.
std::string error_frame(const Error& e) {
    const llm::ApiError api = llm::as_api_error(e);
    return generation_error_frame(api.code, api.text());
}

// Returns nullopt, and the request is refused, when any material's published_at lacks a time zone
// or does not parse. top_k is clamped to [-1, 1048576] before narrowing to int: 5 stays 5, -7
// becomes -1 and 10^12 becomes 1048576.
std::optional<generation::AssistInput> assist_input(const AssistReq& req) {
    generation::AssistInput in{.knowledge_base_id = req.knowledge_base_id,
                               .task = req.task,
                               .action = req.action,
                               .title = req.title,
                               .content = req.content,
                               .context = req.context,
                               .goal = req.goal,
                               .tone = req.tone,
                               .query = req.query,
                               .top_k = static_cast<int>(std::clamp<std::int64_t>(req.top_k, -1, 1 << 20))};
    // Each material is copied, so the request is left as bound, and a valid time is rewritten as
    // RFC 3339 in UTC.
    for (auto m : req.materials) {
        if (m.published_at) {
            auto t = parse_time_text(*m.published_at, /*zone_required=*/true);
            if (!t) return std::nullopt;
            m.published_at = rfc3339_utc(*t);
        }
        in.materials.push_back(std::move(m));
    }
    return in;
}

// Copied into every route lambda; through the shared pointers all copies share the one
// configuration repository made at registration.
struct Handles {
    std::shared_ptr<db::Pool> pool;
    std::shared_ptr<knowledge::LlmConfigRepo> configs;
    std::shared_ptr<vec::Repo> vectors;
    std::shared_ptr<const prompt::Repo> templates;
    std::shared_ptr<generation::History> history;
    std::shared_ptr<std::atomic<bool>> force_closed;

    Result<generation::BuiltService> build(const RequestContext& ctx) const {
        return generation::build_service(ctx, *configs, vectors, pool, templates);
    }
};

// Only an empty content is refused; whitespace-only text passes. Latency covers generation alone,
// not the service build.
void simple(const Handles& h, Context& c, const std::string& kind) {
    auto req = bind_record<ContentOnlyReq>(c);
    if (!req || req->content.empty()) return bad_request(c);
    const RequestContext ctx = c.request_context();
    auto built = h.build(ctx);
    if (!built) return setup_failed(c, built.error());
    const Recorder rec{h.history, kind, built->config, req->content};
    const auto start = Steady::now();
    auto out = generation::simple_generate(ctx, *built->chat, *h.templates, kind, req->content);
    if (!out) {
        rec.failure(out.error(), elapsed_ms(start));
        return failed_typed(c, &out.error());
    }
    rec.ok(*out, elapsed_ms(start));
    ok(c, nlohmann::ordered_json{{"content", *out}});
}

// The build runs before the stream starts, so a missing configuration still gets an ordinary
// envelope reply.
void simple_stream(const Handles& h, Context& c, const std::string& kind) {
    auto req = bind_record<ContentOnlyReq>(c);
    if (!req || req->content.empty()) return bad_request(c);
    const RequestContext ctx = c.request_context();
    auto built = h.build(ctx);
    if (!built) return setup_failed(c, built.error());
    // The built service moves into shared state so every copy of the callback uses the same one.
    auto state = std::make_shared<generation::BuiltService>(std::move(*built));
    stream_events(c.res, *h.force_closed,
                  [h, kind, ctx, state, content = std::move(req->content)](SseWriter& w) {
                      const Recorder rec{h.history, kind, state->config, content};
                      std::string output;
                      const auto start = Steady::now();
                      // The deltas are sent and also gathered into `output` for the history row. A
                      // failed frame write makes the delta callback return an error to the
                      // generator; when `done` fails, the run is recorded as failed.
                      auto done = generation::simple_generate_stream(
                          ctx, *state->chat, *h.templates, kind, content, [&](const std::string& delta) -> Status {
                              output += delta;
                              if (!w.write_frame(generation_data_frame(delta))) return fail("write stream frame");
                              return {};
                          });
                      if (!done) {
                          w.write_frame(error_frame(done.error()));
                          rec.failure(done.error(), elapsed_ms(start));
                          return;
                      }
                      // The done frame goes out before the history write, so the client sees the
                      // end first.
                      w.write_frame(kGenerationDoneFrame);
                      rec.ok(output, elapsed_ms(start));
                  });
}

void assist(const Handles& h, Context& c) {
    auto req = bind_record<AssistReq>(c);
    if (!req || req->task.empty()) return bad_request(c);
    // Only `task` is required by the check above; `assist_input` may still refuse a bad
    // publication time.
    auto in = assist_input(*req);
    if (!in) return bad_request(c);
    const RequestContext ctx = c.request_context();
    auto built = h.build(ctx);
    if (!built) return setup_failed(c, built.error());
    auto out = built->service->assist(ctx, *in);
    if (!out) return failed_typed(c, &out.error());
    ok_data(c, *out);
}

void assist_stream(const Handles& h, Context& c) {
    auto req = bind_record<AssistReq>(c);
    // Diagnosis answers with structured findings, so it is offered whole only.
    if (!req || req->task.empty() || req->task == "diagnose") return bad_request(c);
    auto in = assist_input(*req);
    if (!in) return bad_request(c);
    const RequestContext ctx = c.request_context();
    auto built = h.build(ctx);
    if (!built) return setup_failed(c, built.error());
    auto state = std::make_shared<generation::BuiltService>(std::move(*built));
    stream_events(c.res, *h.force_closed, [ctx, state, in = std::move(*in)](SseWriter& w) {
        auto done = state->service->assist_stream(
            ctx,
            [&](const std::string& delta) -> Status {
                if (!w.write_frame(generation_data_frame(delta))) return fail("write stream frame");
                return {};
            },
            in);
        // Success ends with the done frame and failure with an error frame; assist streams are not
        // recorded.
        w.write_frame(done ? std::string(kGenerationDoneFrame) : error_frame(done.error()));
    });
}

void image_prompts(const Handles& h, Context& c) {
    auto req = bind_record<ImagePromptsReq>(c);
    // Either a title or a content is enough.
    if (!req || (req->title.empty() && req->content.empty())) return bad_request(c);
    // Uses the latest configuration directly rather than `build`, so a failure to create the chat
    // client is a 500, not the notice.
    auto cfg = h.configs->latest();
    if (!cfg) return setup_failed(c, cfg.error());
    auto chat = llm::new_chat(&*cfg);
    if (!chat) return failed(c, chat.error());
    const RequestContext ctx = c.request_context().with_timeout(kImagePromptsLimit);
    auto prompts = generation::generate_image_prompts(ctx, **chat, cfg->provider, req->title, req->content,
                                                      req->purpose, req->style);
    if (!prompts) return failed_typed(c, &prompts.error());
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& p : *prompts) list.push_back(p.to_json());
    ok(c, nlohmann::ordered_json{{"prompts", list}});
}

void image(const Handles& h, Context& c) {
    auto req = bind_record<ImageGenReq>(c);
    // A prompt of only whitespace, Unicode spaces included, is refused, unlike the plain empty
    // check in `simple`.
    if (!req || text::trim(req->prompt).empty()) return bad_request(c);
    auto cfg = h.configs->latest();
    if (!cfg) return setup_failed(c, cfg.error());
    auto gen = llm::new_image(&*cfg);
    if (!gen) {
        // An image model missing from the configuration gives the 425 notice; other creation
        // failures are 500.
        if (gen.error().is(llm::kImageNotConfigured)) return notice(c, kNoImageModel);
        return failed(c, gen.error());
    }
    std::string size(kFallbackImageSize);
    // Only an exact match replaces the fallback: "1024x768" stays, while "1024X768" or an absent
    // size becomes 1024x1024.
    for (auto known : kImageSizes) {
        if (req->size == known) size = known;
    }
    const RequestContext ctx = c.request_context().with_timeout(kImageLimit);
    auto images = (*gen)->generate(ctx, {.prompt = req->prompt, .negative = req->negative, .size = size, .n = req->n});
    if (!images) return failed_typed(c, &images.error());
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& im : *images) list.push_back(im.to_json());
    ok(c, nlohmann::ordered_json{{"images", list}});
}

}  // namespace

// One configuration repository serves all routes of the group; `api.gate()` answers each of them
// with the 425 notice until the master key is set.
void register_generate(Api& api) {
    Handles h{api.deps.pool, std::make_shared<knowledge::LlmConfigRepo>(api.deps.pool), api.deps.vectors,
              api.deps.prompts, api.deps.history, api.deps.force_closed};
    auto g = api.v1().group("/generate", {api.gate()});
    g.post("/title", [h](Context& c) { simple(h, c, "title"); });
    g.post("/title/stream", [h](Context& c) { simple_stream(h, c, "title"); });
    g.post("/summary", [h](Context& c) { simple(h, c, "summary"); });
    g.post("/summary/stream", [h](Context& c) { simple_stream(h, c, "summary"); });
    g.post("/assist", [h](Context& c) { assist(h, c); });
    g.post("/assist/stream", [h](Context& c) { assist_stream(h, c); });
    g.post("/image-prompts", [h](Context& c) { image_prompts(h, c); });
    g.post("/image", [h](Context& c) { image(h, c); });
}

}  // namespace qv::kb::api
