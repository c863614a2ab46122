#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <httplib.h>

#include <thread>

#include "fixtures/fake_provider.hpp"
#include "fixtures/kb_service.hpp"
#include "text/base64.hpp"

namespace {

using nlohmann::json;
using qv::test::KbService;

constexpr const char* kTitlePrompt = "请为以下文章生成 3 个吸引点击且不夸张的标题，每行一个，按吸引力降序：\n\n";

struct MockService {
    KbService kb;
    explicit MockService(bool image = true) {
        kb.set_master_key();
        json cfg = {{"provider", "mock"}, {"model", "m"}, {"embed_provider", "mock"}, {"embed_model", "mock-embed"}, {"embed_dim", 1536}};
        if (image) {
            cfg["image_provider"] = "mock";
            cfg["image_model"] = "img";
        }
        kb.data("POST", "/api/v1/config/llm", cfg);
    }
};

// The data frames' texts joined and unescaped (backslash-backslash and backslash-n), and the frame
// that ended the stream.
struct Stream {
    std::string text;
    std::string last;
    std::size_t data_frames = 0;
};
Stream read_stream(const std::string& body) {
    Stream s;
    std::size_t pos = 0;
    while (pos < body.size()) {
        const auto end = body.find("\n\n", pos);
        if (end == std::string::npos) throw std::runtime_error("unterminated frame: " + body.substr(pos));
        const std::string frame = body.substr(pos, end + 2 - pos);
        pos = end + 2;
        if (!frame.starts_with("data: ")) {
            s.last = frame;
            continue;
        }
        ++s.data_frames;
        const std::string raw = frame.substr(6, frame.size() - 8);
        EXPECT_EQ(raw.find('\n'), std::string::npos);
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] == '\\' && i + 1 < raw.size() && (raw[i + 1] == '\\' || raw[i + 1] == 'n')) {
                s.text += raw[i + 1] == 'n' ? '\n' : '\\';
                ++i;
            } else {
                s.text += raw[i];
            }
        }
    }
    return s;
}

std::pair<std::uint32_t, std::uint32_t> png_size(const std::string& b64) {
    auto bytes = qv::text::base64_decode(b64);
    if (!bytes || bytes->size() < 24) return {0, 0};
    auto be32 = [&](std::size_t at) {
        const auto* p = reinterpret_cast<const unsigned char*>(bytes->data() + at);
        return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
    };
    return {be32(16), be32(20)};
}

TEST(GenerationRoutes, RefusalsComeAsEnvelopesBeforeAnyStream) {
    KbService kb;
    EXPECT_EQ(kb.call("POST", "/api/v1/generate/title", {{"content", "x"}})["code"], 425) << "master-key gate";
    kb.set_master_key();
    for (const char* route : {"title", "title/stream", "assist", "image-prompts", "image"}) {
        json r = kb.call("POST", std::string("/api/v1/generate/") + route,
                         {{"content", "x"}, {"task", "expand"}, {"title", "t"}, {"prompt", "p"}});
        EXPECT_EQ(r["code"], 425) << route;
        EXPECT_EQ(r["msg"], "未配置 LLM；请先 POST /api/v1/config/llm") << route;
    }
    EXPECT_EQ(kb.call("POST", "/api/v1/generate/summary", {{"content", ""}})["code"], 400);
    EXPECT_EQ(kb.call("POST", "/api/v1/generate/summary/stream", {{"content", 5}})["code"], 400);
    EXPECT_EQ(kb.call("POST", "/api/v1/generate/assist/stream", {{"task", "diagnose"}, {"content", "c"}})["code"], 400);
    EXPECT_EQ(kb.call("POST", "/api/v1/generate/image", {{"prompt", " \u3000"}})["code"], 400);
    EXPECT_EQ(kb.call("POST", "/api/v1/generate/image-prompts", {{"style", "photo"}})["code"], 400);
}

