/*
 * Turns an article's title and content into illustration prompts through one chat completion, then
 * parses the answer. The system prompt asks for a bare JSON array of three objects. The user
 * message carries the title, the content cut to 2000 code points, the chosen style modifier and,
 * for covers, an extra requirement. Parsing strips code fences, keeps the text from the first '['
 * to the last ']', reads it with the lenient policy and drops entries with a blank prompt. The
 * "mock" provider gets three fixed proposals without any chat call.
 */
#include "generation/image_prompts.hpp"

#include <array>
#include <utility>

#include "json/codec.hpp"
#include "text/utf8.hpp"
#include "text/whitespace.hpp"

namespace qv::kb::generation {

namespace {

// Looked up by exact key; the first entry, "flat", also serves as the fallback.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kStyleModifiers{{
    {"flat", "flat illustration style, vector art, clean shapes, vibrant colors, minimal shading"},
    {"photo", "photorealistic, professional photography, natural lighting, shallow depth of field, high detail"},
    {"render3d", "3D render, soft studio lighting, smooth materials, octane render, high quality"},
    {"watercolor", "watercolor painting, hand-drawn, soft edges, artistic brush strokes, paper texture"},
    {"tech", "futuristic tech style, neon accents, dark background, digital interface elements, sci-fi atmosphere"},
    {"minimal", "minimalist design, generous negative space, simple geometric composition, muted color palette"},
}};

// The same phrase the system prompt requires every negative prompt to contain.
constexpr const char* kMockNegative = "blurry, low quality, text, watermark";

constexpr const char* kSystemPrompt =
    "你是一名专业的文生图提示词工程师。请根据用户给出的文章标题和内容，生成 3 条角度不同的英文配图提示词。\n"
    "输出要求（必须严格遵守）：\n"
    "1. 只输出一个 JSON 数组，不要任何解释，数组前后不要有其他文字，也不要使用 Markdown 代码块。\n"
    "2. 数组恰好包含 3 个元素，每个元素是一个对象，包含 prompt、negative、alt 三个键。\n"
    "3. prompt：英文，不超过 60 个单词，描述主体、构图、光线和色彩，并以用户给出的风格修饰词结尾。\n"
    "4. negative：英文反向提示词，必须包含 \"blurry, low quality, text, watermark\"，可以再补充。\n"
    "5. alt：一句中文描述图片内容，不超过 15 个字。\n"
    "6. 三条提示词分别采用不同角度：概念隐喻、具体场景、图形抽象。";

// A case-sensitive linear match. An unknown or empty style, such as "Photo", gets the "flat"
// modifier.
std::string_view modifier_of(std::string_view style) {
    for (const auto& [key, text] : kStyleModifiers) {
        if (key == style) return text;
    }
    return kStyleModifiers[0].second;
}

}  // namespace

}  // namespace qv::kb::generation

// The field table `json::read` uses in `parse_image_prompts`; its keys are the three the system
// prompt asks for.
template <>
struct qv::json::Record<qv::kb::generation::ImagePrompt> {
    using T = qv::kb::generation::ImagePrompt;
    static constexpr std::string_view name = "ImagePrompt";
    static inline const auto fields = std::tuple{
        defaulted("prompt", &T::prompt),
        defaulted("negative", &T::negative),
        defaulted("alt", &T::alt),
    };
};

namespace qv::kb::generation {

// Content is cut without any marker. Only the purpose "cover" adds text; any other purpose adds
// nothing.
std::string image_prompt_user_message(const std::string& title, const std::string& content,
                                      const std::string& purpose, const std::string& style) {
    std::string out = "文章标题：" + title;
    out += "\n\n文章内容：\n";
    out += text::cut_code_points(content, 2000);
    out += "\n\n风格修饰词（拼接到每条 prompt 结尾）：";
    out += modifier_of(style);
    if (purpose == "cover") out += "\n\n额外要求：图片将用作文章封面——主体居中、构图留白、画面中不出现文字。";
    return out;
}

// For example, "```json\n[...]\n```" is trimmed, loses its leading "```json" and trailing "```",
// and the bracket search then isolates the array. Any prose around the brackets is ignored. A '['
// that is not before some ']' is an error.
Result<std::vector<ImagePrompt>> parse_image_prompts(std::string_view answer) {
    std::string_view s = text::trim(answer);
    if (s.size() > 6 && s.starts_with("```json")) s.remove_prefix(7);
    if (s.size() > 2 && s.starts_with("```")) s.remove_prefix(3);
    if (s.size() > 2 && s.ends_with("```")) s.remove_suffix(3);
    const auto first = s.find('[');
    const auto last = s.rfind(']');
    if (first == std::string_view::npos || last == std::string_view::npos || first >= last) {
        return fail("输出中未找到 JSON 数组");
    }
    auto list = json::read<std::vector<ImagePrompt>>(s.substr(first, last - first + 1),
                                                     {.policy = json::Policy::Lenient});
    if (!list) return fail("解析 JSON: " + list.error().message);
    std::vector<ImagePrompt> kept;
    // The count is not enforced: an answer with one or five usable entries is returned as is, and
    // only an all-blank result fails.
    for (auto& p : *list) {
        if (!text::trim(p.prompt).empty()) kept.push_back(std::move(p));
    }
    if (kept.empty()) return fail("解析结果为空");
    return kept;
}

Result<std::vector<ImagePrompt>> generate_image_prompts(const RequestContext& ctx, llm::ChatClient& chat,
                                                        const std::string& provider, const std::string& title,
                                                        const std::string& content, const std::string& purpose,
                                                        const std::string& style) {
    // Either field alone is enough.
    if (text::trim(title).empty() && text::trim(content).empty()) return fail("标题与内容至少需要一项");
    // Checked before any request is built, so the mock path never calls `chat`.
    if (provider == "mock") {
        return std::vector<ImagePrompt>{
            {"a glowing lightbulb above an open book, flat illustration style, vector art, clean shapes", kMockNegative,
             "灵感与知识的概念插图"},
            {"a person writing at a tidy desk by a bright window, flat illustration style, warm colors", kMockNegative,
             "专注写作的场景插图"},
            {"abstract geometric shapes forming an upward arrow, flat illustration style, gradient colors",
             kMockNegative, "成长趋势的抽象图形"},
        };
    }
    llm::CompletionRequest req;
    req.messages = {{"system", kSystemPrompt}, {"user", image_prompt_user_message(title, content, purpose, style)}};
    req.temperature = 0.7f;
    auto reply = chat.complete(ctx, req);
    if (!reply) return fail(reply.error());
    auto parsed = parse_image_prompts(reply->content);
    // Parse failures get a retry hint, while chat failures above are passed through unchanged.
    if (!parsed) return fail("提示词生成失败，请重试: " + parsed.error().text());
    return parsed;
}

}  // namespace qv::kb::generation
