/*
 * Tests image generation: size parsing, the mock provider's deterministic gradient PNGs, client
 * construction checks, the OpenAI-style client against a fake provider and scripted file servers,
 * and MIME sniffing. decode_png reads returned bytes back through libpng's simplified API to check
 * dimensions and pixels. The OpenAiImages fixture builds each client from one fixed config aimed
 * at its FakeProvider, and reply_with injects one exact reply body. Images come back
 * base64-encoded alongside a MIME type, so the tests decode them before comparing.
 */
#include <gtest/gtest.h>
#include <png.h>

#include <nlohmann/json.hpp>

#include "fixtures/fake_provider.hpp"
#include "fixtures/scripted_server.hpp"
#include "llm/errors.hpp"
#include "llm/image.hpp"
#include "text/base64.hpp"

namespace {

using nlohmann::json;
using qv::kb::RequestContext;
using qv::kb::knowledge::LlmConfig;
using qv::kb::llm::ImageOptions;
using qv::kb::llm::ImageRequest;
using qv::test::FakeProvider;
using qv::test::Reply;
using qv::test::ScriptedServer;

RequestContext ctx() { return RequestContext::for_request(qv::CancelToken()); }

struct Decoded {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> rgba;
    // Pixels are stored row by row, four bytes each in RGBA order, so (x, y) starts at byte (y *
    // width + x) * 4.
    std::array<int, 4> pixel(int x, int y) const {
        const unsigned char* p = rgba.data() + (static_cast<std::size_t>(y) * width + x) * 4;
        return {p[0], p[1], p[2], p[3]};
    }
};

// With pixels false only the header is read, for width and height, and the image is freed at once.
// Otherwise the output format is forced to RGBA so pixel() can index it, and a row stride of 0
// asks libpng for tightly packed rows.
Decoded decode_png(const std::string& bytes, bool pixels = true) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) throw std::runtime_error("not a PNG");
    Decoded d{static_cast<int>(image.width), static_cast<int>(image.height), {}};
    if (!pixels) {
        png_image_free(&image);
        return d;
    }
    image.format = PNG_FORMAT_RGBA;
    d.rgba.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, d.rgba.data(), 0, nullptr)) throw std::runtime_error("bad PNG");
    return d;
}