TEST(GenerationRoutes, TitlesWholeAndStreamedAreRecorded) {
    MockService s;
    json whole = s.kb.data("POST", "/api/v1/generate/title", {{"content", "一篇\\n文章"}});
    const std::string want = std::string("[mock:m] ") + kTitlePrompt + "一篇\\n文章";
    EXPECT_EQ(whole["content"], want);

    const std::string body = s.kb.call_text("POST", "/api/v1/generate/title/stream", {{"content", "一篇\\n文章"}});
    const Stream stream = read_stream(body);
    EXPECT_EQ(stream.text, want) << "line feeds and backslashes survive the frames";
    EXPECT_GT(stream.data_frames, 3u);
    EXPECT_EQ(stream.last, "event: done\ndata: ok\n\n");

    json blank = s.kb.call("POST", "/api/v1/generate/summary", {{"content", "   "}});
    EXPECT_EQ(blank["code"], 500);
    EXPECT_EQ(blank["msg"], "content is required");
    EXPECT_EQ(s.kb.call_text("POST", "/api/v1/generate/summary/stream", {{"content", " "}}),
              "event: error\ndata: code=500 msg=[unknown] content is required\n\n");

    json history = s.kb.data("GET", "/api/v1/generations?size=10&current=1");
    ASSERT_EQ(history["total"], 4);
    const json& failed = history["list"][0];
    EXPECT_EQ(failed["type"], "summary");
    EXPECT_EQ(failed["status"], "failed");
    EXPECT_EQ(failed["error_code"], 500);
    EXPECT_EQ(failed["error_message"], "[unknown] content is required");
    EXPECT_EQ(failed["prompt_tokens"], 0);
    const json& streamed = history["list"][2];
    EXPECT_EQ(streamed["status"], "ok");
    EXPECT_EQ(streamed["provider"], "mock");
    EXPECT_EQ(streamed["model"], "m");
    EXPECT_EQ(streamed["prompt_tokens"], 6);
    EXPECT_EQ(streamed["cost_estimated"], true);
    EXPECT_EQ(streamed["output_preview"].get<std::string>().substr(0, 9), "[mock:m] ");

    // A template with a platform is not used; one without is, from the next request on.
    s.kb.data("POST", "/api/v1/prompts", {{"name", "title"}, {"platform", "wechat"}, {"template", "W{{.Content}}"}});
    EXPECT_EQ(s.kb.data("POST", "/api/v1/generate/title", {{"content", "x"}})["content"],
              std::string("[mock:m] ") + kTitlePrompt + "x");
    s.kb.data("POST", "/api/v1/prompts", {{"name", "title"}, {"template", "标题：{{.Content}}"}});
    EXPECT_EQ(s.kb.data("POST", "/api/v1/generate/title", {{"content", "x"}})["content"], "[mock:m] 标题：x");
}

TEST(GenerationRoutes, AssistantWholeAndStreamed) {
    MockService s;
    json out = s.kb.data("POST", "/api/v1/generate/assist",
                         {{"task", "expand"},
                          {"content", "正文"},
                          {"materials", {{{"chunk_id", "c1"}, {"title", "甲"}, {"content", "素材"},
                                          {"published_at", "2025-03-01T08:00:00+08:00"}, {"tags", {"t"}}}}}});
    ASSERT_EQ(out["used_materials"].size(), 1u);
    EXPECT_EQ(out["used_materials"][0]["published_at"], "2025-03-01T00:00:00Z");
    EXPECT_NE(out["content"].get<std::string>().find("发布时间：2025-03-01 00:00:00 +0000 UTC"), std::string::npos);
    EXPECT_EQ(s.kb.call("POST", "/api/v1/generate/assist",
                        {{"task", "expand"}, {"materials", {{{"content", "x"}, {"published_at", "soon"}}}}})["code"],
              400);
    json diagnose = s.kb.data("POST", "/api/v1/generate/assist", {{"task", "diagnose"}, {"content", "c"}});
    EXPECT_TRUE(diagnose["used_materials"].is_null()) << "accepted whole; no base named, so no materials";
    json unknown = s.kb.call("POST", "/api/v1/generate/assist", {{"task", "poem"}, {"content", "c"}});
    EXPECT_EQ(unknown["code"], 500);
    EXPECT_EQ(unknown["msg"], "unknown assist task");

    const Stream stream = read_stream(
        s.kb.call_text("POST", "/api/v1/generate/assist/stream", {{"task", "rewrite"}, {"content", "改这段"}}));
    EXPECT_TRUE(stream.text.starts_with("[mock:m] ")) << stream.text;
    EXPECT_NE(stream.text.find("改这段"), std::string::npos);
    EXPECT_EQ(stream.last, "event: done\ndata: ok\n\n");
    EXPECT_EQ(s.kb.data("GET", "/api/v1/generations")["total"], 0) << "the assistant keeps no history";
}

