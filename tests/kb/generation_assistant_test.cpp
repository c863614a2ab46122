#include <gtest/gtest.h>

#include <mutex>

#include "db/pool.hpp"
#include "fixtures/test_paths.hpp"
#include "generation/assistant.hpp"
#include "generation/image_prompts.hpp"
#include "llm/errors.hpp"
#include "text/utf8.hpp"

namespace {

using namespace qv::kb;
using generation::AssistInput;
using generation::AssistMaterial;
using generation::Service;

// Answers every completion with the next scripted text (or "answer"), streams it in two pieces,
// and records what it was asked.
class RecordingChat final : public llm::ChatClient {
public:
    std::vector<llm::CompletionRequest> requests;
    std::vector<std::string> replies;

    Result<llm::CompletionResponse> complete(const RequestContext&, const llm::CompletionRequest& req) override {
        requests.push_back(req);
        return llm::CompletionResponse{.content = next()};
    }
    Status stream(const RequestContext&, const llm::CompletionRequest& req,
                  const llm::StreamConsumer& consumer) override {
        requests.push_back(req);
        const std::string reply = next();
        const auto half = qv::text::cut_code_points(reply, qv::text::count_code_points(reply) / 2).size();
        for (const std::string& piece : {reply.substr(0, half), reply.substr(half)}) {
            if (auto st = consumer(llm::StreamChunk{piece, false}); !st) return st;
        }
        return consumer(llm::StreamChunk{"", true});
    }
    const std::string& user(std::size_t i = 0) const { return requests.at(i).messages.at(1).content; }

private:
    std::string next() {
        if (replies.empty()) return "answer";
        std::string r = replies.front();
        replies.erase(replies.begin());
        return r;
    }
};

struct RecordingEmbedder final : generation::QueryEmbedder {
    std::vector<std::string> texts;
    Result<std::vector<float>> embed(const RequestContext&, const std::string& text) override {
        texts.push_back(text);
        return std::vector<float>{1, 2};
    }
};

struct ScriptedSearcher final : generation::MaterialSearcher {
    std::vector<AssistMaterial> found;
    std::vector<int> ks;
    std::vector<std::string> bases;
    Result<std::vector<AssistMaterial>> nearest(const RequestContext&, const std::string& kb_id,
                                                std::span<const float>, int k) override {
        ks.push_back(k);
        bases.push_back(kb_id);
        return found;
    }
};

AssistMaterial material(std::size_t runes, std::string title = "t", std::string id = "c") {
    std::string content;
    for (std::size_t i = 0; i < runes; ++i) content += "字";
    return AssistMaterial{.chunk_id = std::move(id), .title = std::move(title), .content = content, .distance = 0.5};
}

struct Fixture {
    qv::test::TempDir dir;
    std::shared_ptr<db::Pool> pool;
    std::shared_ptr<prompt::Repo> templates;
    std::shared_ptr<RecordingEmbedder> embedder = std::make_shared<RecordingEmbedder>();
    std::shared_ptr<ScriptedSearcher> searcher = std::make_shared<ScriptedSearcher>();
    std::shared_ptr<RecordingChat> chat = std::make_shared<RecordingChat>();
    Service service;

