/*
 * Produces one completion of a named template over given content, either as a single string or as
 * streamed deltas. Both paths build the same request through simple_request. Empty content or a
 * missing or failing template therefore stops them before the chat client is called.
 */
#include "generation/simple.hpp"

#include "prompt/engine.hpp"
#include "text/whitespace.hpp"

namespace qv::kb::generation {

namespace {

constexpr const char* kMarkdownSystemPrompt =
    "所有 AI 生成结果必须使用 Markdown 格式输出。除标题候选等明确要求短文本的场景外，正文应使用 Markdown 标题、列表、"
    "引用、代码块等语法组织；不要输出 HTML；不要用富文本或非 Markdown 格式。";

Result<llm::CompletionRequest> simple_request(const prompt::Repo& templates, const std::string& kind,
                                              const std::string& content) {
    // Content made only of whitespace counts as empty.
    if (text::trim(content).empty()) return fail("content is required");
    auto tpl = templates.find_latest_by_name(kind, "");
    if (!tpl) return fail_wrap("load " + kind + " tpl: ", tpl.error());
    auto rendered = prompt::render(tpl->template_text, prompt::Value::record({{"Content", content}}));
    if (!rendered) return fail_wrap("render: ", rendered.error());
    llm::CompletionRequest req;
    // The fixed Markdown instruction goes first as the system message, and the rendered template
    // follows as the user message.
    req.messages = {{"system", kMarkdownSystemPrompt}, {"user", std::move(*rendered)}};
    req.temperature = 0.5f;
    return req;
}

}  // namespace

Result<std::string> simple_generate(const RequestContext& ctx, llm::ChatClient& chat, const prompt::Repo& templates,
                                    const std::string& kind, const std::string& content) {
    auto req = simple_request(templates, kind, content);
    if (!req) return fail(req.error());
    auto reply = chat.complete(ctx, *req);
    if (!reply) return fail(reply.error());
    return std::move(reply->content);
}

Status simple_generate_stream(const RequestContext& ctx, llm::ChatClient& chat, const prompt::Repo& templates,
                              const std::string& kind, const std::string& content, const DeltaSink& on_delta) {
    auto req = simple_request(templates, kind, content);
    if (!req) return fail(req.error());
    // The final chunk is dropped, including any delta it carries. An error from on_delta is
    // returned from the callback and so becomes the stream's status.
    return chat.stream(ctx, *req, [&](const llm::StreamChunk& c) -> Status {
        if (c.done) return {};
        return on_delta(c.delta);
    });
}

}  // namespace qv::kb::generation
