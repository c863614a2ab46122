#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "errors/error.hpp"
#include "llm/chat.hpp"
#include "util/request_context.hpp"

namespace qv::kb::generation {

// One proposal for an illustration: an English prompt, its negative prompt, a Chinese alt text.
struct ImagePrompt {
    std::string prompt;
    std::string negative;
    std::string alt;
    nlohmann::ordered_json to_json() const { return {{"prompt", prompt}, {"negative", negative}, {"alt", alt}}; }
};

// Three proposals from one chat answer (the mock provider's are fixed). `purpose` "cover" asks for
// a cover image; `style` picks the modifier every prompt ends with ("flat" when unknown).
Result<std::vector<ImagePrompt>> generate_image_prompts(const RequestContext& ctx, llm::ChatClient& chat,
                                                        const std::string& provider, const std::string& title,
                                                        const std::string& content, const std::string& purpose,
                                                        const std::string& style);

// The user message sent for a request; exposed for tests.
std::string image_prompt_user_message(const std::string& title, const std::string& content,
                                      const std::string& purpose, const std::string& style);
Result<std::vector<ImagePrompt>> parse_image_prompts(std::string_view answer);

}  // namespace qv::kb::generation