TEST(GenerationRoutes, ImagesAndImagePrompts) {
    MockService s;
    json prompts = s.kb.data("POST", "/api/v1/generate/image-prompts", {{"title", "T"}, {"style", "photo"}});
    ASSERT_EQ(prompts["prompts"].size(), 3u);
    EXPECT_EQ(prompts["prompts"][0]["negative"], "blurry, low quality, text, watermark");

    const struct {
        const char* size;
        std::uint32_t w, h;
    } sizes[] = {{"1280x720", 1280, 720}, {"1024X1024", 1024, 1024}, {"512x512", 1024, 1024}, {"", 1024, 1024},
                 {"768x1024", 768, 1024}};
    for (const auto& c : sizes) {
        json r = s.kb.data("POST", "/api/v1/generate/image", {{"prompt", "a cat"}, {"size", c.size}});
        ASSERT_EQ(r["images"].size(), 1u) << c.size;
        EXPECT_EQ(r["images"][0]["mime"], "image/png");
        EXPECT_EQ(png_size(r["images"][0]["b64"]), std::make_pair(c.w, c.h)) << c.size;
    }
    EXPECT_EQ(s.kb.data("POST", "/api/v1/generate/image", {{"prompt", "p"}, {"size", "1280x720"}, {"n", 9}})["images"].size(),
              4u);

    MockService text_only(false);
    json none = text_only.kb.call("POST", "/api/v1/generate/image", {{"prompt", "p"}});
    EXPECT_EQ(none["code"], 425);
    EXPECT_EQ(none["msg"], "未配置生图模型，请在 AI 服务配置中添加");
    EXPECT_EQ(text_only.kb.call("POST", "/api/v1/generate/title", {{"content", "x"}})["code"], 200);
}

}  // namespace

namespace {

TEST(GenerationRoutes, AClientThatLeavesEndsTheProviderCallAndTheFailureIsRecorded) {
    qv::test::FakeProvider provider;
    provider.set_stream_script({qv::test::FakeProvider::StreamStep::delta("he"),
                                qv::test::FakeProvider::StreamStep::stall()});
    KbService kb;
    kb.set_master_key();
    kb.data("POST", "/api/v1/config/llm",
            {{"provider", "openai"},
             {"api_key", "sk-test-key-0123456789"},
             {"model", "gpt-4o"},
             {"base_url", provider.base_url()},
             {"embed_model", "embed"},
             {"embed_dim", 1536}});

    httplib::Client c("127.0.0.1", kb.port());
    c.set_read_timeout(20, 0);
    std::string seen;
    httplib::Request req;
    req.method = "POST";
    req.path = "/api/v1/generate/title/stream";
    req.headers = {{"Authorization", kb.token()}, {"Content-Type", "application/json"}};
    req.body = R"({"content":"x"})";
    req.content_receiver = [&](const char* data, size_t len, uint64_t, uint64_t) {
        seen.append(data, len);
        return seen.find("\n\n") == std::string::npos;  // leave after the first frame
    };
    c.send(req);
    EXPECT_EQ(seen, "data: he\n\n");

    json record;
    for (int i = 0; i < 100 && record.is_null(); ++i) {
        json list = kb.data("GET", "/api/v1/generations")["list"];
        if (list.is_array()) record = list[0];
        else std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_FALSE(record.is_null()) << "the failure record is written without the client";
    EXPECT_EQ(record["status"], "failed");
    EXPECT_EQ(record["error_code"], 5992) << record.dump();
}

}  // namespace