    explicit Fixture(int max_context = 0)
        : pool(open(dir)),
          templates(std::make_shared<prompt::Repo>(pool)),
          service(embedder, searcher, chat, templates, max_context, 0) {
        EXPECT_TRUE(templates->ensure_builtin());
    }
    static std::shared_ptr<db::Pool> open(const qv::test::TempDir& d) {
        EXPECT_TRUE(db::register_vec0());
        auto p = db::open(d.path() / "kb.db");
        if (!p) throw std::runtime_error(p.error().text());
        return *p;
    }
};

TEST(WritingAssistant, ValidatesByTask) {
    const struct {
        AssistInput in;
        const char* error;  // nullptr: valid
    } cases[] = {
        {{.task = "expand"}, "content or materials is required"},
        {{.task = "expand", .materials = {material(3)}}, nullptr},
        {{.task = "imitate", .goal = "g"}, nullptr},
        {{.task = "imitate", .content = "\u3000"}, "title, content, goal or materials is required"},
        {{.task = "outline", .title = "t"}, nullptr},
        {{.task = "outline", .goal = "g"}, "title, content or materials is required"},
        {{.task = "rewrite", .materials = {material(3)}}, "content is required"},
        {{.task = "diagnose", .content = "x"}, nullptr},
        {{.task = " expand ", .content = "x"}, nullptr},
        {{.task = "Rewrite", .action = "降低 AI 痕迹", .content = "x"}, "unknown assist task"},
        {{.task = "poem", .content = "x"}, "unknown assist task"},
    };
    for (const auto& c : cases) {
        auto st = generation::validate_assist_input(c.in);
        if (c.error == nullptr) EXPECT_TRUE(st) << c.in.task;
        else EXPECT_EQ(st ? std::string("valid") : st.error().text(), c.error) << c.in.task;
    }
    EXPECT_EQ(generation::assist_temperature("imitate"), 0.6f);
    EXPECT_EQ(generation::assist_temperature("rewrite"), 0.45f);
    EXPECT_EQ(generation::assist_temperature("diagnose"), 0.2f);
    EXPECT_EQ(generation::assist_temperature("expand"), 0.55f);
    EXPECT_EQ(generation::assist_temperature(" imitate"), 0.55f);
}

TEST(WritingAssistant, MaterialsComeFromTheRequestOrTheNamedBase) {
    {  // rewrite never uses materials, not even given ones
        Fixture f;
        auto out = f.service.assist({}, {.knowledge_base_id = "kb", .task = "rewrite", .content = "正文",
                                         .materials = {material(5, "给定素材")}});
        ASSERT_TRUE(out);
        EXPECT_FALSE(out->used_materials);
        EXPECT_EQ(f.chat->user().find("【知识库素材】"), std::string::npos);
        EXPECT_EQ(f.chat->requests[0].temperature, 0.45f);
        EXPECT_TRUE(f.embedder->texts.empty());
        EXPECT_EQ(qv::json::write(*out), R"({"content":"answer","used_materials":null})");
    }
    {  // the query falls back to title, context, content and goal; top_k 0 asks for 5
        Fixture f;
        f.searcher->found = {material(4, "甲")};
        auto out = f.service.assist({}, {.knowledge_base_id = "kb", .task = "expand", .title = "T", .content = "C",
                                         .context = "X", .goal = "G"});
        ASSERT_TRUE(out);
        EXPECT_EQ(f.embedder->texts, std::vector<std::string>{"T\nX\nC\nG"});
        EXPECT_EQ(f.searcher->ks, std::vector<int>{5});
        EXPECT_EQ(f.searcher->bases, std::vector<std::string>{"kb"});
        ASSERT_TRUE(out->used_materials);
        EXPECT_EQ(out->used_materials->size(), 1u);
        EXPECT_NE(f.chat->user().find("【知识库素材】\n素材《甲》："), std::string::npos);
    }
    {  // nothing to search with: no retrieval, null; nothing found in the base: an empty list
        Fixture f;
        auto none = f.service.assist({}, {.knowledge_base_id = "kb", .task = "outline", .title = " "});
        EXPECT_FALSE(none) << "outline needs a title, content or materials";
        auto blank = f.service.retrieve({}, {.knowledge_base_id = "kb", .task = "expand", .query = " "});
        ASSERT_TRUE(blank);
        EXPECT_FALSE(*blank);
        EXPECT_TRUE(f.embedder->texts.empty());
        auto empty = f.service.assist({}, {.knowledge_base_id = "kb", .task = "expand", .content = "c", .top_k = 7});
        ASSERT_TRUE(empty);
        ASSERT_TRUE(empty->used_materials);
        EXPECT_TRUE(empty->used_materials->empty());
        EXPECT_EQ(f.searcher->ks, std::vector<int>{7});
    }
}

TEST(WritingAssistant, MaterialBudgetIsHalfTheContextInCodePoints) {
    Fixture f;  // 6000: 3000 code points
    auto kept = f.service.trim_to_budget({material(2000), material(900), material(500), material(10)});
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(qv::text::count_code_points(kept[2].content), 100u);
    auto dropped = f.service.trim_to_budget({material(2000), material(950), material(500)});
    EXPECT_EQ(dropped.size(), 2u) << "a cut leaving 50 code points drops the material";
    auto full_then_empty = f.service.trim_to_budget({material(3000), material(0), material(1)});
    EXPECT_EQ(full_then_empty.size(), 2u) << "an empty material still fits a full budget";
    Fixture wide(8192);
    EXPECT_EQ(qv::text::count_code_points(wide.service.trim_to_budget({material(5000)})[0].content), 4096u);
}

TEST(WritingAssistant, RuleBlocksTemplatesAndDiagnosis) {
    Fixture f;
    ASSERT_TRUE(f.service.assist({}, {.task = "expand", .action = " 找选题 ", .content = "c"}));
    EXPECT_NE(f.chat->user(0).find("\n\n【找选题规则】\n"), std::string::npos);
    ASSERT_TRUE(f.service.assist({}, {.task = "imitate", .action = "整篇文章仿写", .content = "c"}));
    EXPECT_NE(f.chat->user(1).find("\n\n【仿写创作规则】\n"), std::string::npos);
    EXPECT_EQ(f.chat->requests[1].temperature, 0.6f);
    ASSERT_TRUE(f.service.assist({}, {.task = "expand", .action = "资料整理", .content = "c"}));
    EXPECT_NE(f.chat->user(2).find("【资料整理规则】"), std::string::npos);
    EXPECT_EQ(f.chat->requests[2].messages[0].role, "system");

    f.chat->replies = {R"({"ISSUES":[{"type":"structure","severity":"low","excerpt":"e","message":"m",)"
                       R"("suggestion":"s","material_ids":["c1"]}]})",
                       "```json\n{\"issues\":[{\"type\":\"structure\"}]}\n```"};
    auto one = f.service.assist({}, {.task = "diagnose", .content = "c"});
    ASSERT_TRUE(one);
    ASSERT_EQ(one->issues.size(), 1u);
    EXPECT_EQ(one->issues[0].material_ids, std::vector<std::string>{"c1"});
    EXPECT_EQ(f.chat->requests.back().temperature, 0.2f);
    auto fenced = f.service.assist({}, {.task = "diagnose", .content = "c"});
    ASSERT_TRUE(fenced);
    EXPECT_TRUE(fenced->issues.empty());
    EXPECT_TRUE(fenced->content.starts_with("```json"));
    EXPECT_FALSE(nlohmann::json::parse(qv::json::write(*fenced)).contains("issues"));

    ASSERT_TRUE(f.templates->create("assist", "", "mine: {{.Task}}"));
    ASSERT_TRUE(f.service.assist({}, {.task = "expand", .content = "c"}));
    EXPECT_EQ(f.chat->user(f.chat->requests.size() - 1), "mine: expand");
    ASSERT_TRUE(f.templates->create("assist", "", "{{.Nope}}"));
    auto broken = f.service.assist({}, {.task = "expand", .content = "c"});
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().text().starts_with("render: execute: ")) << broken.error().text();
}

