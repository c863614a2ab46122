#pragma once

#include <string>

#include "errors/error.hpp"
#include "generation/assistant.hpp"
#include "llm/chat.hpp"
#include "prompt/store.hpp"
#include "util/request_context.hpp"

namespace qv::kb::generation {

// One title or summary (`kind` names its template) of `content`: the completion's text unchanged.
Result<std::string> simple_generate(const RequestContext& ctx, llm::ChatClient& chat, const prompt::Repo& templates,
                                    const std::string& kind, const std::string& content);
// The same, streamed: every piece but the final one goes to `on_delta`, whose error ends it.
Status simple_generate_stream(const RequestContext& ctx, llm::ChatClient& chat, const prompt::Repo& templates,
                              const std::string& kind, const std::string& content, const DeltaSink& on_delta);

}  // namespace qv::kb::generation
