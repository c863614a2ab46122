#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/error.hpp"
#include "knowledge/llm_config.hpp"
#include "llm/transport.hpp"
#include "util/request_context.hpp"

// Image generation with the configured image model: an OpenAI-compatible provider, or the mock's
// gradients for the provider "mock". Images come back as base64 with their MIME type, whether the
// provider sent the data or links to it.
//
//   auto gen = llm::new_image(&*cfg);                  // llm::kImageNotConfigured without an image model
//   auto ctx = RequestContext::for_request(connection_token).with_timeout(120s);
//   auto images = (*gen)->generate(ctx, {.prompt = p, .size = "1024x1024", .n = 2});
//   for (const llm::ImageResult& im : *images) out.push_back(im.to_json());   // {"b64", "mime"}
//
// Failures: classified provider failures (`as_api_error`), and plain texts for downloads and
// empty results ("生图服务返回空结果", "下载生图失败: HTTP 404", ...).
namespace qv::kb::llm {

extern const Error kImageNotConfigured;  // "未配置生图模型"

struct ImageRequest {
    std::string prompt;
    std::string negative;  // not sent to providers
    std::string size;      // "WxH"; left out of the request when empty
    std::int64_t n = 0;    // bounded to 1..4
};

struct ImageResult {
    std::string b64;
    std::string mime;
    nlohmann::ordered_json to_json() const { return {{"b64", b64}, {"mime", mime}}; }
};

class ImageClient {
public:
    virtual ~ImageClient() = default;
    virtual Result<std::vector<ImageResult>> generate(const RequestContext& ctx, const ImageRequest& req) = 0;
};

struct ImageOptions {
    ProviderLimits limits;
    http::ProxyProfile proxy = http::ProxyProfile::from_environment();
    // Classes of the provider's and the links' addresses; tests stand a public provider in.
    http::AddressClassifier address_class;
    std::uint64_t max_download_bytes = 20ull * 1024 * 1024;
};

// "llm config is nil", `kImageNotConfigured`, "image api_key is required".
Result<std::unique_ptr<ImageClient>> new_image(const knowledge::LlmConfig* cfg, ImageOptions options = {});

// "WxH" (any case, blanks around each side) with both sides in 16..4096, else 1024 x 1024.
std::pair<int, int> parse_image_size(std::string_view size);
// The mock's vertical gradient as PNG file bytes.
Result<std::string> render_gradient_png(int width, int height, std::uint32_t seed);
// 32-bit FNV-1a, the mock's seed of a prompt.
std::uint32_t fnv1a32(std::string_view bytes);
// The type content sniffing gives bytes that came without one (images, media, archives, fonts,
// HTML, XML, PDF; else text/plain or application/octet-stream), parameters included.
std::string sniff_mime_type(std::string_view bytes);

}  // namespace qv::kb::llm