TEST(WritingAssistant, StreamsPiecesAndStopsAtTheSinksError) {
    Fixture f;
    f.chat->replies = {"一二三四"};
    std::vector<std::string> pieces;
    auto used = f.service.assist_stream(
        {}, [&](const std::string& d) -> Status { return pieces.push_back(d), Status{}; },
        {.task = "expand", .materials = {material(2)}});
    ASSERT_TRUE(used);
    EXPECT_EQ(pieces, (std::vector<std::string>{"一二", "三四"}));
    ASSERT_TRUE(*used);
    EXPECT_EQ((*used)->size(), 1u);
    auto stopped = f.service.assist_stream({}, [](const std::string&) -> Status { return fail("client gone"); },
                                           {.task = "expand", .content = "c"});
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().text(), "client gone") << "a stream's error comes back unchanged";
}

TEST(HumanizingRewrite, RecastsThenRewritesWithTheAuthorsSamples) {
    Fixture f;
    f.searcher->found = {material(1200, "旧文"), material(0), material(300, " ")};
    f.chat->replies = {"  改写后的文字  ", "最终"};
    const AssistInput in{.knowledge_base_id = "kb", .task = "rewrite", .action = " 降低 AI 痕迹 ", .content = "原文",
                         .goal = "写给新手", .tone = "轻松"};
    auto out = f.service.assist({}, in);
    ASSERT_TRUE(out);
    EXPECT_EQ(qv::json::write(*out), R"({"content":"最终","used_materials":null})");
    ASSERT_EQ(f.chat->requests.size(), 2u);
    EXPECT_EQ(f.chat->user(0), "待改写文本：\n原文");
    EXPECT_EQ(f.chat->requests[0].temperature, 0.55f);
    const auto& rewrite = f.chat->requests[1];
    EXPECT_EQ(rewrite.temperature, 0.95f);
    EXPECT_EQ(rewrite.top_p, 0.95f);
    EXPECT_EQ(rewrite.frequency_penalty, 0.5f);
    EXPECT_EQ(rewrite.presence_penalty, 0.4f);
    std::string first(material(400).content);
    std::string third(material(300).content);
    EXPECT_EQ(f.chat->user(1),
              "待润色的文字（已做过一轮改写，请在保留其 Markdown 结构的前提下，把它写得更像真人随手写出来的）：\n"
              "改写后的文字\n\n"
              "下面是你（作者本人）以往写过的文字片段，仅供参考语气、节奏、用词和句子习惯，绝不要借用其中的事实、观点、"
              "人物、案例或数据：\n"
              "片段1《旧文》：" + first + "\n---\n"
              "片段2：" + third + "\n---\n"
              "请用与这些片段一致的笔感来改写，但内容只依据前面那段文字。\n\n语气：轻松\n写作目标：写给新手");

    // Without a base there is no sample block; only a goal follows after one line break; a blank
    // recast falls back to the input.
    EXPECT_EQ(generation::build_humanize_rewrite_prompt(" ", {}, {.content = " 原文 ", .goal = "g"}),
              "待润色的文字（已做过一轮改写，请在保留其 Markdown 结构的前提下，把它写得更像真人随手写出来的）：\n原文\n"
              "写作目标：g");
}