// A size is width x height, with the x in either case and spaces allowed around the parts; 16 and
// 4096 are accepted while 10 and 5000 are not. Any rejected or malformed text gives 1024 for both
// sides, not just for the bad one.
TEST(ImageSize, ParsesOrFallsBackTo1024) {
    using qv::kb::llm::parse_image_size;
    const struct {
        const char* text;
        std::pair<int, int> size;
    } cases[] = {
        {"1280x720", {1280, 720}}, {"1280X720", {1280, 720}}, {" 16 x 4096 ", {16, 4096}},
        {"10x10", {1024, 1024}},   {"5000x100", {1024, 1024}}, {"axb", {1024, 1024}},
        {"", {1024, 1024}},        {"512", {1024, 1024}},      {"512x512x2", {1024, 1024}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_image_size(c.text), c.size) << c.text;
}

TEST(MockImage, PaintsTheSeededGradient) {
    // seed 0: top (80, 60, 120), bottom (20, 20, 60).
    auto png = qv::kb::llm::render_gradient_png(3, 5, 0);
    ASSERT_TRUE(png);
    const Decoded d = decode_png(*png);
    ASSERT_EQ(d.width, 3);
    ASSERT_EQ(d.height, 5);
    // Row y lies y/(height-1) of the way from top to bottom. With five rows, row 2 is halfway: red
    // 80 + (20 - 80) / 2 = 50, green 40, blue 90. Row 1 is a quarter of the way: 80 - 15 = 65, 60
    // - 10 = 50, 120 - 15 = 105.
    EXPECT_EQ(d.pixel(0, 0), (std::array<int, 4>{80, 60, 120, 255}));
    EXPECT_EQ(d.pixel(2, 2), (std::array<int, 4>{50, 40, 90, 255}));
    EXPECT_EQ(d.pixel(1, 1), (std::array<int, 4>{65, 50, 105, 255}));
    EXPECT_EQ(d.pixel(2, 4), (std::array<int, 4>{20, 20, 60, 255}));

    // Every channel from its own bits of the seed, truncated toward zero along the rows.
    const std::uint32_t seed = 0x12345678u;
    const Decoded s = decode_png(*qv::kb::llm::render_gradient_png(1, 4, seed));
    const int top_r = 80 + seed % 120, bot_r = 20 + (seed >> 4) % 60;
    const int top_b = 120 + (seed >> 16) % 120, bot_b = 60 + (seed >> 20) % 80;
    EXPECT_EQ(s.pixel(0, 0)[0], top_r);
    EXPECT_EQ(s.pixel(0, 1)[0], static_cast<int>(top_r + (bot_r - top_r) * (1.0 / 3)));
    EXPECT_EQ(s.pixel(0, 3)[2], bot_b);
    EXPECT_EQ(s.pixel(0, 0)[2], top_b);
    // The empty string hashes to the FNV-1a 32-bit offset basis, since no bytes are mixed in.
    EXPECT_EQ(qv::kb::llm::fnv1a32(""), 2166136261u);
}

// A count of 0 still yields one image and 9 is cut to 4. The same prompt, size and index gave the
// same bytes here, so asking for two repeats the first two of four, while images within one
// request differ. An out-of-range size falls back to 1024 even with an empty prompt.
TEST(MockImage, CountSizeAndSeeds) {
    LlmConfig cfg;
    cfg.image_provider = "mock";
    cfg.image_model = "mock-image";
    auto gen = std::move(*qv::kb::llm::new_image(&cfg));
    // The uppercase X is accepted, so the PNG is 32 by 16.
    auto one = gen->generate(ctx(), {.prompt = "p", .size = "32X16", .n = 0});
    ASSERT_TRUE(one);
    ASSERT_EQ(one->size(), 1u);
    EXPECT_EQ((*one)[0].mime, "image/png");
    const Decoded d = decode_png(*qv::text::base64_decode((*one)[0].b64), false);
    EXPECT_EQ(d.width, 32);
    EXPECT_EQ(d.height, 16);

    auto four = gen->generate(ctx(), {.prompt = "p", .size = "16x16", .n = 9});
    ASSERT_EQ(four->size(), 4u);
    auto again = gen->generate(ctx(), {.prompt = "p", .size = "16x16", .n = 2});
    EXPECT_EQ((*again)[0].b64, (*four)[0].b64);
    EXPECT_EQ((*again)[1].b64, (*four)[1].b64);
    EXPECT_NE((*four)[0].b64, (*four)[1].b64);
    // Image j is painted from seed + j * 15663.
    const auto expected = qv::kb::llm::render_gradient_png(16, 16, qv::kb::llm::fnv1a32("p") + 15663u);
    EXPECT_EQ(*qv::text::base64_decode((*four)[1].b64), *expected);

    auto fallback = gen->generate(ctx(), {.prompt = "", .size = "5000x100", .n = 1});
    EXPECT_EQ(decode_png(*qv::text::base64_decode((*fallback)[0].b64), false).width, 1024);
}

// The mock provider with no image model reports kImageNotConfigured rather than a text error; an
// openai image provider also needs its own image key.
TEST(ImageClientConstruction, NeedsAnImageModelAndAKey) {
    LlmConfig cfg;
    EXPECT_EQ(qv::kb::llm::new_image(nullptr).error().text(), "llm config is nil");
    cfg.image_provider = "mock";
    EXPECT_TRUE(qv::kb::llm::new_image(&cfg).error().is(qv::kb::llm::kImageNotConfigured));
    cfg.image_provider = "openai";
    cfg.image_model = "dall-e-3";
    EXPECT_EQ(qv::kb::llm::new_image(&cfg).error().text(), "image api_key is required");
}

class OpenAiImages : public ::testing::Test {
protected:
    // Each call builds a new client from the same config, with the fixture's provider as base URL,
    // and forces a direct connection over any proxy in the options.
    std::unique_ptr<qv::kb::llm::ImageClient> client(ImageOptions options = {}) {
        LlmConfig cfg;
        cfg.image_provider = "openai";
        cfg.image_api_key = "sk-image-key-123456";
        cfg.image_base_url = provider.base_url();
        cfg.image_model = "img-model";
        options.proxy = qv::http::ProxyProfile::direct();
        return std::move(*qv::kb::llm::new_image(&cfg, options));
    }
    // A fault with status 200 makes the fake provider answer the next images request with exactly
    // this body.
    void reply_with(const json& body) {
        provider.fail_next(FakeProvider::Endpoint::images, FakeProvider::Fault::raw(200, body.dump()));
    }
    FakeProvider provider;
};

// With one image per reply, the client keeps asking for the remainder, so n goes 4, 3, 2, 1 across
// four requests. The first body shows the field order and response_format b64_json, and it does
// not carry the negative prompt.
TEST_F(OpenAiImages, AsksAgainForTheMissingCount) {
    provider.set_images_per_request(1);
    auto images = client()->generate(ctx(), {.prompt = "cat", .negative = "dog", .size = "512x512", .n = 4});
    ASSERT_TRUE(images) << images.error().text();
    ASSERT_EQ(images->size(), 4u);
    EXPECT_EQ(*qv::text::base64_decode((*images)[3].b64), FakeProvider::image_bytes());
    const auto sent = provider.requests();
    ASSERT_EQ(sent.size(), 4u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(sent[i].json["n"], 4 - i);
    EXPECT_EQ(sent[0].body,
              R"({"prompt":"cat","model":"img-model","n":4,"size":"512x512","response_format":"b64_json"})");
    EXPECT_EQ(sent[0].path, "/v1/images/generations");

    // With extra images set, the reply holds more than asked, yet the result keeps only the
    // requested two; a request with no size sends no size field.
    provider.set_images_per_request(0);
    provider.set_extra_images(3);
    auto capped = client()->generate(ctx(), {.prompt = "cat", .n = 2});
    EXPECT_EQ(capped->size(), 2u);
    EXPECT_FALSE(provider.requests().back().json.contains("size"));
}

// A provider that rejects response_format gets the request again without it, then answers with
// links. Each link is downloaded, and its Content-Type without parameters becomes the MIME type.
TEST_F(OpenAiImages, RetriesWithoutResponseFormatAndDownloadsLinks) {
    provider.set_refuse_response_format(true);
    provider.set_image_mode(FakeProvider::ImageMode::links);
    provider.set_file("GIF89a-bytes", "image/gif; charset=binary");
    auto images = client()->generate(ctx(), {.prompt = "cat", .n = 2});
    ASSERT_TRUE(images) << images.error().text();
    ASSERT_EQ(images->size(), 2u);
    EXPECT_EQ((*images)[0].mime, "image/gif");
    EXPECT_EQ(*qv::text::base64_decode((*images)[0].b64), "GIF89a-bytes");
    const auto sent = provider.requests();
    ASSERT_GE(sent.size(), 2u);
    EXPECT_TRUE(sent[0].json.contains("response_format"));
    EXPECT_FALSE(sent[1].json.contains("response_format"));
}

// Without a Content-Type the bytes are sniffed. An octet-stream header over a body with no known
// signature still yields image/png, and the JPEG signature FF D8 FF gives image/jpeg. The download
// cap is 2048 bytes, so the 2049-byte body fails.
TEST_F(OpenAiImages, LinkTypesBySniffingAndDownloadFailures) {
    ScriptedServer files;
    files.route("/png", Reply(200).body(FakeProvider::image_bytes()));  // no Content-Type
    files.route("/bin", Reply(200).header("Content-Type", "application/octet-stream").body("x"));
    files.route("/jpeg", Reply(200).body("\xFF\xD8\xFF\xE0 jfif"));
    files.route("/gone", Reply(404).body("no"));
    files.route("/big", Reply(200).header("Content-Type", "image/png").body(std::string(2049, 'x')));
    ImageOptions small;
    small.max_download_bytes = 2048;
    auto gen = client(small);
    auto link = [&](const std::string& path) { return json{{"data", {{{"url", files.url(path)}}}}}; };

    const struct {
        std::string path;
        std::string mime;
    } types[] = {{"/png", "image/png"}, {"/bin", "image/png"}, {"/jpeg", "image/jpeg"}};
    for (const auto& t : types) {
        reply_with(link(t.path));
        auto im = gen->generate(ctx(), {.prompt = "p"});
        ASSERT_TRUE(im) << im.error().text();
        EXPECT_EQ((*im)[0].mime, t.mime) << t.path;
    }

    // A 404 on the link, an oversize download, an empty or absent data array, and an entry with no
    // image in it each fail with their own fixed text.
    const struct {
        json body;
        std::string text;
    } failures[] = {
        {link("/gone"), "下载生图失败: HTTP 404"},
        {link("/big"), "生图数据过大"},
        {json{{"data", json::array()}}, "生图服务返回空结果"},
        {json{{"created", 1}}, "生图服务返回空结果"},
        {json{{"data", {{{"revised_prompt", "x"}}}}}, "生图服务未返回图片数据"},
    };
    for (const auto& f : failures) {
        reply_with(f.body);
        auto im = gen->generate(ctx(), {.prompt = "p"});
        ASSERT_FALSE(im) << f.text;
        EXPECT_EQ(im.error().text(), f.text);
    }

    // A link that cannot be reached keeps the transport's classification under the download text.
    reply_with(json{{"data", {{{"url", "http://127.0.0.1:1/x.png"}}}}});
    auto refused = gen->generate(ctx(), {.prompt = "p"});
    ASSERT_FALSE(refused);
    // After the prefix comes a Get line with the quoted URL, the same shape classify_transport
    // produces for a network failure.
    EXPECT_TRUE(refused.error().text().starts_with("下载生图失败: Get \"http://127.0.0.1:1/x.png\": "));
    EXPECT_EQ(qv::kb::llm::as_api_error(refused.error()).kind, "network");

    // A failing images request is classified as chat failures are, with the provider named.
    provider.fail_next(FakeProvider::Endpoint::images, FakeProvider::Fault::http_error(401, "bad key"));
    EXPECT_EQ(gen->generate(ctx(), {.prompt = "p"}).error().text(), "[openai/auth] bad key");
}

// The address_class hook reports the fake provider's port as public and classifies every other
// address by its IP, so the provider counts as public while the file server on the loopback does
// not. The download is refused before any request reaches the file server.
TEST_F(OpenAiImages, APublicProviderCannotLinkIntoAPrivateNetwork) {
    ScriptedServer files;
    files.route("/a.png", Reply(200).header("Content-Type", "image/png").body("png"));
    ImageOptions options;
    const std::uint16_t public_port = provider.port();
    options.address_class = [public_port](std::string_view ip, std::uint16_t port) {
        return port == public_port ? qv::http::AddressClass::public_address : qv::http::classify_address(ip);
    };
    reply_with(json{{"data", {{{"url", files.url("/a.png")}}}}});
    auto refused = client(options)->generate(ctx(), {.prompt = "p"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(),
              "下载生图失败: link from a public provider to a loopback, private or link-local address refused");
    EXPECT_TRUE(files.requests().empty());

    // A provider on the loopback may link to its own network.
    reply_with(json{{"data", {{{"url", files.url("/a.png")}}}}});
    EXPECT_TRUE(client()->generate(ctx(), {.prompt = "p"}));
}

// Known signatures are checked first. HTML is recognised after leading spaces and carries a
// charset. Otherwise a NUL byte marks the data binary, and anything else is plain text.
TEST(MimeSniffing, SignaturesThenTextOrBinary) {
    using qv::kb::llm::sniff_mime_type;
    const struct {
        std::string bytes;
        const char* type;
    } cases[] = {
        {"\x89PNG\r\n\x1a\n....", "image/png"},
        {"GIF87a..", "image/gif"},
        {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
        {"BM......", "image/bmp"},
        {std::string("\0\0\1\0\1\0", 6), "image/x-icon"},
        {"  <!doctype html><p>", "text/html; charset=utf-8"},
        {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
        {"%PDF-1.7", "application/pdf"},
        {std::string("\0\0\0\x18" "ftypmp42\0\0\0\0mp41isom", 24), "video/mp4"},
        {"plain words", "text/plain; charset=utf-8"},
        {std::string("ab\0cd", 5), "application/octet-stream"},
    };
    for (const auto& c : cases) EXPECT_EQ(sniff_mime_type(c.bytes), c.type) << c.bytes;
}

}  // namespace