TEST(HumanizingRewrite, StreamsOnlyTheRewriteAndOtherSpellingsTakeTheOrdinaryPath) {
    Fixture f;
    f.chat->replies = {"recast text", "甲乙丙丁"};
    std::vector<std::string> pieces;
    auto used = f.service.assist_stream(
        {}, [&](const std::string& d) -> Status { return pieces.push_back(d), Status{}; },
        {.task = "rewrite", .action = "降低 AI 痕迹", .content = "原文"});
    ASSERT_TRUE(used);
    EXPECT_FALSE(*used);
    EXPECT_EQ(pieces, (std::vector<std::string>{"甲乙", "丙丁"}));

    Fixture plain;
    ASSERT_TRUE(plain.service.assist({}, {.task = "rewrite", .action = "降低AI痕迹", .content = "原文"}));
    ASSERT_EQ(plain.chat->requests.size(), 1u);
    EXPECT_EQ(plain.chat->requests[0].temperature, 0.45f);
}

TEST(ImagePrompts, UserMessageByStyleAndPurpose) {
    using generation::image_prompt_user_message;
    const std::string photo = "photorealistic, professional photography, natural lighting, shallow depth of field, high detail";
    const std::string flat = "flat illustration style, vector art, clean shapes, vibrant colors, minimal shading";
    EXPECT_EQ(image_prompt_user_message("T", "C", "inline", "photo"),
              "文章标题：T\n\n文章内容：\nC\n\n风格修饰词（拼接到每条 prompt 结尾）：" + photo);
    for (const char* style : {"", "Flat", "oil"}) {
        EXPECT_TRUE(image_prompt_user_message("T", "C", "", style).ends_with(flat)) << style;
    }
    EXPECT_TRUE(image_prompt_user_message("T", "C", "cover", "").ends_with(
        "\n\n额外要求：图片将用作文章封面——主体居中、构图留白、画面中不出现文字。"));
    EXPECT_TRUE(image_prompt_user_message("T", "C", "Cover", "").ends_with(flat));
    const std::string msg = image_prompt_user_message("  ", material(2500).content, "", "");
    EXPECT_TRUE(msg.starts_with("文章标题：  \n\n文章内容：\n" + material(2000).content + "\n\n"));
}

TEST(ImagePrompts, ParsesTheAnswersArray) {
    const struct {
        const char* answer;
        std::size_t count;   // 0: fails
        const char* error;
    } cases[] = {
        {"```json\n[{\"prompt\":\"a\",\"negative\":\"n\",\"alt\":\"x\"}]\n```", 1, nullptr},
        {"Here you go: [{\"PROMPT\":\"a\"},{\"prompt\":\"b\"}] hope it helps", 2, nullptr},
        {"[{\"prompt\":\"a\"},{\"prompt\":\" \"},{\"prompt\":\"c\"},{\"prompt\":\"d\"},{\"prompt\":\"e\"}]", 4, nullptr},
        {"no array", 0, "输出中未找到 JSON 数组"},
        {"] before [", 0, "输出中未找到 JSON 数组"},
        {"[{\"prompt\":\"a\"}] and [{\"prompt\":\"b\"}]", 0, "解析 JSON: "},
        {"[{\"prompt\":\"\"},{\"negative\":\"n\"}]", 0, "解析结果为空"},
    };
    for (const auto& c : cases) {
        auto r = generation::parse_image_prompts(c.answer);
        if (c.count != 0) {
            ASSERT_TRUE(r) << c.answer << ": " << r.error().text();
            EXPECT_EQ(r->size(), c.count) << c.answer;
        } else {
            ASSERT_FALSE(r) << c.answer;
            EXPECT_TRUE(r.error().text().starts_with(c.error)) << r.error().text();
        }
    }

    RecordingChat chat;
    auto blank = generation::generate_image_prompts({}, chat, "openai", "   ", "", "", "");
    EXPECT_EQ(blank.error().text(), "标题与内容至少需要一项");
    auto mock = generation::generate_image_prompts({}, chat, "mock", "T", "", "cover", "photo");
    ASSERT_TRUE(mock);
    EXPECT_EQ(mock->size(), 3u);
    EXPECT_NE((*mock)[0].prompt.find("flat illustration style"), std::string::npos);
    EXPECT_TRUE(chat.requests.empty());
    chat.replies = {"nothing useful"};
    auto bad = generation::generate_image_prompts({}, chat, "openai", "T", "", "", "");
    EXPECT_EQ(bad.error().text(), "提示词生成失败，请重试: 输出中未找到 JSON 数组");
    EXPECT_EQ(chat.requests[0].temperature, 0.7f);
}

}  // namespace
